// The event stream over real HTTP on 127.0.0.1, read with curl -N while the test publishes on
// the bus.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "keel/core/events/event_bus.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/api/events.hpp"
#include "keel/server/library_port.hpp"
#include "support/test_server.hpp"

namespace keel::server::api {
namespace {

using namespace std::chrono_literals;

// Reports revision 3 on each call, so a stream's opening library frame can be checked as an exact
// string. It holds no state, refuses apply() and has no progress, so the other events in these
// tests come from the bus.
class FixedRevision final : public LibraryPort {
 public:
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override {
    return core::library::LibrarySnapshot::empty_at(3, 0);
  }
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("test"));
  }
  ProgressMap progress() const override { return {}; }
};

// Both ids must parse, since the results are dereferenced unchecked.
core::JobEvent job(core::JobEventState state, float progress) {
  return core::JobEvent{*core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa"),
                        *core::dto::PartId::parse("p_aaaaaaaaaaaaaaaa"), core::JobEventKind::Probe,
                        state, progress};
}

class EventStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // These fields are set before a test opens its stream. The server and the test share this one
    // bus, so an emit here reaches the HTTP handler.
    server.state->events = bus;
    server.state->library = std::make_shared<FixedRevision>();
    // Short enough that a ping shows up well within curl's 10 seconds.
    server.state->event_keepalive = 300ms;
  }

  // curl -N in the background; returns once the stream has subscribed. With `to`, curl writes
  // the stream there as it comes, so a test can watch it before curl ends.
  std::future<core::testing::ToolResult> open(
      int max_seconds = 10, std::optional<std::filesystem::path> to = std::nullopt) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/v1/events";
    std::vector<std::string> args{"curl", "-sN", "-i", "--max-time", std::to_string(max_seconds)};
    // With -o the headers and frames go to the file, so such a test reads that file and not the
    // result's out.
    if (to) args.insert(args.end(), {"-o", to->string()});
    args.push_back(url);
    // The arguments are captured by value because curl's thread goes on after this function has
    // returned.
    auto f = std::async(std::launch::async, [args] { return core::testing::run_tool(args); });
    // An event emitted before the subscription would miss the stream, hence the wait. ASSERT
    // cannot be used in a function that returns a value, so a failure is recorded and the test
    // goes on.
    EXPECT_TRUE(wait_for_subscribers(1)) << "curl never subscribed";
    return f;
  }
  // Polls for exactly n subscribers, up to 500 times 10 ms, about 5 seconds. Zero works too, for
  // seeing that a producer has left.
  bool wait_for_subscribers(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (bus->subscriber_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<core::EventBus> bus = core::EventBus::make();
  testing::TestServer server;
};

TEST_F(EventStream, SendsTheRevisionEventsPingsAndByeAtStop) {
  core::testing::TempDir dir;
  const auto stream = dir / "stream";
  auto curl = open(10, stream);
  // Revision 3 has just gone out, so 4 is held back and arrives after the job frames below.
  bus->emit(core::BusEvent::Library{4});
  bus->emit(core::BusEvent::Notice{"for the window only"});
  bus->emit(job(core::JobEventState::Running, 0.25F));
  // Held as progress too close to 0.25, then discarded when Done arrives.
  bus->emit(job(core::JobEventState::Running, 0.5F));
  bus->emit(job(core::JobEventState::Done, 1.0F));
  // Stop only once the last event and a keep-alive after it have reached curl.
  EXPECT_TRUE(core::testing::eventually([&] {
    const auto seen = core::testing::slurp(stream);
    // The ping is searched for from this position on, so one sent earlier does not count.
    const auto done = seen.find("\"state\":\"done\"");
    return seen.find("\"revision\":4") != std::string::npos && done != std::string::npos &&
           seen.find(": ping\n\n", done) != std::string::npos;
  })) << core::testing::slurp(stream);
  server.state->stop.stop();
  const auto r = curl.get();
  // Exit code 0 means the server ended the response; running into --max-time would give 28.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = core::testing::slurp(stream);
  EXPECT_NE(out.find("Content-Type: text/event-stream\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Cache-Control: no-cache\r\n"), std::string::npos) << out;
  // The body starts after the blank line that closes the headers, 4 bytes long.
  const std::string body = out.substr(out.find("\r\n\r\n") + 4);
  const std::string first = "event: library\ndata: {\"revision\":3}\n\n";
  const std::string running =
      "event: job\ndata: {\"item_id\":\"i_aaaaaaaaaaaaaaaa\",\"part_id\":\"p_aaaaaaaaaaaaaaaa\","
      "\"kind\":\"probe\",\"state\":\"running\",\"progress\":0.25}\n\n";
  const std::string done =
      "event: job\ndata: {\"item_id\":\"i_aaaaaaaaaaaaaaaa\",\"part_id\":\"p_aaaaaaaaaaaaaaaa\","
      "\"kind\":\"probe\",\"state\":\"done\",\"progress\":1.0}\n\n";
  // Only the start is compared whole, as the places of revision 4 and the pings depend on timing.
  EXPECT_TRUE(body.starts_with(first + running + done)) << body;
  EXPECT_EQ(body.find("0.5"), std::string::npos) << body;
  EXPECT_NE(body.find("event: library\ndata: {\"revision\":4}\n\n"), std::string::npos) << body;
  // A Notice on the bus must not reach HTTP clients.
  EXPECT_EQ(body.find("window"), std::string::npos);
  EXPECT_NE(body.find(": ping\n\n"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(events::bye())) << body;
}

TEST_F(EventStream, TheBusShutdownEventEndsTheStreamWithBye) {
  auto curl = open();
  bus->emit(core::BusEvent::Bye{});
  const auto r = curl.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(events::bye())) << r.out;
  // The producer unsubscribes a little after curl has ended, so the count is polled.
  EXPECT_TRUE(wait_for_subscribers(0));
}

TEST_F(EventStream, AClientThatLeavesEndsItsProducerWithoutBye) {
  // One second, so curl hangs up while the server would still go on sending.
  auto curl = open(1);
  const auto r = curl.get();
  EXPECT_EQ(r.exit_code, 28);  // curl's time-out
  EXPECT_EQ(r.out.find("bye"), std::string::npos);
  // The next keep-alive finds the connection gone; the producer drops its subscription.
  EXPECT_TRUE(wait_for_subscribers(0));
}

}  // namespace
}  // namespace keel::server::api
