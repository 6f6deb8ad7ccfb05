/*
 * Tests the decision when a waiting update may be installed, driven by a manual clock and a fake
 * engine. Each tick hands in a snapshot; the updater works out whether the server is busy, tracks
 * how long it has been quiet, and returns true when the caller should install. A click on restart
 * takes a second path, which asks once when something is playing. The last tests cover an engine
 * that can never update and the checks that explain why. Ticks carry state forward, so the order
 * of calls and clock steps matters within a test.
 */
#include "keel/gui/updates/updates.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "fake_engine.hpp"

namespace keel::gui::updates {
namespace {

using core::testing::ManualClock;

constexpr std::int64_t kMinute = 60'000;

class UpdatesTest : public ::testing::Test {
 protected:
  // The engine keeps references to `state_` and `calls_`, so both must stay declared above
  // `updates_`: members are built in order and destroyed in reverse. The final `true` turns
  // automatic installs on.
  UpdatesTest() : updates_(std::make_unique<FakeEngine>(state_, calls_), clock_, true) {}

  // A quiet snapshot at the clock's time with the given sent-byte total.
  TickInput quiet(std::uint64_t bytes = 0) const {
    // The list of screens is left empty, so with steady sent bytes nothing in it counts as busy.
    TickInput in;
    in.now_ms = clock_.now_ms();
    in.bytes_sent = bytes;
    return in;
  }
  TickInput playing() const {
    auto in = quiet();
    in.screens.push_back({"Living room TV", quiet::PlayState::Playing, clock_.now_ms()});
    return in;
  }

