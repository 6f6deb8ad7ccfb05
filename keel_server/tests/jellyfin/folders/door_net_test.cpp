// The folder door over the real library model: one rebuild per library revision and settings
// state however many requests open doors, titles a TV may not list left out, and TVmaze (a
// fake on 127.0.0.1) asked by the rebuild only while online show details are on.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folder_pages.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/images.hpp"
#include "keel/server/jellyfin/folders/marks.hpp"
#include "keel/server/jellyfin/items.hpp"
#include "keel/server/jellyfin/views.hpp"
#include "keel/server/tvmaze/facts.hpp"
#include "support/fake_tvmaze.hpp"
#include "support/real_library.hpp"

namespace keel::server::jellyfin::folders {
namespace {

// Replaces the cache's wait with one that ends at once, so the tests do not spend time on pauses.
boost::asio::awaitable<void> no_pause(std::chrono::milliseconds) { co_return; }

// A whole server state over a temporary folder: a real library hub, settings that can be published
// again, an art cache and a TVmaze cache that share one thread pool, and the fake service they
// ask. The library holds one show of two episodes, one film and one 3D file.
struct Rig {
  testing::FakeTvmaze service;
  core::testing::TempDir dir{"keel-folder-door-"};
  boost::asio::thread_pool pool{2};
  testing::RealLibrary real;
  core::Settings settings;
  core::WatchSender<std::shared_ptr<const core::Settings>> settings_tx{
      std::make_shared<const core::Settings>()};
  api::ApiState state;

  Rig() {
    settings.folders = {{dir.path(), true}};
    std::filesystem::create_directories(dir / "data");
    // Published before the subscription below, so the first door already sees the temporary folder
    // and not the default settings.
    publish();
    state.settings.emplace(settings_tx.subscribe());
    state.library = HubPort::make(real.hub);
    auto fs = std::make_shared<core::OsFileSystem>();
    state.fs = fs;
    state.folders =
        std::make_shared<FolderState>(std::make_shared<art::ArtCache>(fs, pool.get_executor()));
    // Both the data and the picture addresses point at the fake, so lookups and image downloads
    // are counted by the same service.
    tvmaze::TvmazeConfig config;
    config.api_base = service.base();
    config.image_origin = service.base() + "/img/";
    config.pause = no_pause;
    state.tvmaze = std::make_shared<tvmaze::TvmazeCache>(
        dir / "data", dir / "cache", tvmaze::TvmazeSeams{fs, pool.get_executor(), {}},
        std::move(config));
    // The search text is the show's folder name, percent-encoded. The id 8 in the answer leads to
    // the episode request registered next.
    service.on("/search/shows?q=Far%20Lands",
               R"([{"score":0.9,"show":{"id":8,"name":"Far Lands","url":"https://x.invalid/8",
                   "image":{"original":")" +
                   picture() + R"("}}}])");
    service.on("/shows/8/episodes?specials=1",
               R"([{"type":"regular","season":1,"number":1,"name":"Arrival"},
                   {"type":"regular","season":1,"number":2,"name":"Departure"}])");
    service.on("/img/far.jpg", "PICTURE");
    real.add((dir / "Far Lands" / "Season 1").string(),
             {"Far Lands S01E01.mkv", "Far Lands S01E02.mkv"});
    real.add(dir.path().string(), {"Quiet Harbour.mkv", "Trip 3D HSBS.mkv"});
  }
  // Waits for work still on the pool before any member is destroyed, because that work uses the
  // caches, the folder and the service.
  ~Rig() { pool.join(); }

  std::string picture() const { return service.base() + "/img/far.jpg"; }
  // Sends a copy, so a change to `settings` has no effect on doors until this is called.
  void publish() { settings_tx.send(std::make_shared<const core::Settings>(settings)); }
  std::uint64_t rebuilds() const { return state.folders->rebuilds(); }
  // Compares the start of the first part's file name and returns the first hit, or an empty string
  // when there is none. Titles cannot be used for this, as descriptions may replace them.
  std::string id_of(std::string_view file_name) const {
    for (const auto& t : real.hub->snapshot()->items()) {
      if (!t.parts.empty() && t.parts.front().file_name.starts_with(file_name)) return t.id.text();
    }
    return {};
  }
};

