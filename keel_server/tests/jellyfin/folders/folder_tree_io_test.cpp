// A folder tree of ffmpeg-made episodes with pictures and descriptions beside them: grouped
// into shows and read into folder art as a library folder of the PC would be.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <map>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/folders/art.hpp"
#include "keel/server/jellyfin/folders/shows.hpp"
#include "keel/server/tvmaze/cache.hpp"

namespace keel::server::jellyfin {
namespace {

namespace fs = std::filesystem;

// Builds one temporary library of copied videos, pictures and nfo files before the tests run, and
// shares it through a static pointer until the suite ends. The grouping test walks the tree, gives
// the mkv paths to the show grouping and compares a short text for each file. The art test asks
// the cache for two folders, waits while a one-thread pool reads them, then checks which files
// were picked. It also adds a picture to the shared tree, so a new test must not rely on Film
// having no fanart.
class FolderTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new core::testing::TempDir("keel-folder-tree-");
    const auto episode = tree_->path() / "episode.mkv";
    // Encoded once and copied to each path. The copies have the same bytes, so differences in the
    // grouping can only come from their paths.
    core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=5:duration=1",
                                 "-c:v", "mpeg4", episode.string()});
    const auto lib = tree_->path() / "lib";
    for (const char* rel : {
             "Show/Season 1/Show - S01E02.mkv",
             "Show/Season 1/Show - S01E01.mkv",
             "Show/Specials/Show S00E01.mkv",
             "Show/Extras/Show S01E09.mkv",
             "Other Show (2019)/Other Show 1x03.mkv",
             "Loose S02E05 Pilot.mkv",
             "Film/Film.mkv",
         }) {
      fs::create_directories((lib / rel).parent_path());
      fs::copy_file(episode, lib / rel);
    }
    tree_->write_file("lib/Show/poster.jpg", "P");
    // The capitals here and in Film-Poster.jpg matter: the lookups below pass lower-case names and
    // must still find both files.
    tree_->write_file("lib/Show/Fanart.JPG", "F");
    tree_->write_file("lib/Show/season01-poster.png", "S1");
    tree_->write_file("lib/Show/tvshow.nfo",
                      "<?xml version=\"1.0\"?><tvshow><title>The Show</title>"
                      "<plot>About it</plot><premiered>2011-04-17</premiered></tvshow>");
    tree_->write_file("lib/Film/Film-Poster.jpg", "FP");
    // The movie element is left open, and the title is still expected below, so the nfo reader has
    // to accept incomplete XML.
    tree_->write_file("lib/Film/movie.nfo", "<movie><title>A Film</title><rating>8</rating>");
    // The padding alone is as long as the cap, so the tags push the file over it whatever value
    // the cap has.
    tree_->write_file("lib/Film/huge.nfo",
                      "<movie><title>Huge</title>" + std::string(art::kNfoCap, ' ') + "</movie>");
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  // Usable only between suite setup and teardown, while tree_ is not null.
  static fs::path lib() { return tree_->path() / "lib"; }

  // Static because GoogleTest makes a new fixture object for each test, while suite setup runs
  // without one.
  static core::testing::TempDir* tree_;
};

core::testing::TempDir* FolderTree::tree_ = nullptr;

