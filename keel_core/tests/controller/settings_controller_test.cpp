/*
 * Drives a SettingsController through whole changes against fakes and checks what it called,
 * saved, announced and returned. A change is checked for validity, moves the targets in list
 * order, is saved on the pool thread, becomes the current record and is then announced. When a
 * target or the save fails, the targets reached so far are moved back in reverse order. Rig wires
 * the fakes together, and their shared call log shows the order of both directions. The last tests
 * hold a change open inside a target to look at the current record, a second caller and a
 * cancelled caller.
 */
#include "keel/core/controller/settings_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/testing/fake_settings_target.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/core/testing/run_co.hpp"

namespace asio = boost::asio;

namespace keel::core {
namespace {

using settings::effects::Effects;
using ::testing::ElementsAre;
using testing::FakeSettingsTarget;
using testing::RecordingEventSink;
using testing::TargetCallLog;

// Positions in Rig::targets, so they must follow the order of the names in Rig's constructor.
constexpr std::size_t kServer = 0, kLibrary = 1, kJobs = 2, kAutostart = 3;

/// Keeps what it saved and on which thread; answers with the scripted result.
class FakePersist final : public SettingsPersist {
 public:
  // Records the attempt before answering, so a save that is scripted to fail still shows up in
  // saved. It runs on the pool thread, hence the lock.
  Result<void> save(const Settings& settings) override {
    std::lock_guard lock(mu);
    saved.push_back(settings);
    threads.push_back(std::this_thread::get_id());
    return answer;
  }
  std::mutex mu;
  std::vector<Settings> saved;
  std::vector<std::thread::id> threads;
  Result<void> answer;
};

Settings with_port(std::uint16_t port) {
  Settings s;
  s.network.port = port;
  return s;
}

/// A controller over the four fake targets "server", "library", "jobs", "autostart", a fake
/// persistence sink and a recording event sink, run on `io` with a one-thread blocking pool.
struct Rig {
  Rig() {
    for (const char* name : {"server", "library", "jobs", "autostart"}) {
      targets.push_back(std::make_shared<FakeSettingsTarget>(name, log));
    }
    // The callback reads controller, which is still null at this point. That works because events
    // are sent only by a later apply().
    sink = std::make_shared<RecordingEventSink>([this](const BusEvent&) {
      // What a listener sees when it rereads the settings on the announcement.
      seen_at_emit = controller->current()->network.port;
    });
    controller = std::make_unique<SettingsController>(
        old_s, SettingsController::TargetList(targets.begin(), targets.end()), persist, sink,
        pool.get_executor());
  }
  // Joins the pool before the members are destroyed, so no save is still running when the
  // controller and the fakes go away.
  ~Rig() { pool.join(); }

  Result<Effects> apply(const Settings& s) { return testing::run_co(io, controller->apply(s)); }
  /// "server>" for a move old → new, "server<" for new → old.
  std::vector<std::string> calls() const { return log->directions(old_s, new_s); }
  FakeSettingsTarget& target(std::size_t i) { return *targets[i]; }