TEST(FolderDoor, RebuildsOncePerRevisionAndSettingsState) {
  Rig rig;
  const auto first = Door::of(rig.state);
  for (int i = 0; i < 500; ++i) {
    const auto door = Door::of(rig.state);
    ASSERT_EQ(door.library, first.library);
  }
  EXPECT_EQ(rig.rebuilds(), 1u);
  EXPECT_EQ(first.library->revision, rig.real.hub->snapshot()->revision());
  // Four files were added, but the 3D one is left out: two episodes and a film remain.
  EXPECT_EQ(first.library->titles.size(), 3u);
  EXPECT_EQ(first.library->shows.shows.size(), 1u);
  EXPECT_EQ(first.tvmaze, rig.state.tvmaze);
  // The build asked TVmaze once for its show; the requests after it asked nothing.
  ASSERT_TRUE(core::testing::eventually(
      [&] { return !rig.state.tvmaze->running() && rig.state.tvmaze->size() == 1; }));
  const auto asked = rig.service.targets().size();
  // One search and one episode list; the picture is not fetched until someone asks for its bytes.
  EXPECT_EQ(asked, 2u);
  const auto door = Door::of(rig.state);
  const auto& show = door.library->shows.shows.at(0);
  // The library is still the one built before the answer came. The name "Departure" is added when
  // the record is read, so late facts need no rebuild, as the count of 2 further down confirms.
  const auto e2 = door.record(rig.id_of("Far Lands S01E02"));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->title, "Departure");
  EXPECT_EQ(door.show_meta(show).thumb, tvmaze::online_path(rig.picture()));
  // The "/online/" picture's bytes come through the cache.
  const auto url = door.online_image(show.key, "Primary");
  ASSERT_EQ(url, rig.picture());
  boost::asio::io_context io;
  EXPECT_EQ(core::testing::run_co(io, rig.state.tvmaze->image_file(*url)), "PICTURE");

  // A library change: one more build at the next door, shared again.
  rig.real.add(rig.dir.path().string(), {"Second Harbour.mkv"});
  for (int i = 0; i < 100; ++i) (void)Door::of(rig.state);
  EXPECT_EQ(rig.rebuilds(), 2u);
  EXPECT_EQ(Door::of(rig.state).library->titles.size(), 4u);

  // Online show details off: rebuilt once, and the door carries no TVmaze handle.
  rig.settings.library.online_show_details = false;
  rig.publish();
  const auto offline = Door::of(rig.state);
  for (int i = 0; i < 100; ++i) (void)Door::of(rig.state);
  EXPECT_EQ(rig.rebuilds(), 3u);
  EXPECT_FALSE(offline.tvmaze);
  EXPECT_FALSE(offline.library->online_show_details);
  // The cache still knows the picture, but a door without the handle gives no address for it, and
  // the show keeps its folder name.
  EXPECT_FALSE(offline.online_image(show.key, "Primary"));
  EXPECT_EQ(offline.show_meta(show).title, "Far Lands");

  // Not shown on TVs: both libraries are empty and every key answers none.
  const std::string film = rig.id_of("Quiet Harbour");
  // Makes sure the film can be found now, so that its absence below is due to the setting alone.
  ASSERT_TRUE(offline.record(film));
  rig.settings.library.show_on_tvs = false;
  rig.publish();
  const auto hidden = Door::of(rig.state);
  for (int i = 0; i < 100; ++i) (void)Door::of(rig.state);
  // Hiding the library is a new settings state and costs one build; the hundred doors after it
  // share the empty result.
  EXPECT_EQ(rig.rebuilds(), 4u);
  EXPECT_TRUE(hidden.library->titles.empty());
  EXPECT_TRUE(hidden.movies().empty());
  EXPECT_TRUE(hidden.episodes().empty());
  EXPECT_TRUE(collect_shows(hidden).empty());
  EXPECT_FALSE(hidden.record(film));
  EXPECT_FALSE(title(rig.state, film));
  EXPECT_TRUE(titles(rig.state).empty());

  rig.settings.library.show_on_tvs = true;
  rig.publish();
  // This call makes the fifth build, and titles() below uses it again. The four titles are two
  // episodes and two films.
  EXPECT_TRUE(title(rig.state, film));
  EXPECT_EQ(rig.rebuilds(), 5u);
  EXPECT_EQ(titles(rig.state).size(), 4u);
  // Shows known already are not asked again, and nothing was asked while details were off.
  EXPECT_EQ(rig.service.targets().size(), asked + 1);
}

