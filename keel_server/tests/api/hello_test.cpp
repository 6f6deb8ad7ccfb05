// GET /v1/hello with an enhancer host: its features are looked up on the blocking pool while
// unknown, and once known the answer is built at once on the caller's thread, byte for byte
// the same.
#include "keel/server/api/hello.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "keel/core/clock.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/status.hpp"

namespace keel::server::api::hello {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using enhancer::EnhancerFeatures;
using enhancer::EnhancerHost;
using enhancer::HostConfig;

// Keeps every thread of the blocking pool busy until released: whatever waits on the pool
// meanwhile cannot finish.
class PoolHold {
 public:
  // Returns only when all blockers are running, so work posted afterwards finds no free thread.
  // release_ is declared before released_ and so is built first, as its future is taken here.
  PoolHold() : released_(release_.get_future().share()) {
    for (int i = 0; i < kPoolThreads; ++i) {
      // What the blockers use is their own: they may still wake after the hold is gone.
      asio::post(media::blocking_pool(), [released = released_, started = started_] {
        // Counted before the wait, since the constructor spins on this number.
        started->fetch_add(1);
        released.wait();
      });
    }
    while (started_->load() < kPoolThreads) std::this_thread::yield();
  }
  // Frees the pool also when a failed assertion leaves the test early; otherwise its threads would
  // stay blocked for later tests.
  ~PoolHold() { release(); }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

  void release() {
    // Called by hand and again by the destructor. A second set_value() would throw.
    if (!released_now_) {
      released_now_ = true;
      release_.set_value();
    }
  }

 private:
  // Must equal the real thread count. With fewer blockers a thread stays free and the hold proves
  // nothing; with more, the extra one never starts and the constructor spins for good.
  static constexpr int kPoolThreads = 8;  // the pool's size
  std::promise<void> release_;
  std::shared_future<void> released_;
  // Shared with the blockers, so the counter lives as long as the last of them needs it.
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
  bool released_now_ = false;
};

// Filled in by ask_hello. done is set last, so when it is true the other fields are complete.
struct Answer {
  bool done = false;
  unsigned status = 0;
  std::string body;
};

// Takes plain pointers that the coroutine still uses after it has been suspended, so the state and
// the answer must outlive its run.
asio::awaitable<void> ask_hello(const ApiState* state, Answer* out) {
  // Lives in the coroutine's frame, so it stays valid while get_hello is suspended.
  http::Request req;
  req.target = "/v1/hello";
  http::Response res = co_await get_hello(*state, req);
  out->status = res.status;
  out->body = res.body.data();
  out->done = true;
}

// Leads to the enhanced_* entries in the JSON below. A change to one needs a change to the other.
constexpr std::string_view kProbe = "ok RIFE available VSR PGS burn-in";
constexpr std::string_view kEnhancedFeatures =
    R"("features":["sse","progress_sync","overrides","patched_serving","projections",)"
    R"("audio_only","enhanced_hls","enhanced_fi","enhanced_sr","enhanced_pgs","enhanced_av1"])";

class HelloWithEnhancer : public ::testing::Test {
 protected:
  HelloWithEnhancer() {
    state.server_id = "0a1b2c3d";
    state.machine_name = "studio";
  }

  std::shared_ptr<EnhancerHost> host_with_program(std::string_view probe) {
    HostConfig cfg;
    // The file has to exist: a host whose program is gone reports no features.
    cfg.exe = dir.write_file("sheenvale", "#!/bin/sh\n");
    // The features follow this text; the script itself prints nothing.
    cfg.fake_probe = std::string(probe);
    cfg.known_for = std::chrono::hours(1);
    return std::make_shared<EnhancerHost>(cfg);
  }

  // Starts GET /v1/hello and runs what is ready without waiting for anything.
  void start(Answer& answer) {
    // An io_context that has run out of work is stopped and runs nothing more until restarted.
    io.restart();
    asio::co_spawn(io, ask_hello(&state, &answer), asio::detached);
    // poll() runs the handlers that are ready and returns. An answer that needs the pool is
    // therefore left with done still false.
    io.poll();
  }

  core::testing::TempDir dir{"keel-hello-"};
  ApiState state{core::SystemClock::make(), nullptr};
  // Declared last and so destroyed first: a coroutine still suspended in it goes away while the
  // state is alive.
  asio::io_context io;
};

TEST_F(HelloWithEnhancer, KnownFeaturesAnswerAtOnceWithTheSameBytes) {
  state.workers = host_with_program(kProbe);
  // Without this the first request would not have to use the pool, and the test would show
  // nothing.
  ASSERT_FALSE(state.workers->known_features().has_value());

  Answer first;
  {
    PoolHold hold;
    start(first);
    EXPECT_FALSE(first.done) << "the first answer needs the probe, on the blocking pool";
    // The release must come before run(). The other way round, run() would wait for good on work
    // that no pool thread can start.
    hold.release();
    io.restart();
    io.run();
  }
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.status, 200u);
  EXPECT_NE(first.body.find(kEnhancedFeatures), std::string::npos) << first.body;

  Answer second;
  {
    PoolHold hold;
    start(second);
    // The pool is still fully blocked here, so the answer was made on this thread during poll().
    EXPECT_TRUE(second.done) << "known features need no blocking thread";
  }
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, first.body);
  // The coroutine and the direct call must build the same bytes.
  EXPECT_EQ(second.body, hello_json(state));
}

