/*
 * Checks the publisher that gathers facts from the connection registry, the library, the runtime
 * state and the listeners into one server status. Changing a source does not wake readers; a
 * publication reads the sources afresh and wakes readers only if the result differs. Listener
 * results and the stop calls drive the state, and each change of state is also sent as an event.
 */
#include "keel/server/status_publisher.hpp"

#include <gtest/gtest.h>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "support/fake_library_model.hpp"
#include "support/items.hpp"

namespace keel::server {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Kind = ServerState::Kind;

// The order of the members matters, since they are initialised in that order: the publisher comes
// last because it is built from the ones above it. The library and the registry write to
// hub_events, so events holds only what the publisher itself sends.
struct Fixture {
  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>(1'700'000'000'000);
  std::shared_ptr<core::testing::RecordingEventSink> events =
      std::make_shared<core::testing::RecordingEventSink>();
  std::shared_ptr<core::testing::RecordingEventSink> hub_events =
      std::make_shared<core::testing::RecordingEventSink>();
  testing::FakeLibrary library{clock, hub_events};
  std::shared_ptr<transport::ConnectionRegistry> registry =
      transport::ConnectionRegistry::with_events(clock, hub_events);
  core::WatchSender<LibraryRuntimeState> runtime{LibraryRuntimeState{}};
  std::shared_ptr<StatusPublisher> publisher = StatusPublisher::make(
      {registry, HubPort::make(library.hub), runtime.subscribe(), events, clock});

  // Picks the state changes out of the recorded events, in the order they were sent.
  std::vector<ServerState> states() const {
    std::vector<ServerState> out;
    for (const auto& e : events->events()) {
      if (auto* s = e.get_if<core::BusEvent::ServerStateChanged>()) out.push_back(s->state);
    }
    return out;
  }
};

const tcp::endpoint kAddr(make_address("127.0.0.1"), 47800);

TEST(StatusPublisher, StartsStartingAndWakesReadersOnlyForChanges) {
  Fixture f;
  const auto s = f.publisher->current();
  EXPECT_EQ(s.state.kind, Kind::Starting);
  EXPECT_FALSE(s.address);
  EXPECT_FALSE(s.running_since);
  EXPECT_FALSE(s.advertising);
  auto rx = f.publisher->subscribe();
  // Nothing differs from the starting status, so publish() returns false and the reader is not
  // woken.
  EXPECT_FALSE(f.publisher->publish());
  EXPECT_FALSE(f.publisher->publish());
  EXPECT_FALSE(rx.has_changed());

  // Fresh facts are read at each publication.
  f.runtime.send({{{"/m/a", "not mounted"}}, "disk full"});
  f.registry->totals().connections = 3;
  f.registry->totals().refused = 1;
  f.library.control->items = {testing::make_item(), testing::make_item()};
  // The second item is both a short clip and in processing, so the summary counts it three times
  // over: titles 2, short clips 1, processing 1.
  f.library.control->items[1].short_clip = true;
  f.library.control->items[1].state = core::dto::ItemState::Processing;
  // The fake's new items reach the hub's snapshot through this apply; the publisher reads the
  // snapshot, not the item list.
  ASSERT_TRUE(f.library.hub->apply(core::library::RetryFailed{}));
  EXPECT_TRUE(f.publisher->publish());
  EXPECT_TRUE(rx.has_changed());
  const auto t = rx.get_and_update();
  ASSERT_EQ(t.folders.size(), 1U);
  EXPECT_EQ(t.folders[0].problem, "not mounted");
  EXPECT_EQ(t.library_save_error, "disk full");
  EXPECT_EQ(t.connections, 3U);
  EXPECT_EQ(t.refused, 1U);
  EXPECT_EQ(t.library_summary.titles, 2U);
  EXPECT_EQ(t.library_summary.short_clips, 1U);
  EXPECT_EQ(t.library_summary.processing, 1U);
  EXPECT_FALSE(f.publisher->publish());
}

TEST(StatusPublisher, FailedBindThenRunningSetsRunningSinceOnce) {
  Fixture f;
  const std::string busy =
      "Could not listen on TCP port 47800: that port is already in use by another program";
  // No address means nothing is listening, so the state becomes Failed with the last argument as
  // its reason. The problem list is kept beside it.
  f.publisher->publish_listeners(std::nullopt, {busy}, false, busy);
  auto s = f.publisher->current();
  EXPECT_EQ(s.state, ServerState::failed(busy));
  EXPECT_FALSE(s.address);
  EXPECT_FALSE(s.running_since);
  EXPECT_EQ(s.listener_problems, std::vector<std::string>{busy});

  f.clock->advance_ms(5000);
  f.publisher->publish_listeners(kAddr, {}, true, "");
  s = f.publisher->current();
  EXPECT_EQ(s.state.kind, Kind::Running);
  EXPECT_EQ(s.address, kAddr);
  // The start time is the clock at the first successful listen: 1'700'000'000'000 + 5000.
  EXPECT_EQ(s.running_since, 1'700'000'005'000U);

  f.clock->advance_ms(1000);
  f.publisher->set_stopping();
  f.publisher->set_stopped();
  f.publisher->publish_listeners(kAddr, {}, true, "");
  // The clock has moved on by 1000 ms, and the server was stopped and listened again, yet the
  // first start time is kept.
  EXPECT_EQ(f.publisher->current().running_since, 1'700'000'005'000U);
}

// Five calls give three events, as the repeated Running and Stopped add none. The initial Starting
// is not announced either.
TEST(StatusPublisher, StateChangesAreAnnouncedOnce) {
  Fixture f;
  f.publisher->publish_listeners(kAddr, {}, false, "");
  f.publisher->publish_listeners(kAddr, {}, false, "");
  f.publisher->set_stopping();
  f.publisher->set_stopped();
  f.publisher->set_stopped();
  const auto states = f.states();
  ASSERT_EQ(states.size(), 3U);
  EXPECT_EQ(states[0].kind, Kind::Running);
  EXPECT_EQ(states[1].kind, Kind::Stopping);
  EXPECT_EQ(states[2].kind, Kind::Stopped);
  const auto s = f.publisher->current();
  // Stopping also clears the address that the listeners had published.
  EXPECT_FALSE(s.address);
  EXPECT_FALSE(s.advertising);
  EXPECT_TRUE(s.listener_problems.empty());
}

// A problem in the list does not by itself mean failure: with an address the server is Running,
// and the note is passed on for the user to read.
TEST(StatusPublisher, MdnsNoteWhileRunning) {
  Fixture f;
  const std::string note =
      "Bonjour discovery failed (mDNS error: Daemon not running); type the PC's address on the "
      "headset instead";
  f.publisher->publish_listeners(kAddr, {note}, false, "");
  const auto s = f.publisher->current();
  EXPECT_EQ(s.state.kind, Kind::Running);
  EXPECT_FALSE(s.advertising);
  EXPECT_EQ(s.listener_problems, std::vector<std::string>{note});
}

TEST(StatusPublisher, AFailureWithoutReasonGetsAFallbackText) {
  Fixture f;
  // With neither an address nor a reason the state is still Failed, and the text must not be left
  // empty.
  f.publisher->publish_listeners(std::nullopt, {}, false, "");
  const auto s = f.publisher->current();
  EXPECT_EQ(s.state.kind, Kind::Failed);
  EXPECT_EQ(s.state.failure, "The server is not listening on any port");
}

}  // namespace
}  // namespace keel::server