TEST(FolderDoor, ConcurrentDoorsShareOneBuild) {
  Rig rig;
  (void)Door::of(rig.state);
  // Makes the first build out of date, so the threads below meet at a door that has to be rebuilt.
  rig.real.add(rig.dir.path().string(), {"Late Arrival.mkv"});
  std::vector<std::shared_ptr<const Library>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector that is already at full size, and the slots are
    // read after the joins, so no lock is needed.
    threads.emplace_back([&, i] { seen[i] = Door::of(rig.state).library; });
  }
  for (auto& t : threads) t.join();
  // One build for the first door and one for the eight threads together.
  EXPECT_EQ(rig.rebuilds(), 2u);
  for (const auto& lib : seen) EXPECT_EQ(lib, seen.front());
}

TEST(FolderDoor, LeavesOutWhatATvMayNotList) {
  Rig rig;
  const auto snapshot = rig.real.hub->snapshot();
  const std::string trip = rig.id_of("Trip");
  // These two checks prove that the file is in the library and is refused by the listing rule;
  // otherwise the absence tested below could mean that it was never added.
  ASSERT_FALSE(trip.empty());
  ASSERT_FALSE(tv_lists(*snapshot, *snapshot->item(trip)));
  const auto door = Door::of(rig.state);
  EXPECT_EQ(door.library->title(trip), nullptr);
  EXPECT_FALSE(door.record(trip));
  for (const auto& m : door.movies()) EXPECT_NE(m.rating_key, trip);
  // Positions and marks are the user's, copied for this door.
  EXPECT_TRUE(door.progress.empty());
  const std::string film = rig.id_of("Quiet Harbour");
  EXPECT_FALSE(door.library->path(film).empty());
  EXPECT_EQ(std::filesystem::path(door.library->path(film)).filename(), "Quiet Harbour.mkv");
}

TEST(FolderDoor, PagesFollowFolderArtAndTvmazeFactsThatArriveLater) {
  Rig rig;
  // The art cache reads on a pool of the test's own, run only when the test says; TVmaze holds
  // its answers. So the first pages are built before any fact has arrived.
  boost::asio::io_context reader;
  // Replaced before the first door is opened, so no folder has been read through the rig's own
  // pool.
  rig.state.folders = std::make_shared<FolderState>(
      std::make_shared<art::ArtCache>(rig.state.fs, reader.get_executor()));
  rig.service.hold();
  FolderPages pages;
  boost::asio::io_context io;
  // A null `cache` builds the page afresh, which gives the yardstick for the kept pages. A failed
  // answer is recorded and gives an empty array, because a fatal assertion cannot be used in a
  // lambda that returns a value.
  const auto ask = [&](const std::string& query, FolderPages* cache) {
    auto answer = core::testing::run_co(io, query_items(rig.state, *QueryMap::parse(query), cache));
    EXPECT_TRUE(answer);
    return answer ? (*answer)["Items"] : dto::Record::array();
  };
  // Gives a null record when no item has the name; the checks tell the two apart with is_object
  // and is_null.
  const auto named = [](const dto::Record& items, std::string_view name) {
    for (const auto& r : items) {
      if (r.value("Name", std::string()) == name) return r;
    }
    return dto::Record();
  };
  const std::string films = "ParentId=" + std::string(dto::kFolderLibraryId);
  const std::string episodes =
      "ParentId=" + std::string(dto::kShowsLibraryId) + "&IncludeItemTypes=Episode";
  const std::string series = "ParentId=" + std::string(dto::kShowsLibraryId);

  const auto bare = named(ask(films, &pages), "Quiet Harbour");
  ASSERT_TRUE(bare.is_object());
  EXPECT_FALSE(bare.contains("Overview"));
  EXPECT_FALSE(bare.value("ImageTags", dto::Record::object()).contains("Primary"));
  // The episode is listed already, but under another name while TVmaze holds its answer.
  EXPECT_TRUE(named(ask(episodes, &pages), "Departure").is_null());
  const auto bare_show = ask(series, &pages).at(0);
  // Three different queries, so three pages were built and kept.
  EXPECT_EQ(pages.builds(), 3u);

  // The film's description and poster appear after the first listing.
  rig.dir.write_file("Quiet Harbour.nfo",
                     "<movie><title>Calm Harbour</title><plot>Boats.</plot><year>1999</year>"
                     "</movie>");
  rig.dir.write_file("Quiet Harbour-poster.jpg", "JPEG");
  // Does the queued folder read now, after both files were written, and returns when no work is
  // left. Running it before the files exist would give a folder without them.
  reader.run();
  ASSERT_TRUE(rig.state.folders->art()->folder(rig.dir.path().string()));
  // The answers were held until the bare pages had been taken. The wait below makes sure the facts
  // are in the cache before the next pages are asked for.
  rig.service.release();
  ASSERT_TRUE(core::testing::eventually(
      [&] { return !rig.state.tvmaze->running() && rig.state.tvmaze->size() == 1; }));

  // Nothing else changed, and the next pages carry the facts, as a fresh build does.
  const auto film_page = ask(films, &pages);
  const auto film = named(film_page, "Calm Harbour");
  ASSERT_TRUE(film.is_object()) << film_page.dump();
  EXPECT_EQ(film.value("Overview", ""), "Boats.");
  EXPECT_EQ(film.value("ProductionYear", 0), 1999);
  EXPECT_TRUE(film.value("ImageTags", dto::Record::object()).contains("Primary"));
  // A kept page has to equal a fresh one, or a client would see different data depending on what
  // was asked before.
  EXPECT_EQ(film_page, ask(films, nullptr));
  const auto episode_page = ask(episodes, &pages);
  EXPECT_TRUE(named(episode_page, "Departure").is_object()) << episode_page.dump();
  EXPECT_EQ(episode_page, ask(episodes, nullptr));
  const auto series_page = ask(series, &pages);
  // The show's name is the same in both sources, so its picture tag is what reveals the new facts.
  EXPECT_NE(series_page.at(0).value("ImageTags", dto::Record()),
            bare_show.value("ImageTags", dto::Record()));
  EXPECT_EQ(series_page, ask(series, nullptr));
  // Three more, one for each query. The calls with a null cache are not counted, as they never
  // touch `pages`.
  EXPECT_EQ(pages.builds(), 6u);
  // And are kept again while nothing changes.
  (void)ask(films, &pages);
  (void)ask(series, &pages);
  EXPECT_EQ(pages.builds(), 6u);
}

