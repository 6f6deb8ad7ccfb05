// Folder shows asking the TVmaze cache for their facts, against a fake TVmaze on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/folders/online.hpp"
#include "keel/server/tvmaze/facts.hpp"
#include "support/fake_tvmaze.hpp"

namespace keel::server::jellyfin::folders {
namespace {

namespace asio = boost::asio;

// The cache takes its waits through this hook, so finishing at once whatever the duration keeps
// any pause it asks for from costing test time.
asio::awaitable<void> no_pause(std::chrono::milliseconds) { co_return; }

// Runs a cache on its own thread against the fake service. Member order matters: the thread starts
// inside its initialiser, so the context and its work guard must already exist, and the cache is
// built last because it takes the running context's executor.
struct Rig {
  testing::FakeTvmaze service;
  core::testing::TempDir dir{"keel-folder-online-"};
  asio::io_context io;
  // Without this guard io.run() would return as soon as it found no work, and the thread could be
  // gone before the cache posts its first lookup.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<tvmaze::TvmazeCache> cache;

  Rig() {
    tvmaze::TvmazeConfig config;
    config.api_base = service.base();
    config.image_origin = service.base() + "/img/";
    config.pause = no_pause;
    cache = tvmaze::TvmazeCache::make(
        dir.path(), dir / "cache",
        tvmaze::TvmazeSeams{std::make_shared<core::OsFileSystem>(), io.get_executor(), {}},
        std::move(config));
  }
  // Joining is required, since destroying a std::thread that is still joinable ends the program.
  // Stopping the context first lets run() return even with handlers queued, and the members are
  // destroyed only after the thread has ended.
  ~Rig() {
    work.reset();
    io.stop();
    runner.join();
  }
};

// Gives one show with two regular episodes and a special. The year 2019 appears only in the folder
// name, not in the file names.
shows::Shows folder_shows() {
  const std::vector<shows::ShowTitle> titles = {
      {"i_aaaaaaaaaaaaaaaa", 1300.0, "/lib/Far Lands (2019)/Season 1/Far Lands S01E01.mkv"},
      {"i_aaaaaaaaaaaaaaab", 1300.0, "/lib/Far Lands (2019)/Season 1/Far Lands S01E02.mkv"},
      {"i_aaaaaaaaaaaaaaac", 1300.0, "/lib/Far Lands (2019)/Specials/Far Lands S00E01.mkv"},
  };
  const std::vector<std::filesystem::path> libs = {"/lib"};
  return shows::Shows::of(titles, libs);
}

TEST(FolderOnlineFacts, RequestsCarryTheShowsEpisodesWithTheSpecialsLast) {
  const auto grouped = folder_shows();
  const auto requests = lookup_requests(grouped);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].key, grouped.shows[0].key);
  EXPECT_EQ(requests[0].name, "Far Lands");
  EXPECT_EQ(requests[0].year, 2019u);
  // Season 0 would sort first by number, yet (0, 1) has to come after (1, 1) and (1, 2).
  EXPECT_EQ(requests[0].episodes,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {1, 2}, {0, 1}}));
}

TEST(FolderOnlineFacts, OffAsksNothing) {
  Rig rig;
  // The third argument is the switch. With it false the call must leave no lookup running, no
  // request at the service and no entry in the cache.
  look_up_shows(rig.cache, folder_shows(), false, 1'000);
  EXPECT_FALSE(rig.cache->running());
  EXPECT_TRUE(rig.service.targets().empty());
  EXPECT_EQ(rig.cache->size(), 0u);
}

TEST(FolderOnlineFacts, OnGivesTheShowItsFactsAndPictures) {
  Rig rig;
  // The picture lies under the image origin the rig configured. Its address depends on the fake
  // service's base, so it is spliced into the JSON answer below instead of being written there.
  const std::string picture = rig.service.base() + "/img/far.jpg";
  rig.service.on("/search/shows?q=Far%20Lands",
                 R"([{"score":0.9,"show":{"id":8,"name":"Far Lands","premiered":"2019-09-01",
                     "url":"https://www.tvmaze.com/shows/8","summary":"<p>Far away.</p>",
                     "network":{"name":"Net"},"externals":{"imdb":"tt8","thetvdb":88},
                     "image":{"original":")" +
                     picture + R"("}}}])");
  rig.service.on("/shows/8/episodes?specials=1",
                 R"([{"type":"regular","season":1,"number":1,"name":"Arrival"},
                     {"type":"regular","season":1,"number":2,"name":"Departure"}])");
  rig.service.on("/img/far.jpg", "PICTURE");
  const auto grouped = folder_shows();
  look_up_shows(rig.cache, grouped, true, 1'000);
  // The lookup runs on the rig's thread, so its results are read only once the cache reports that
  // it has stopped.
  ASSERT_TRUE(core::testing::eventually([&] { return !rig.cache->running(); }));

  const auto online = rig.cache->show(grouped.shows[0].key);
  ASSERT_TRUE(online);
  plex::Metadata show_record;
  show_record.title = grouped.shows[0].name;
  tvmaze::apply_show(show_record, *online);
  EXPECT_EQ(show_record.summary, "Far away.");
  EXPECT_EQ(show_record.studio, "Net");
  // The record held only a title before apply_show, so the year comes from the answer's
  // "premiered" date, 2019-09-01.
  EXPECT_EQ(show_record.year, 2019u);
  EXPECT_EQ(show_record.guids, (std::vector<plex::Guid>{{"imdb://tt8"}, {"tvdb://88"}}));
  EXPECT_EQ(show_record.thumb, tvmaze::online_path(picture));

  plex::Metadata episode;
  episode.title = "Episode 2";
  // Season 1, number 2 selects the second entry of the episode answer, whose name replaces the
  // placeholder title "Episode 2".
  tvmaze::apply_episode(episode, *online, 1, 2);
  EXPECT_EQ(episode.title, "Departure");
  EXPECT_EQ(episode.grandparent_title, "Far Lands");

  // The rig's context is already being run by its own thread, so a second one drives this
  // coroutine to its end on the test thread.
  asio::io_context io;
  EXPECT_EQ(core::testing::run_co(io, rig.cache->image_file(picture)), "PICTURE");
}

}  // namespace
}  // namespace keel::server::jellyfin::folders