TEST_F(FolderTree, GroupsTheEpisodeFiles) {
  std::vector<std::string> files;
  // The source episode.mkv lies beside lib, not in it, so the walk does not pick it up.
  for (const auto& e : fs::recursive_directory_iterator(lib())) {
    if (e.path().extension() == ".mkv") files.push_back(e.path().string());
  }
  // Directory iteration has no fixed order; sorting gives each file the same id in every run.
  std::sort(files.begin(), files.end());
  std::vector<shows::ShowTitle> titles;
  std::map<std::string, std::string> id_of;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Sixteen characters follow the prefix and only the last varies: index 0 ends in 'a', index 6
    // in 'g'.
    const std::string id = "i_" + std::string(15, 'a') + std::string(1, char('a' + i));
    titles.push_back({id, 1.0, files[i]});
    id_of[fs::relative(files[i], lib()).string()] = id;
  }
  const std::vector<fs::path> libraries = {lib(), "/elsewhere"};
  const auto grouped = shows::Shows::of(titles, libraries);

  const auto describe = [&](const std::string& rel) -> std::string {
    // Null means the file belongs to no show: Extras is left out despite its S01E09, and Film has
    // no episode number.
    const auto* e = grouped.episode(id_of.at(rel));
    if (e == nullptr) return "none";
    const auto& s = grouped.shows[e->show];
    return s.name + (s.year ? " (" + std::to_string(*s.year) + ")" : "") + " s" +
           std::to_string(e->season) + "e" + std::to_string(e->episode) + " " + e->title;
  };
  // Specials count as season 0, "1x03" reads as season 1 episode 3, and an episode without a title
  // of its own becomes "Episode N".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Show/Season 1/Show - S01E02.mkv", "Show s1e2 Episode 2"},
      {"Show/Season 1/Show - S01E01.mkv", "Show s1e1 Episode 1"},
      {"Show/Specials/Show S00E01.mkv", "Show s0e1 Episode 1"},
      {"Show/Extras/Show S01E09.mkv", "none"},
      {"Other Show (2019)/Other Show 1x03.mkv", "Other Show (2019) s1e3 Episode 3"},
      {"Loose S02E05 Pilot.mkv", "Loose s2e5 Pilot"},
      {"Film/Film.mkv", "none"},
  };
  for (const auto& [rel, text] : want) EXPECT_EQ(describe(rel), text) << rel;

  // The show's key hashes its name in lower case, so "Show" is looked up as "show".
  const auto* show = grouped.show("fs_" + tvmaze::hash16("show"));
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(show->folder, (lib() / "Show").string());
  EXPECT_EQ(show->seasons.at(1),
            (std::vector<std::string>{id_of.at("Show/Season 1/Show - S01E01.mkv"),
                                      id_of.at("Show/Season 1/Show - S01E02.mkv")}));
}

TEST_F(FolderTree, ReadsPicturesAndDescriptionsOncePerFolder) {
  boost::asio::thread_pool blocking(1);
  auto cache = std::make_shared<art::ArtCache>(std::make_shared<core::OsFileSystem>(),
                                               blocking.get_executor());
  const std::string show_dir = (lib() / "Show").string();
  const std::string film_dir = (lib() / "Film").string();
  EXPECT_EQ(cache->folder(show_dir), nullptr);
  cache->request({show_dir, film_dir, show_dir});
  // Only Film is waited for. The check of Show below relies on Show, which was requested first,
  // being ready by then.
  ASSERT_TRUE(core::testing::eventually([&] { return cache->folder(film_dir) != nullptr; }));

  const auto show = cache->folder(show_dir);
  ASSERT_NE(show, nullptr);
  // Only videos directly in the folder count; those of Show are all in subfolders.
  EXPECT_EQ(show->videos, 0u);
  EXPECT_EQ(show->title_poster("show"), (lib() / "Show/poster.jpg").string());
  EXPECT_EQ(show->title_backdrop("show"), (lib() / "Show/Fanart.JPG").string());
  EXPECT_EQ(show->season_poster(1), (lib() / "Show/season01-poster.png").string());
  const auto details = show->show_details();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->title, "The Show");
  EXPECT_EQ(details->plot, "About it");
  // Taken from the premiered date, 2011-04-17.
  EXPECT_EQ(details->year, 2011u);

  const auto film = cache->folder(film_dir);
  ASSERT_NE(film, nullptr);
  EXPECT_EQ(film->videos, 1u);
  EXPECT_EQ(film->title_poster("film"), (lib() / "Film/Film-Poster.jpg").string());
  EXPECT_EQ(film->title_details("film")->title, "A Film");
  // Larger than the cap: skipped.
  EXPECT_FALSE(film->nfos.contains("huge"));

  // Asked before: not read again, so a picture added later is not seen until a restart.
  tree_->write_file("lib/Film/Film-fanart.jpg", "new");
  cache->request({film_dir});
  // Lets any queued read finish, so the missing backdrop below cannot just mean that the check
  // came too early.
  blocking.join();
  EXPECT_FALSE(cache->folder(film_dir)->title_backdrop("film"));

  // A folder that cannot be listed is cached as empty.
  EXPECT_EQ(art::read_folder(core::OsFileSystem(), lib() / "missing").images.size(), 0u);
}

}  // namespace
}  // namespace keel::server::jellyfin