TEST(FolderDoor, LatestFolderRowsAreTheNewestFirstInLibraryOrderOnTies) {
  Rig rig;
  // With details on, an answer arriving halfway could rename the episodes between the expected
  // list and the query.
  rig.settings.library.online_show_details = false;
  rig.publish();
  // Added later than the rig's film.
  rig.real.add(rig.dir.path().string(), {"Newest Film.mkv"});
  const auto door = Door::of(rig.state);
  // The expected episodes are taken from the door's own order and are not sorted, since that order
  // is what breaks the tie. The films are sorted, as their check only asks which ones there are.
  std::vector<std::string> films;
  std::vector<std::string> episodes;
  for (const auto& t : door.library->titles) {
    const auto name = door.record(t.id.text())->title;
    (door.library->shows.episode(t.id.text()) ? episodes : films).push_back(name);
  }
  std::sort(films.begin(), films.end());
  ASSERT_EQ(films, (std::vector<std::string>{"Newest Film", "Quiet Harbour"}));
  ASSERT_EQ(episodes.size(), 2u);

  boost::asio::io_context io;
  // A failed answer gives an empty list, which the comparisons below then report.
  const auto names = [&](const std::string& query) {
    const auto answer =
        core::testing::run_co(io, latest(rig.state, *QueryMap::parse("ParentId=" + query)));
    std::vector<std::string> out;
    if (answer) {
      for (const auto& r : *answer) out.push_back(r.value("Name", std::string()));
    }
    return out;
  };
  const std::string films_lib(dto::kFolderLibraryId);
  const std::string shows_lib(dto::kShowsLibraryId);
  EXPECT_EQ(names(films_lib), (std::vector<std::string>{"Newest Film", "Quiet Harbour"}));
  EXPECT_EQ(names(films_lib + "&Limit=1"), (std::vector<std::string>{"Newest Film"}));
  // A limit of 0 gives one row, the same as a limit of 1, and not an empty or unlimited list.
  EXPECT_EQ(names(films_lib + "&Limit=0"), (std::vector<std::string>{"Newest Film"}));
  // The two episodes share their date: library order.
  EXPECT_EQ(names(shows_lib), episodes);
  EXPECT_EQ(names(shows_lib + "&Limit=1"), (std::vector<std::string>{episodes.front()}));
}

TEST(FolderDoor, WithoutFolderStateEveryDoorBuildsItsOwn) {
  Rig rig;
  // The shared build lives in the folder state. Without it each door makes its own library with
  // the same titles, and there is no art cache to hand out.
  rig.state.folders.reset();
  const auto a = Door::of(rig.state);
  const auto b = Door::of(rig.state);
  EXPECT_NE(a.library, b.library);
  EXPECT_EQ(a.library->titles.size(), 3u);
  EXPECT_FALSE(a.art);
}

}  // namespace
}  // namespace keel::server::jellyfin::folders
