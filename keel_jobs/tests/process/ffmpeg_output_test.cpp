/*
 * Checks the parts around an ffmpeg run without starting ffmpeg: how the command is built, how
 * progress lines are read, how much output is kept and how the runner is swapped. The first three
 * feed values in and compare the results. The swap test holds a run open on a second thread, so
 * that the replacement surely happens while that run is in flight.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "keel/jobs/process/collect_output.hpp"
#include "keel/jobs/process/command.hpp"
#include "keel/jobs/process/ffmpeg_runner.hpp"
#include "keel/jobs/process/progress_line.hpp"

namespace keel::jobs {
namespace {

using Kind = ProgressLine::Kind;

TEST(ToolCommand, NiceOnlyForLowPriority) {
  const auto plain = process::command("/opt/ff/ffmpeg", false);
  EXPECT_EQ(plain.program, "/opt/ff/ffmpeg");
  EXPECT_TRUE(plain.args.empty());
  EXPECT_FALSE(plain.stdin_bytes);
  // With low priority the tool moves into the arguments of nice, which becomes the program.
  const auto low = process::command("/opt/ff/ffmpeg", true);
  EXPECT_EQ(low.program, "nice");
  EXPECT_EQ(low.args, (std::vector<std::string>{"-n", "10", "/opt/ff/ffmpeg"}));
  EXPECT_FALSE(low.stdin_bytes);
}

TEST(ParseProgressLine, Keys) {
  struct Case {
    std::string line;
    ProgressLine parsed;
  };
  // The keys ending in ms and us give the same unscaled number. Blanks around the line and the
  // value are dropped, but a blank before the equals sign makes the key unknown. Fractions, an
  // empty value and a number too large for 64 bits give the default result, as unknown keys do.
  const Case cases[] = {
      {"out_time_ms=1500000", {Kind::OutTime, 1'500'000}},
      {"out_time_us=1500000", {Kind::OutTime, 1'500'000}},
      {"  out_time_us= +42 \r", {Kind::OutTime, 42}},
      {"out_time_us=-7", {Kind::OutTime, -7}},
      {"out_time_us =5", {}},
      {"out_time=00:00:01.500000", {}},
      {"out_time_us=1.5", {}},
      {"out_time_us=99999999999999999999", {}},
      {"out_time_us=", {}},
      {"progress=end   ", {Kind::End, 0}},
      {"progress=continue", {}},
      {"frame=12", {}},
      {"no equals sign", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.parsed) << c.line;
}

TEST(CollectOutput, KeepsABoundedPrefixAndTheLastTwentyLines) {
  CollectOutput some(576);
  // The first chunk alone passes the limit: 576 of its 600 bytes are kept, and the second chunk
  // adds nothing.
  some.on_stdout(std::string(600, 'a'));
  some.on_stdout(std::string(400, 'b'));
  EXPECT_EQ(some.stdout_bytes(), std::string(576, 'a'));
  EXPECT_TRUE(some.truncated());

  CollectOutput exact(10);
  // Filling the limit exactly loses nothing, so it does not count as truncated.
  exact.on_stdout("0123456789");
  exact.on_stdout("");
  EXPECT_FALSE(exact.truncated());

  CollectOutput none(0);
  none.on_stdout("");
  EXPECT_FALSE(none.truncated());
  none.on_stdout("x");
  EXPECT_TRUE(none.truncated());
  EXPECT_TRUE(none.stdout_bytes().empty());

  // Of 25 lines the last 20 stay, 6 to 25, even though the limit for standard output is 0.
  for (int i = 1; i <= 25; ++i) none.on_stderr_line("line " + std::to_string(i));
  ASSERT_EQ(none.stderr_tail().size(), 20u);
  EXPECT_EQ(none.stderr_tail().front(), "line 6");
  EXPECT_EQ(none.stderr_tail().back(), "line 25");
  EXPECT_EQ(none.stderr_text().substr(0, 14), "line 6\nline 7\n");
}

// Blocks its run until released; the runs' answers tell the runners apart.
class HeldRunner final : public FfmpegRunner {
 public:
  explicit HeldRunner(int code) : code_(code) {}
  error::Result<FfmpegExit> run(const FfmpegRequest&, FfmpegObserver&,
                                std::stop_token) const override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    // The predicate also covers an open() that came before the run, so a runner opened early does
    // not block.
    cv_.wait(lock, [&] { return open_; });
    return FfmpegExit{false, code_};
  }
  void wait_entered() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Both waits share one condition variable, so each change wakes every waiter and the
    // predicates sort them out.
    cv_.notify_all();
  }

 private:
  int code_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  bool open_ = false;
};

TEST(SwitchFfmpeg, ARunInFlightKeepsItsRunnerTheNextUsesTheNewOne) {
  auto old_runner = std::make_shared<HeldRunner>(1);
  auto new_runner = std::make_shared<HeldRunner>(2);
  new_runner->open();
  SwitchFfmpeg runner(old_runner);
  CollectOutput out(0);
  std::optional<error::Result<FfmpegExit>> in_flight;
  std::thread t([&] { in_flight = runner.run({}, out, {}); });
  // Without this wait the swap could come first, and the thread's run would then go to the new
  // runner.
  old_runner->wait_entered();
  runner.replace(new_runner);  // would deadlock if the run held the lock
  auto next = runner.run({}, out, {});
  old_runner->open();
  t.join();
  // The optional shows that the thread stored an answer, the inner check that the answer is not an
  // error. Reading it is sound because the thread has been joined.
  ASSERT_TRUE(in_flight && *in_flight);
  EXPECT_EQ((*in_flight)->code, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->code, 2);
}

}  // namespace
}  // namespace keel::jobs
