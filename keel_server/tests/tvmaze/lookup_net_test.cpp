// Lookup runs and picture fetches against a fake TVmaze on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/tvmaze/cache.hpp"
#include "keel/server/tvmaze/lookup.hpp"
#include "support/fake_tvmaze.hpp"

namespace keel::server::jellyfin::tvmaze {
namespace {

namespace asio = boost::asio;
using testing::FakeTvmaze;

// The run adds waits on the Rig's runner thread while the test reads them on its own, so both take
// the mutex.
struct Pauses {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
};

// Stands in for the real pause: it notes the length and returns at once, so waits of 1 and 15
// seconds cost no test time. The pointer is taken by value because the coroutine frame must own it
// until it has run. The lock is never held across a suspension.
asio::awaitable<void> record_pause(std::shared_ptr<Pauses> p, std::chrono::milliseconds d) {
  std::lock_guard lock(p->mu);
  p->waits.push_back(d);
  co_return;
}

// The runner thread starts while the members are being initialised. So `io` and `work` must stay
// declared above it: without the work guard, run() could return before the first lookup is posted.
struct Rig {
  FakeTvmaze service;
  core::testing::TempDir dir{"keel-tvmaze-net-"};
  std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::thread_pool blocking{1};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<TvmazeCache> cache;

  explicit Rig(std::size_t answer_limit = 16u << 20) { cache = make(answer_limit); }
  // A held answer is let go first, then the io thread is stopped and joined, so no handler is
  // running when the members are destroyed.
  ~Rig() {
    service.release();
    work.reset();
    io.stop();
    runner.join();
    blocking.join();
  }

  // Calling it again gives a second cache on the same directory and service, which plays a
  // restart. The default limit is 16 MiB.
  std::shared_ptr<TvmazeCache> make(std::size_t answer_limit = 16u << 20) {
    TvmazeConfig config;
    config.api_base = service.base();
    config.site_home = "https://site/";
    config.image_origin = service.base() + "/img/";
    config.answer_limit = answer_limit;
    config.pause = [p = pauses](std::chrono::milliseconds d) { return record_pause(p, d); };
    return TvmazeCache::make(dir.path(), dir / "cache",
                             TvmazeSeams{std::make_shared<core::OsFileSystem>(), io.get_executor(),
                                         blocking.get_executor()},
                             std::move(config));
  }

  // look_up only starts the run, so this waits for its end; false means that it was still running
  // when the wait gave up.
  bool run(std::vector<LookupRequest> requests, std::int64_t now_ms = 1'000'000) {
    TvmazeCache::look_up(cache, std::move(requests), now_ms);
    return core::testing::eventually([&] { return !cache->running(); });
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(pauses->mu);
    return pauses->waits;
  }
};

// The id also makes the page and picture addresses, so {2, "The office"} is recognised later by
// ".../shows/2". Names go in unescaped and must hold no quotes or backslashes.
std::string search_answer(std::vector<std::pair<int, std::string>> shows, double score = 0.5) {
  std::string a = "[";
  for (std::size_t i = 0; i < shows.size(); ++i) {
    if (i) a += ",";
    a += R"({"score":)" + std::to_string(score) + R"(,"show":{"id":)" +
         std::to_string(shows[i].first) + R"(,"name":")" + shows[i].second +
         R"(","type":"Scripted","url":"https://www.tvmaze.com/shows/)" +
         std::to_string(shows[i].first) + R"(","premiered":"2005-03-24",
         "image":{"original":"https://static.tvmaze.com/)" +
         std::to_string(shows[i].first) + R"(.jpg"}}})";
  }
  return a + "]";
}

// {1, 2} becomes season 1, number 2, named "E2".
std::string episodes_answer(std::vector<std::pair<int, int>> list) {
  std::string a = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) a += ",";
    a += R"({"type":"regular","season":)" + std::to_string(list[i].first) + R"(,"number":)" +
         std::to_string(list[i].second) + R"(,"name":"E)" + std::to_string(list[i].second) +
         R"("})";
  }
  return a + "]";
}

// Asks for episodes 1 and 2 of season 1, which is what the candidates are measured against.
LookupRequest office() {
  return LookupRequest{"fs_0000000000000001", "The Office", {{1, 1}, {1, 2}}, std::nullopt, false};
}

