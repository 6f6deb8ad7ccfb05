// Pictures of folder titles, shows and seasons from real folders: which file is found for a
// tag, the order of preference, and that every picture is opened through the path policy.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "jellyfin/folders/door_fixture.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/folders/images.hpp"
#include "keel/server/tvmaze/facts.hpp"

namespace keel::server::jellyfin::folders {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using core::dto::ItemRecord;

// Finds pictures for films, shows and seasons in real folders and opens them. Each test writes
// videos and pictures under a temporary lib folder, builds a door over records of those videos and
// attaches the rig's art cache to it. Lookups by key see a folder's pictures only after read() has
// loaded that folder, so picture files must be written before read() is called. The later tests
// add TVmaze data as a second source, and a path policy that decides whether a found file may be
// opened.
struct Rig {
  core::testing::TempDir dir{"keel-folder-images-"};
  fs::path lib = dir / "lib";
  boost::asio::thread_pool pool{1};
  std::shared_ptr<core::OsFileSystem> os = std::make_shared<core::OsFileSystem>();
  // Needs os and pool, so it has to be declared after them.
  std::shared_ptr<art::ArtCache> cache = std::make_shared<art::ArtCache>(os, pool.get_executor());
  // Joins before the members are destroyed, so a read still in the queue finishes while the cache,
  // the file system and the folder exist.
  ~Rig() { pool.join(); }