  ManualClock clock_;
  // Tests assign to this to change what the engine reports, and the updater sees it on its next
  // call.
  UpdateState state_ = UpdateState::ready("1.2.3");
  FakeEngine::Calls calls_;
  Updates updates_;
};

// The limit is 2'097'152 bytes a minute, and a rate exactly on it does not count as sending. It
// scales with time, so two minutes need more than 4'194'304 bytes. Zero or negative elapsed time
// is taken as 1 ms, which avoids a division by zero, and the largest byte count must not wrap
// around when scaled.
TEST(SendingBetween, TwoMebibytesAMinuteIsTheEdge) {
  struct Case {
    std::uint64_t before, after;
    std::int64_t elapsed;
    bool sending;
  } cases[] = {
      {0, 2'097'152, kMinute, false},
      {0, 2'097'153, kMinute, true},
      {1000, 1000 + 2'097'152 * 2 + 1, 2 * kMinute, true},
      {5000, 4000, kMinute, false},  // the count went backwards (server restarted)
      {0, 35, 0, true},              // below 1 ms counts as 1 ms: 35 B/ms > 34.95 B/ms
      {0, 34, -5, false},
      {0, std::numeric_limits<std::uint64_t>::max(), kMinute, true},  // no overflow
      {0, 1, std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sending_between(c.before, c.after, c.elapsed), c.sending)
        << c.before << " -> " << c.after << " in " << c.elapsed;
  }
}

TEST_F(UpdatesTest, InstallsAfterTenQuietMinutesOnly) {
  core::testing::CapturedLog log;
  EXPECT_FALSE(updates_.tick(quiet()));
  EXPECT_EQ(updates_.quiet_for_ms(), 0);
  EXPECT_TRUE(updates_.ready_flag()->load());
  // The first quiet tick starts the period at 0. At 599'999 ms the answer is still no, and one
  // more millisecond reaches the 600'000 needed.
  clock_.advance_ms(kQuietBeforeInstallMs - 1);
  EXPECT_FALSE(updates_.tick(quiet()));
  EXPECT_EQ(updates_.quiet_for_ms(), kQuietBeforeInstallMs - 1);
  clock_.advance_ms(1);
  EXPECT_TRUE(updates_.tick(quiet()));
  EXPECT_NE(log.text().find("info nothing has played for a while: installing the update "
                            "quiet_ms=600000"),
            std::string::npos)
      << log.text();
}

TEST_F(UpdatesTest, ABusyTickRestartsTheQuietPeriod) {
  EXPECT_FALSE(updates_.tick(quiet()));
  clock_.advance_ms(9 * kMinute);
  EXPECT_FALSE(updates_.tick(playing()));
  EXPECT_EQ(updates_.busy_reason(), "Living room TV is playing");
  EXPECT_EQ(updates_.quiet_for_ms(), std::nullopt);
  clock_.advance_ms(2 * kMinute);
  EXPECT_FALSE(updates_.tick(quiet()));  // quiet again from here
  EXPECT_EQ(updates_.busy_reason(), std::nullopt);
  // The period runs from the quiet tick at minute 11, not from the busy one at minute 9, so the
  // install comes at minute 21.
  clock_.advance_ms(kQuietBeforeInstallMs - 1);
  EXPECT_FALSE(updates_.tick(quiet()));
  clock_.advance_ms(1);
  EXPECT_TRUE(updates_.tick(quiet()));
}

TEST_F(UpdatesTest, SendingVideoIsBusyFromTheSecondSampleOn) {
  EXPECT_FALSE(updates_.tick(quiet(1'000'000'000)));  // first tick: no rate yet
  EXPECT_EQ(updates_.busy_reason(), std::nullopt);
  clock_.advance_ms(kMinute);
  // Each sample is compared with the one before. This difference is exactly 2'097'152 in one
  // minute, which is on the limit and so not busy; the next is one byte more and is.
  updates_.tick(quiet(1'000'000'000 + 2'097'152));
  EXPECT_EQ(updates_.busy_reason(), std::nullopt);
  clock_.advance_ms(kMinute);
  updates_.tick(quiet(1'000'000'000 + 2 * 2'097'152 + 1));
  EXPECT_EQ(updates_.busy_reason(), "video is being sent");
  clock_.advance_ms(kMinute);
  updates_.tick(quiet(10));  // server restarted: count went backwards
  EXPECT_EQ(updates_.busy_reason(), std::nullopt);
}

TEST_F(UpdatesTest, TimeComesFromTheClockWhenTheSnapshotHasNone) {
  auto in = quiet();
  // A time of 0 means the snapshot has none. The same snapshot is passed twice, so the ten minutes
  // can come from the clock alone.
  in.now_ms = 0;
  updates_.tick(in);
  clock_.advance_ms(kQuietBeforeInstallMs);
  EXPECT_TRUE(updates_.tick(in));
}

TEST_F(UpdatesTest, AutomaticOffNeverInstallsByItself) {
  updates_.set_automatic(false);
  updates_.set_automatic(false);
  EXPECT_EQ(calls_.automatic, std::vector<bool>{false});  // forwarded on change only
  updates_.tick(quiet());
  clock_.advance_ms(3 * kQuietBeforeInstallMs);
  EXPECT_FALSE(updates_.tick(quiet()));
  // Quiet time is still counted, here up to 30 minutes, though it leads to no install.
  EXPECT_EQ(updates_.quiet_for_ms(), 3 * kQuietBeforeInstallMs);
}

TEST_F(UpdatesTest, AWallClockSetBackStartsTheQuietPeriodAgain) {
  updates_.tick(quiet());
  clock_.advance_ms(5 * kMinute);
  // The clock now stands 55 minutes before the start of the quiet period. Keeping that start would
  // give a negative length, so the period begins again at 0.
  clock_.set_now_ms(clock_.now_ms() - 60 * kMinute);
  EXPECT_FALSE(updates_.tick(quiet()));
  EXPECT_EQ(updates_.quiet_for_ms(), 0);
  clock_.advance_ms(kQuietBeforeInstallMs);
  EXPECT_TRUE(updates_.tick(quiet()));
}

TEST_F(UpdatesTest, RestartWhileBusyAsksOnceThenInstalls) {
  EXPECT_FALSE(updates_.restart_clicked(playing()));
  EXPECT_TRUE(updates_.asked());
  EXPECT_EQ(updates_.busy_reason(), "Living room TV is playing");
  // The same busy snapshot now gives true, because the earlier click has already asked.
  EXPECT_TRUE(updates_.restart_clicked(playing()));

  // A tick that sees another state forgets the click.
  state_ = UpdateState::idle(true);
  EXPECT_FALSE(updates_.tick(playing()));
  EXPECT_FALSE(updates_.asked());
  EXPECT_FALSE(updates_.ready_flag()->load());
  state_ = UpdateState::ready("1.2.4");
  // The earlier question was forgotten, so the new version asks again before it installs.
  EXPECT_FALSE(updates_.restart_clicked(playing()));
}

TEST_F(UpdatesTest, RestartByState) {
  // `installs_now` is the value returned to the caller, while `engine_installs` counts the calls
  // made to the engine. No state in the table leads to both.
  struct Case {
    UpdateState state;
    bool installs_now;
    int engine_installs;
  } cases[] = {
      {UpdateState::ready("1.2.3"), true, 0},
      {UpdateState::available("1.2.3"), false, 1},  // the engine's own download-and-install
      {UpdateState::downloading("1.2.3"), false, 0},
      {UpdateState::idle(false), false, 0},
      {UpdateState::checking(), false, 0},
      {UpdateState::installing("1.2.3"), false, 0},
      {UpdateState::failed("no network"), false, 0},
      {UpdateState::unavailable("developer build"), false, 0},
  };
  for (const auto& c : cases) {
    // The same updater serves all cases, so the state is replaced and the counts are cleared
    // before each click.
    state_ = c.state;
    calls_ = {};
    EXPECT_EQ(updates_.restart_clicked(quiet()), c.installs_now) << static_cast<int>(c.state.phase);
    EXPECT_EQ(calls_.install, c.engine_installs) << static_cast<int>(c.state.phase);
    EXPECT_FALSE(updates_.asked());
  }
}

TEST_F(UpdatesTest, WantsALookOnlyWhileReadyAndDue) {
  const std::chrono::milliseconds interval{kMinute};
  EXPECT_TRUE(updates_.wants_look(interval));  // no look yet
  updates_.tick(quiet());
  EXPECT_FALSE(updates_.wants_look(interval));
  clock_.advance_ms(kMinute - 1);
  EXPECT_FALSE(updates_.wants_look(interval));
  // The interval is inclusive: 59'999 ms after the last tick is too early and 60'000 ms is due.
  clock_.advance_ms(1);
  EXPECT_TRUE(updates_.wants_look(interval));
  // The look is due, but the state is read afresh without a tick, so a download stops it at once.
  state_ = UpdateState::downloading("1.2.3");
  EXPECT_FALSE(updates_.wants_look(interval));
}

TEST(NoEngine, StaysUnavailableWithItsReason) {
  NoEngine engine("no updater here");
  bool hook_ran = false;
  engine.before_restart([&] { hook_ran = true; });
  engine.check_now();
  engine.set_automatic(true);
  engine.install_now();
  EXPECT_EQ(engine.state(), UpdateState::unavailable("no updater here"));
  EXPECT_FALSE(hook_ran);

  ManualClock clock;
  Updates updates(std::make_unique<NoEngine>("no updater here"), clock, true);
  TickInput in;
  // The last tick comes 20 minutes after the first, past the quiet time needed, and still nothing
  // may install.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(updates.tick(in));
    clock.advance_ms(kQuietBeforeInstallMs);
  }
  EXPECT_FALSE(updates.restart_clicked(in));
  // With an interval of 0 the time can't be what holds the look back, so the answer comes from the
  // state.
  EXPECT_FALSE(updates.wants_look(std::chrono::milliseconds{0}));
}

TEST(UnavailableReason, FirstFailingCheckGivesTheReason) {
  // Builds facts in which the main thread check passes, so each case varies the path. The error
  // text is set every time but matters just when there is no path.
  const auto with = [](std::optional<std::filesystem::path> exe, bool framework = false) {
    InstallFacts f;
    f.on_main_thread = true;
    f.executable = std::move(exe);
    f.executable_error = "No such file or directory";
    // Answers true for a single path, and for that one only when `framework` is set.
    f.file_exists = [framework](const std::filesystem::path& p) {
      return framework && p == "/Applications/Vorelan Server.app/Contents/Frameworks/"
                               "Updater.framework/Updater";
    };
    return f;
  };
  const std::string developer =
      "This copy isn't an installed app (a developer build), so it doesn't update itself.";
  const std::string without =
      "This copy was built without the updater: download the newest version from " +
      std::string(kDownloadPage) + ".";
  auto off_main = with("/usr/bin/vorelan-server");
  // This path would also fail as a developer build, so the answer shows that the thread is checked
  // first.
  off_main.on_main_thread = false;
  EXPECT_EQ(unavailable_reason(off_main), "The updater must start on the main thread.");
  EXPECT_EQ(unavailable_reason(with(std::nullopt)),
            "Can't find this app: No such file or directory");
  // The three developer cases each break the bundle layout in one way: a path outside any bundle,
  // a folder other than MacOS, and a bundle name without ".app".
  EXPECT_EQ(unavailable_reason(with("/work/build/keel_gui/vorelan-server")), developer);
  EXPECT_EQ(unavailable_reason(with("/Applications/Vorelan Server.app/Contents/Bin/x")), developer);
  EXPECT_EQ(unavailable_reason(with("/Applications/Vorelan Server/Contents/MacOS/x")), developer);
  // The layout is right here, so the check moves on to the missing updater.
  EXPECT_EQ(unavailable_reason(with("/Applications/Vorelan Server.app/Contents/MacOS/x")), without);
  // Even with the library in place this build has no updater to load.
  EXPECT_EQ(unavailable_reason(with("/Applications/Vorelan Server.app/Contents/MacOS/x", true)),
            without);
}

TEST(PlatformEngine, ThisBuildIsADeveloperBuild) {
  const auto engine = platform_engine([] {}, true);
  EXPECT_EQ(engine->state(),
            UpdateState::unavailable("This copy isn't an installed app (a developer build), so "
                                     "it doesn't update itself."));
}

}  // namespace
}  // namespace keel::gui::updates