TEST(TvmazeRun, PicksTheCandidateThatCoversTheEpisodesAndKeepsIt) {
  Rig rig;
  // Both candidates have the same score and names that differ only in case. Show 1 has one of the
  // two wanted episodes and show 2 has both, so the episode lists decide.
  rig.service.on("/search/shows?q=The%20Office",
                 search_answer({{1, "The Office"}, {2, "The office"}}));
  rig.service.on("/shows/1/episodes?specials=1", episodes_answer({{1, 1}}));
  rig.service.on("/shows/2/episodes?specials=1", episodes_answer({{1, 1}, {1, 2}}));
  rig.service.on("/search/shows?q=Nothing", "[]");
  ASSERT_TRUE(rig.run({office(), LookupRequest{"fs_0000000000000002", "Nothing", {}, {}, false}}));

  EXPECT_EQ(
      rig.service.targets(),
      (std::vector<std::string>{"/search/shows?q=The%20Office", "/shows/1/episodes?specials=1",
                                "/shows/2/episodes?specials=1", "/search/shows?q=Nothing"}));
  // The peer stores header names lowered and compares them exactly, so the name must be given in
  // lower case.
  for (const auto& r : rig.service.requests()) EXPECT_EQ(r.header("user-agent"), kUserAgent);
  // One pause of a second for each of the four requests.
  EXPECT_EQ(rig.waits(), std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(1)));

  const auto show = rig.cache->show("fs_0000000000000001");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->url, "https://www.tvmaze.com/shows/2");
  EXPECT_EQ(show->episodes.size(), 2u);
  // An empty search result is an answer, not a failure: it is kept as an entry without a show, so
  // the title is not due again.
  EXPECT_FALSE(rig.cache->show("fs_0000000000000002"));
  EXPECT_FALSE(rig.cache->due("fs_0000000000000002", 1'000'000));

  // Kept across a restart; nothing is due, so the next build asks the service nothing.
  auto again = rig.make();
  // The test never calls save(), so the run itself must have written the file.
  ASSERT_TRUE(again->show("fs_0000000000000001"));
  EXPECT_EQ(*again->show("fs_0000000000000001"), *show);
  TvmazeCache::look_up(again, {office()}, 1'000'001);
  EXPECT_FALSE(again->running());
  EXPECT_EQ(rig.service.targets().size(), 4u);
}

TEST(TvmazeRun, TriesThePartBeforeADashAndPrefersAnimationForBracketedShows) {
  Rig rig;
  // The dash is dropped from the first query. Its empty answer leads to the second query, "Kaiju"
  // alone.
  rig.service.on("/search/shows?q=Kaiju%20Tales", "[]");
  rig.service.on("/search/shows?q=Kaiju",
                 R"([{"score":0.2,"show":{"id":3,"name":"Kaiju: Tales","type":"Scripted"}},
                     {"score":0.1,"show":{"id":4,"name":"Kaiju Tales","type":"Animation"}}])");
  // An object instead of a list counts as no episodes and does not end the run, so neither
  // candidate wins by coverage. Show 4 is taken although show 3 has the higher score.
  rig.service.on("/shows/3/episodes?specials=1", "{}");
  rig.service.on("/shows/4/episodes?specials=1", "{}");
  ASSERT_TRUE(rig.run({LookupRequest{"fs_0000000000000003", "Kaiju - Tales", {{1, 1}}, {}, true}}));
  const auto show = rig.cache->show("fs_0000000000000003");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->name, "Kaiju Tales");
  EXPECT_EQ(show->url, "https://site/");  // the answer named no page
  EXPECT_EQ(rig.service.targets().size(), 4u);
  EXPECT_TRUE(show->episodes.empty());
}

TEST(TvmazeRun, RetriesOnceAfterTooManyRequests) {
  Rig rig;
  // The fake uses up one status per answer and repeats the last, so the second request gets 200.
  rig.service.on("/search/shows?q=The%20Office", "[]", {429, 200});
  ASSERT_TRUE(rig.run({office()}));
  EXPECT_EQ(rig.service.targets().size(), 2u);
  // A second before the first request, then 15 seconds before the retry.
  EXPECT_EQ(rig.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                                 std::chrono::seconds(15)}));
  EXPECT_FALSE(rig.cache->due(office().key, 1'000'000));
}

TEST(TvmazeRun, TheFirstFailureStopsTheRunAndLeavesTheShowsDue) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::string body;
    std::size_t answer_limit;
    std::string error;
  };
  // The fake sends "No" as its reason, so the reason texts expected here must come from the status
  // number. In the last case the body is 4,098 bytes of valid JSON against a limit of 1,024, so
  // only the size can make it fail.
  const std::vector<Case> cases = {
      {"a second 429", {429, 429}, "[]", 16u << 20, "status 429 Too Many Requests"},
      {"a server error", {500}, "[]", 16u << 20, "status 500 Internal Server Error"},
      {"not JSON", {200}, "[oops", 16u << 20, "at line 1"},
      {"an answer over the cap",
       {200},
       std::string(4096, ' ') + "[]",
       1024,
       "the answer is larger than allowed"},
  };
  for (const auto& c : cases) {
    // Declared before the Rig so that it outlives the Rig's threads and catches what they log.
    core::testing::CapturedLog log;
    Rig rig(c.answer_limit);
    rig.service.on("/search/shows?q=The%20Office", c.body, c.statuses);
    auto second = office();
    second.key = "fs_0000000000000009";
    ASSERT_TRUE(rig.run({office(), second})) << c.name;
    // Not even a "none found" entry may be left, as that would keep the show from being asked for
    // again for days.
    EXPECT_EQ(rig.cache->size(), 0u) << c.name;
    EXPECT_TRUE(rig.cache->due(office().key, 1'000'000)) << c.name;
    const auto text = log.text();
    EXPECT_NE(text.find("tvmaze lookups stopped for now"), std::string::npos) << c.name;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
}