  // Writes a single byte, which is the length checked when a picture is opened, and returns the
  // full path.
  fs::path file(const fs::path& rel) { return dir.write_file(fs::path("lib") / rel, "x"); }
  /// Reads the folders and waits until the cache holds them.
  void read(const std::vector<std::string>& folders) {
    const std::vector<std::string>& paths = folders;
    cache->request(paths);
    // A failed ASSERT leaves only this helper; the calling test goes on, and its later checks run
    // without the pictures.
    ASSERT_TRUE(core::testing::eventually([&] {
      for (const auto& p : paths) {
        if (!cache->folder(p)) return false;
      }
      return true;
    }));
  }
  // Creates the video and pairs its record with its path. The test later asks for title n with
  // nth_key(n).
  std::pair<ItemRecord, std::string> at(std::uint64_t n, const fs::path& rel) {
    const auto p = file(rel).string();
    return {title_at(n, p), p};
  }
};

// Alpha and Beta share a folder, so only pictures that carry a film's own name count for them.
// Solo is alone in its folder, so plain names such as poster.jpg are enough.
TEST(FolderImages, TitlePostersInSharedAndOwnFolders) {
  Rig rig;
  auto alpha = rig.at(1, "Films/Alpha.mkv");
  auto beta = rig.at(2, "Films/Beta.mkv");
  auto solo = rig.at(3, "Solo/Solo.mkv");
  const auto alpha_poster = rig.file("Films/Alpha-poster.jpg");
  // Differs from "Beta" in case and has a capital extension, yet must match.
  const auto beta_poster = rig.file("Films/beta-poster.PNG");
  // These two plain names must not be given to Alpha or Beta.
  rig.file("Films/poster.jpg");
  rig.file("Films/fanart.jpg");
  const auto solo_poster = rig.file("Solo/poster.jpg");
  const auto solo_fanart = rig.file("Solo/backdrop.webp");
  auto door = door_over(library_of({alpha, beta, solo}, {rig.lib}));
  door.art = rig.cache;

  // Before the folders are read no art shows; the next record after the read has it.
  EXPECT_FALSE(door.record(nth_key(1))->thumb);
  rig.read({(rig.lib / "Films").string(), (rig.lib / "Solo").string()});

  EXPECT_EQ(door.local_image(nth_key(1), "Primary"), alpha_poster.string());
  EXPECT_EQ(door.local_image(nth_key(2), "Primary"), beta_poster.string());
  // A record carries a tag made from the picture's path, not the path itself.
  EXPECT_EQ(door.record(nth_key(1))->thumb, art_tag(alpha_poster.string()));
  // Two films share the folder: its fanart belongs to neither.
  EXPECT_FALSE(door.local_image(nth_key(1), "Backdrop"));
  EXPECT_FALSE(door.record(nth_key(2))->art);
  EXPECT_EQ(door.local_image(nth_key(3), "Primary"), solo_poster.string());
  // "Art" finds the same kind of picture as "Backdrop".
  EXPECT_EQ(door.local_image(nth_key(3), "Art"), solo_fanart.string());
  EXPECT_EQ(door.record(nth_key(3))->art, art_tag(solo_fanart.string()));
  EXPECT_NE(art_tag(alpha_poster.string()), art_tag(beta_poster.string()));
}

TEST(FolderImages, ShowAndSeasonPictures) {
  Rig rig;
  auto e1 = rig.at(1, "Far Lands/Season 1/Far Lands S01E01.mkv");
  // Season 10 starts with the digit of season 1, so a loose match of season numbers would give it
  // the wrong poster.
  auto e10 = rig.at(2, "Far Lands/Season 10/Far Lands S10E01.mkv");
  auto special = rig.at(3, "Far Lands/Specials/Far Lands S00E01.mkv");
  // Gives the show something to fall back on while it has no picture files.
  e1.first.thumb_path = "/cache/t.jpg";
  auto door = door_over(library_of({e1, e10, special}, {rig.lib}));
  door.art = rig.cache;
  ASSERT_EQ(door.library->shows.shows.size(), 1u);
  const auto& show = door.library->shows.shows[0];
  // Must hold before going on, because the folder is dereferenced for the read below.
  ASSERT_EQ(show.folder, (rig.lib / "Far Lands").string());

  // Without files: the first regular episode's thumbnail.
  EXPECT_EQ(show_poster_tag(door, show), thumb_tag("/cache/t.jpg", 0));
  const auto season1 = rig.file("Far Lands/Season01-Poster.PNG");
  const auto specials = rig.file("Far Lands/season-specials-poster.jpg");
  const auto poster = rig.file("Far Lands/show.jpg");
  const auto fanart = rig.file("Far Lands/background.jpeg");
  // Reading the show's folder is enough: the season posters lie there, not in the season
  // subfolders.
  rig.read({*show.folder});

  const auto s1 = shows::season_key_of(show.key, 1);
  const auto s10 = shows::season_key_of(show.key, 10);
  const auto s0 = shows::season_key_of(show.key, 0);
  EXPECT_EQ(door.local_image(s1, "Primary"), season1.string());
  EXPECT_EQ(door.local_image(s0, "Primary"), specials.string());
  // No season10-poster: the show's poster.
  EXPECT_EQ(door.local_image(s10, "Primary"), poster.string());
  // The season has no backdrop of its own and takes the show's.
  EXPECT_EQ(door.local_image(s10, "Backdrop"), fanart.string());
  EXPECT_EQ(door.local_image(show.key, "Primary"), poster.string());
  EXPECT_EQ(door.local_image(show.key, "Backdrop"), fanart.string());
  EXPECT_EQ(door.season_meta(show, 1).thumb, art_tag(season1.string()));
  EXPECT_EQ(door.season_meta(show, 10).thumb, art_tag(poster.string()));
  const auto show_record = door.show_meta(show);
  EXPECT_EQ(show_record.thumb, art_tag(poster.string()));
  EXPECT_EQ(show_record.art, art_tag(fanart.string()));
  const auto episode = door.record(nth_key(1));
  // An episode's grandparent is its show, so both tags equal those in the show's own record.
  EXPECT_EQ(episode->grandparent_thumb, art_tag(poster.string()));
  EXPECT_EQ(episode->grandparent_art, art_tag(fanart.string()));
  EXPECT_FALSE(door.local_image("fs_0000000000000000", "Primary"));
}

TEST(FolderImages, OnlinePicturesOnlyForThumbAndPrimary) {
  Rig rig;
  auto e1 = rig.at(1, "Far Lands/Season 1/Far Lands S01E01.mkv");
  auto film = rig.at(2, "Films/Alone.mkv");
  auto door = door_over(library_of({e1, film}, {rig.lib}));
  door.art = rig.cache;
  const auto& show = door.library->shows.shows.at(0);
  // No TVmaze cache is attached yet, so there is nothing to offer.
  EXPECT_FALSE(door.online_image(show.key, "Primary"));

  door.tvmaze = std::make_shared<tvmaze::TvmazeCache>(
      rig.dir / "data", rig.dir / "cache", tvmaze::TvmazeSeams{rig.os, rig.pool.get_executor(), {}},
      tvmaze::TvmazeConfig{});
  tvmaze::OnlineShow online;
  online.name = "Far Lands Online";
  online.url = "https://example.invalid/shows/1";
  online.image = "https://static.tvmaze.com/show.jpg";
  online.episodes = {
      {.season = 1, .number = 1, .name = "Arrival", .image = "https://static.tvmaze.com/e1.jpg"}};
  // Stored directly under the show's key, so the lookups below do not depend on a download.
  door.tvmaze->insert(show.key, tvmaze::Entry{online, 1});

  EXPECT_EQ(door.online_image(show.key, "Primary"), online.image);
  // A season has no online picture of its own here and gets the show's.
  EXPECT_EQ(door.online_image(shows::season_key_of(show.key, 1), "Thumb"), online.image);
  EXPECT_FALSE(door.online_image(show.key, "Backdrop"));
  // The file's S01E01 is matched to season 1, number 1, whose own picture comes before the show's.
  EXPECT_EQ(door.online_image(nth_key(1), "Primary"), online.episodes[0].image);
  // Alone.mkv belongs to no show, so no online entry applies to it.
  EXPECT_FALSE(door.online_image(nth_key(2), "Primary"));
  EXPECT_EQ(show_poster_tag(door, show), tvmaze::online_path(*online.image));
  const auto record = door.record(nth_key(1));
  // The online name replaces the one taken from the folder, "Far Lands".
  EXPECT_EQ(record->grandparent_title, "Far Lands Online");
  EXPECT_EQ(record->title, "Arrival");
  EXPECT_EQ(door.show_meta(show).thumb, tvmaze::online_path(*online.image));
  // A tvshow.nfo title and poster come before TVmaze's.
  rig.file("Far Lands/tvshow.nfo");
  {
    // Overwrites the one-byte placeholder. The temporary stream closes at the end of the
    // statement, so the text is complete before the folder is read.
    std::ofstream(rig.lib / "Far Lands/tvshow.nfo")
        << "<tvshow><title>Far Lands NFO</title></tvshow>";
  }
  const auto poster = rig.file("Far Lands/folder.jpg");
  // The first read of this folder; the nfo and the poster both have to exist by now.
  rig.read({*show.folder});
  EXPECT_EQ(door.record(nth_key(1))->grandparent_title, "Far Lands NFO");
  EXPECT_EQ(door.show_meta(show).title, "Far Lands NFO");
  EXPECT_EQ(door.show_meta(show).thumb, art_tag(poster.string()));
}

TEST(FolderImages, PicturesOpenOnlyInsideTheLibrary) {
  Rig rig;
  auto film = rig.at(1, "Films/Gamma.mkv");
  auto other = rig.at(2, "Films/Delta.mkv");
  const auto outside = rig.dir.write_file("outside/secret.jpg", "secret");
  // The link's name fits Gamma and it lies in the library, but its target lies outside.
  fs::create_symlink(outside, rig.lib / "Films/gamma-poster.jpg");
  const auto real_poster = rig.file("Films/delta-poster.jpg");
  auto door = door_over(library_of({film, other}, {rig.lib}));
  door.art = rig.cache;
  rig.read({(rig.lib / "Films").string()});

  // The library folder is the only root passed in, so the link's target is not below it.
  auto policy = core::PathPolicy::resolve(*rig.os, {rig.lib}, rig.dir / "cachedir");
  ASSERT_TRUE(policy);
  core::WatchSender<std::shared_ptr<const core::PathPolicy>> policy_tx(
      std::make_shared<const core::PathPolicy>(std::move(*policy)));
  api::ApiState state;
  state.fs = rig.os;
  state.policy.emplace(policy_tx.subscribe());

  const auto link = door.local_image(nth_key(1), "Primary");
  // Finding a picture goes by name only; the link is refused when it is opened, not here.
  ASSERT_TRUE(link);
  const auto refused = open_image(state, *link);
  ASSERT_FALSE(refused);
  // The refusal looks like a missing picture, not like a forbidden one.
  EXPECT_EQ(refused.error().status, 404);

  const auto good = door.local_image(nth_key(2), "Primary");
  ASSERT_EQ(good, real_poster.string());
  const auto opened = open_image(state, *good);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->file->len(), 1u);
  // A policy-less state opens nothing.
  EXPECT_FALSE(open_image(api::ApiState{}, *good));
}

}  // namespace
}  // namespace keel::server::jellyfin::folders