  asio::io_context io;
  asio::thread_pool pool{1};
  // The two records must differ, or the log could not tell a move forward from a move back.
  Settings old_s = with_port(47800);
  Settings new_s = with_port(8080);
  std::shared_ptr<TargetCallLog> log = std::make_shared<TargetCallLog>();
  std::vector<std::shared_ptr<FakeSettingsTarget>> targets;
  std::shared_ptr<FakePersist> persist = std::make_shared<FakePersist>();
  std::shared_ptr<RecordingEventSink> sink;
  // Empty until the first event, so comparing it with a port also fails when nothing was
  // announced.
  std::optional<std::uint16_t> seen_at_emit;
  std::unique_ptr<SettingsController> controller;
};

// Nothing of a failed change may remain: no save, no announcement, the old record current.
void expect_unchanged(Rig& rig) {
  EXPECT_TRUE(rig.persist->saved.empty());
  EXPECT_TRUE(rig.sink->events().empty());
  EXPECT_EQ(*rig.controller->current(), rig.old_s);
}

TEST(SettingsController, SuccessAppliesInOrderSavesOnThePoolThenAnnounces) {
  Rig rig;
  auto r = rig.apply(rig.new_s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->port_changed);
  EXPECT_THAT(rig.calls(), ElementsAre("server>", "library>", "jobs>", "autostart>"));
  ASSERT_EQ(rig.persist->saved.size(), 1u);
  EXPECT_EQ(rig.persist->saved[0], rig.new_s);
  EXPECT_NE(rig.persist->threads[0], std::this_thread::get_id());  // not on the runtime thread
  EXPECT_EQ(*rig.controller->current(), rig.new_s);
  EXPECT_EQ(rig.sink->events(), std::vector<BusEvent>{BusEvent::SettingsChanged{}});
  // The listener already read the new port, so the current record is replaced before the event
  // goes out.
  EXPECT_EQ(rig.seen_at_emit, 8080);
}

TEST(SettingsController, TheSameRecordIsAppliedAndSavedWithNoEffects) {
  Rig rig;
  auto r = rig.apply(rig.old_s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->any());
  // Old and new record are equal here, so the moves have no direction to compare and only their
  // number is checked: one per target and no move back.
  EXPECT_EQ(rig.log->calls().size(), 4u);
  EXPECT_EQ(rig.persist->saved.size(), 1u);
  EXPECT_EQ(rig.sink->events().size(), 1u);
}

TEST(SettingsController, InvalidRecordTouchesNothing) {
  Rig rig;
  Settings bad = rig.new_s;
  // One step below the lowest allowed value, with the rest of the record valid. The check comes
  // before the first target, so there is nothing to roll back.
  bad.jobs.max_probe = 0;
  auto r = rig.apply(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid settings: jobs.max_probe: 0 is outside 1..=16");
  EXPECT_TRUE(rig.log->calls().empty());
  expect_unchanged(rig);
}

TEST(SettingsController, AFailingTargetMovesItselfAndEveryEarlierOneBack) {
  struct Case {
    // The failing target is moved back as well, and first. With "jobs" failing, three moves go
    // forward, then jobs, library and server go back; "autostart" is never reached.
    std::size_t failing;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {kServer, {"server>", "server<"}},
      {kJobs, {"server>", "library>", "jobs>", "jobs<", "library<", "server<"}},
      {kAutostart,
       {"server>", "library>", "jobs>", "autostart>", "autostart<", "jobs<", "library<",
        "server<"}},
  };
  for (const Case& c : cases) {
    // A new rig for each case: scripted answers, the call log and the current record would
    // otherwise carry over.
    Rig rig;
    const std::string name(rig.target(c.failing).name());
    SCOPED_TRACE(name);
    rig.target(c.failing).script(tl::unexpected(Error::probe("x")));
    auto r = rig.apply(rig.new_s);
    ASSERT_FALSE(r);
    // Any other error is wrapped as SettingsApply with the target's name.
    EXPECT_EQ(r.error().kind(), ErrorKind::SettingsApply);
    EXPECT_EQ(r.error().target(), name);
    EXPECT_EQ(r.error().text(), name + ": probe output not understood: x");
    EXPECT_EQ(rig.calls(), c.calls);
    expect_unchanged(rig);
  }
}

TEST(SettingsController, ASettingsApplyErrorOfATargetIsKept) {
  Rig rig;
  // The error names "listener", not the target "server" that returns it, so wrapping it again
  // would change its target or its text and fail the comparison.
  const Error inner = Error::settings_apply("listener", "port 8080 is taken");
  rig.target(kServer).script(tl::unexpected(inner));
  auto r = rig.apply(rig.new_s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), inner);
}

TEST(SettingsController, ATargetThatThrowsCountsAsFailed) {
  Rig rig;
  rig.target(kLibrary).script_throw();
  auto r = rig.apply(rig.new_s);
  ASSERT_FALSE(r);
  // The first "library" is the target's name put in front by the wrapping, the second is part of
  // the thrown message.
  EXPECT_EQ(r.error().text(), "library: library threw");
  EXPECT_THAT(rig.calls(), ElementsAre("server>", "library>", "library<", "server<"));
  expect_unchanged(rig);
}

TEST(SettingsController, AFailingSaveMovesEveryTargetBack) {
  Rig rig;
  const Error io_error = Error::io(IoError::from_errno(EACCES));
  rig.persist->answer = tl::unexpected(io_error);
  auto r = rig.apply(rig.new_s);
  ASSERT_FALSE(r);
  // A save error comes back as it is, without a target's name, because no target caused it.
  EXPECT_EQ(r.error(), io_error);
  EXPECT_THAT(rig.calls(), ElementsAre("server>", "library>", "jobs>", "autostart>", "autostart<",
                                       "jobs<", "library<", "server<"));
  // expect_unchanged() does not fit here: FakePersist keeps the refused record too.
  EXPECT_EQ(rig.persist->saved.size(), 1u);  // tried once
  EXPECT_TRUE(rig.sink->events().empty());
  EXPECT_EQ(*rig.controller->current(), rig.old_s);
}

TEST(SettingsController, AFailedRollbackStepIsLoggedAndTheRestStillRun) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto previous = spdlog::default_logger();
  // The default logger is global to the process, so the old one is kept to be put back.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", ring));