TEST(TvmazeRun, ASlowServiceHoldsNoCallerAndOneRunAtATime) {
  Rig rig;
  rig.service.on("/search/shows?q=The%20Office", "[]");
  rig.service.hold();
  TvmazeCache::look_up(rig.cache, {office()}, 1'000'000);
  // look_up came back while the service holds its answer; readers are answered meanwhile.
  EXPECT_TRUE(rig.cache->running());
  EXPECT_FALSE(rig.cache->show(office().key));
  // The peer records a request before its handler waits, so the target shows up while the answer
  // is held. From here on the run is known to be in the middle of a request.
  ASSERT_TRUE(core::testing::eventually([&] { return rig.service.targets().size() == 1; }));
  auto other = office();
  other.key = "fs_00000000000000aa";
  other.name = "Other";
  TvmazeCache::look_up(rig.cache, {office(), other}, 1'000'000);
  rig.service.release();
  ASSERT_TRUE(core::testing::eventually([&] { return !rig.cache->running(); }));
  // The second look_up was dropped: no search for "Other".
  EXPECT_EQ(rig.service.targets(), (std::vector<std::string>{"/search/shows?q=The%20Office"}));
}

TEST(TvmazeRun, ABodyThatStopsArrivingEndsTheRun) {
  // Sends the head and part of the body, then nothing until the test ends.
  std::atomic<bool> done{false};
  testing::FakePeer trickle(
      testing::FakePeer::Writer([&](const testing::PeerRequest&, testing::PeerStream& out) {
        // Promises 100 bytes and sends one, so the client is left waiting for the body.
        out.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Closes the connection; the peer's destructor can join this thread only once `done` is
        // set.
        return false;
      }));
  core::testing::CapturedLog log;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  core::testing::TempDir dir{"keel-tvmaze-trickle-"};
  TvmazeConfig config;
  config.api_base = trickle.base();
  config.body_timeout = std::chrono::milliseconds(200);
  config.pause = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  auto cache = TvmazeCache::make(
      dir.path(), dir / "cache",
      TvmazeSeams{std::make_shared<core::OsFileSystem>(), io.get_executor(), {}}, config);
  TvmazeCache::look_up(cache, {office()}, 1'000'000);
  // The result is kept and asserted only after the clean-up. Leaving the test here would destroy a
  // joinable thread, which ends the program, and leave the writer looping.
  const bool ended = core::testing::eventually([&] { return !cache->running(); });
  done = true;
  // With no stop(), run() returns once the remaining work is finished.
  work.reset();
  runner.join();
  ASSERT_TRUE(ended);
  EXPECT_NE(log.text().find("tvmaze lookups stopped for now error=timed out"), std::string::npos)
      << log.text();
  EXPECT_EQ(cache->size(), 0u);
}

TEST(TvmazePictures, FetchesOnceAndNeverFromOtherHosts) {
  Rig rig;
  rig.service.on("/img/p.jpg", "JPEGBYTES");
  const std::string url = rig.service.base() + "/img/p.jpg";
  asio::io_context io;
  EXPECT_EQ(core::testing::run_co(io, rig.cache->image_file(url)), "JPEGBYTES");
  // The picture is stored under the hash of its address, and the second fetch is answered without
  // another request.
  EXPECT_EQ(core::testing::slurp(rig.dir / "cache" / "tvmaze" / image_hash(url)), "JPEGBYTES");
  EXPECT_EQ(core::testing::run_co(io, rig.cache->image_file(url)), "JPEGBYTES");
  EXPECT_EQ(rig.service.targets().size(), 1u);

  // The right host but outside /img/, then a foreign host: both are refused without a request.
  // Only the missing picture under /img/ reaches the service and gets a 404, which makes two
  // requests in all.
  EXPECT_FALSE(core::testing::run_co(io, rig.cache->image_file(rig.service.base() + "/other.jpg")));
  EXPECT_FALSE(core::testing::run_co(io, rig.cache->image_file("https://evil.example/img/p.jpg")));
  EXPECT_FALSE(core::testing::run_co(io, rig.cache->image_file(rig.service.base() + "/img/gone")));
  EXPECT_EQ(rig.service.targets().size(), 2u);
}

}  // namespace
}  // namespace keel::server::jellyfin::tvmaze