TEST_F(HelloWithEnhancer, KnownFeaturesAreWhatTheLatestLookFound) {
  struct Case {
    const char* name;
    std::string_view probe;
    EnhancerFeatures expected;
  };
  // The expected flags in order: the first says the enhancer is available, the fourth goes with
  // SHADER and the last with MVHEVC. A probe that starts with "fail" leaves them all false.
  const Case cases[] = {
      {"rife vsr pgs", kProbe, {true, true, true, false, true, false}},
      {"shader, two views",
       "ok SHADER upscale MVHEVC available",
       {true, false, false, true, false, true}},
      {"failed probe", "fail: no GPU", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, as a look leaves its result behind as known.
    auto host = host_with_program(c.probe);
    EXPECT_FALSE(host->known_features().has_value());
    // features() does the look and records it; known_features() before and after only reports the
    // record.
    EXPECT_EQ(host->features(), c.expected);
    EXPECT_EQ(host->known_features(), std::optional<EnhancerFeatures>(c.expected));
  }
}

TEST_F(HelloWithEnhancer, AProgramGoneIsKnownAsNoFeatures) {
  auto host = host_with_program(kProbe);
  EXPECT_TRUE(host->features().available);
  std::filesystem::remove(dir / "sheenvale");
  // This second look replaces the earlier result. Afterwards the features are known to be none,
  // which is not the same as unknown.
  EXPECT_FALSE(host->features().available);
  EXPECT_EQ(host->known_features(), std::optional<EnhancerFeatures>(EnhancerFeatures{}));
}

TEST_F(HelloWithEnhancer, AnUpstreamWorkerIsKnownWithoutALook) {
  HostConfig cfg;
  // Nothing needs to listen at this address, as the features are expected before any contact with
  // it.
  cfg.upstream = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1);
  EnhancerHost host(cfg);
  const EnhancerFeatures expected{true, true, true, false, true, false};
  // Asked before features(), so the value cannot come from a look.
  EXPECT_EQ(host.known_features(), std::optional<EnhancerFeatures>(expected));
  EXPECT_EQ(host.features(), expected);
}

// The answer is kept between requests; each thing it is built from changes it at once, and
// going back gives the first bytes again.
TEST_F(HelloWithEnhancer, TheKeptAnswerFollowsEveryChangeOfWhatItShows) {
  core::Settings first_settings;
  // Shown as "tcp" as long as the status holds no bound address.
  first_settings.network.port = 47811;
  core::WatchSender<std::shared_ptr<const core::Settings>> settings(
      std::make_shared<const core::Settings>(first_settings));
  state.settings = settings.subscribe();
  core::WatchSender<ServerStatus> status(ServerStatus{});
  state.status = status.subscribe();

  const std::string first = hello_json(state);
  EXPECT_NE(first.find(R"("name":"studio")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("tcp":47811)"), std::string::npos) << first;
  // Nothing has changed, so the repeat must give the same bytes.
  EXPECT_EQ(hello_json(state), first);

  core::Settings renamed = first_settings;
  renamed.network.device_name = "den";
  renamed.library.hide_short_clips_under_sec = 30;
  settings.send(std::make_shared<const core::Settings>(renamed));
  const std::string after_rename = hello_json(state);
  EXPECT_NE(after_rename.find(R"("name":"den")"), std::string::npos) << after_rename;
  EXPECT_NE(after_rename.find(R"("short_clip_under_sec":30)"), std::string::npos) << after_rename;

  ServerStatus bound;
  // The bound port wins over the one in the settings: 50123 is shown, not 47811.
  bound.address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 50123);
  status.send(bound);
  EXPECT_NE(hello_json(state).find(R"("tcp":50123)"), std::string::npos);

  // A plain field with no channel to announce it, so the kept answer has to be compared with its
  // value.
  state.server_id = "ffee";
  EXPECT_NE(hello_json(state).find(R"("server_id":"ffee")"), std::string::npos);

  state.workers = host_with_program(kProbe);
  // This host has not been asked before; hello_json() does the look itself when the features are
  // unknown.
  EXPECT_NE(hello_json(state).find(kEnhancedFeatures), std::string::npos);

  state.workers.reset();
  state.server_id = "0a1b2c3d";
  status.send(ServerStatus{});
  settings.send(std::make_shared<const core::Settings>(first_settings));
  // Each input has its first value again, though the channels have moved on, so the bytes must
  // match the first answer.
  EXPECT_EQ(hello_json(state), first);

  // Another channel that has sent as often is still another value.
  core::Settings moved = first_settings;
  // The first settings channel has been sent to twice, and so is this one. An answer kept by send
  // count alone would still show 47811 and not 47812.
  moved.network.port = 47812;
  core::WatchSender<std::shared_ptr<const core::Settings>> other(
      std::make_shared<const core::Settings>(moved));
  other.send(std::make_shared<const core::Settings>(moved));
  other.send(std::make_shared<const core::Settings>(moved));
  state.settings = other.subscribe();
  EXPECT_NE(hello_json(state).find(R"("tcp":47812)"), std::string::npos);
}

}  // namespace
}  // namespace keel::server::api::hello