  Rig rig;
  // Scripted answers are used up one per call. For "library" the move forward succeeds and the
  // move back fails; the one answer for "jobs" fails its move forward and starts the rollback.
  rig.target(kLibrary).script({});
  rig.target(kLibrary).script(tl::unexpected(Error::state("stuck")));
  rig.target(kJobs).script(tl::unexpected(Error::state("boom")));
  auto r = rig.apply(rig.new_s);
  // Restored before the first ASSERT, which would leave the function and keep the test logger
  // installed for later tests.
  spdlog::set_default_logger(previous);

  ASSERT_FALSE(r);
  // The caller gets the error that stopped the change; the rollback's own failure goes only to the
  // log.
  EXPECT_EQ(r.error().text(), "jobs: state file: boom");
  EXPECT_THAT(rig.calls(),
              ElementsAre("server>", "library>", "jobs>", "jobs<", "library<", "server<"));
  const auto lines = ring->last_raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(std::string(lines[0].payload.begin(), lines[0].payload.end()),
            "could not roll a settings change back subsystem=library error=state file: stuck");
}

TEST(SettingsController, CurrentStaysOldWhileATargetIsBusy) {
  Rig rig;
  std::optional<std::uint16_t> during;
  // By the time "jobs" runs, "server" and "library" have already moved, yet readers must still see
  // the old port.
  rig.target(kJobs).set_hook([&](const Settings&, const Settings&) -> asio::awaitable<void> {
    during = rig.controller->current()->network.port;
    co_return;
  });
  ASSERT_TRUE(rig.apply(rig.new_s));
  EXPECT_EQ(during, 47800);
}

TEST(SettingsController, ChangesWaitForEachOther) {
  Rig rig;
  // Holds the first change inside "server" until true is sent. The second change finds the gate
  // open and passes without waiting.
  WatchSender<bool> gate(false);
  rig.target(kServer).set_hook(
      [&, rx = gate.subscribe()](const Settings&,
                                 const Settings&) mutable -> asio::awaitable<void> {
        if (!rx.get()) co_await rx.changed();
      });
  const Settings third = with_port(9000);
  std::vector<std::uint16_t> done;
  // s is captured by value because the coroutines first run in poll(), after the loop variable is
  // gone. The records it points to live until the end of the test.
  for (const Settings* s : std::vector<const Settings*>{&rig.new_s, &third}) {
    asio::co_spawn(
        rig.io,
        [&, s]() -> asio::awaitable<void> {
          auto r = co_await rig.controller->apply(*s);
          EXPECT_TRUE(r);
          done.push_back(s->network.port);
        },
        asio::detached);
  }
  // poll() runs what is ready and returns. run() would wait for the gate, which is opened only
  // afterwards.
  rig.io.poll();
  EXPECT_EQ(rig.log->calls().size(), 1u);  // the first change holds the lock in "server"
  gate.send(true);
  rig.io.run();
  EXPECT_EQ(done, (std::vector<std::uint16_t>{8080, 9000}));
  const auto calls = rig.log->calls();
  ASSERT_EQ(calls.size(), 8u);
  // Calls 0 to 3 go to 8080, calls 4 to 7 from 8080 to 9000. The second change thus starts from
  // the first one's result, not from the record that was current when it was spawned.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].to, rig.new_s);
    EXPECT_EQ(calls[i + 4].from, rig.new_s);
    EXPECT_EQ(calls[i + 4].to, third);
  }
  EXPECT_EQ(*rig.controller->current(), third);
}

TEST(SettingsController, ACancelledCallerDoesNotStopAChangeHalfWay) {
  Rig rig;
  WatchSender<bool> gate(false);
  rig.target(kLibrary).set_hook(
      [&, rx = gate.subscribe()](const Settings&,
                                 const Settings&) mutable -> asio::awaitable<void> {
        if (!rx.get()) co_await rx.changed();
      });
  asio::cancellation_signal cancel;
  asio::co_spawn(rig.io, rig.controller->apply(rig.new_s),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Brings the change as far as the gate in "library" first, so that the cancellation arrives with
  // one target already moved.
  rig.io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  gate.send(true);
  rig.io.run();
  // Four calls are the four moves forward; a rollback would have added more.
  EXPECT_EQ(rig.log->calls().size(), 4u);
  EXPECT_EQ(*rig.controller->current(), rig.new_s);
}

}  // namespace
}  // namespace keel::core
