#include "keel/jobs/probe/probe_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "keel/jobs/probe/frame_args.hpp"
#include "keel/jobs/probe/switch_ffprobe.hpp"
#include "keel/jobs/probe/system_ffprobe.hpp"

namespace keel::jobs {
namespace {

using namespace std::chrono_literals;
using core::Error;
using core::Result;
using Kind = ProbeJobFailure::Kind;

class FixedRunner final : public LimitedFfprobeRunner {
 public:
  explicit FixedRunner(Result<std::string> answer) : answer_(std::move(answer)) {}
  error::Result<std::string> run_limited(const std::filesystem::path&, std::stop_token,
                                         std::optional<std::chrono::nanoseconds>) const override {
    ++runs;
    // The stored answer has the core error type, so it is wrapped into the wider error type that
    // runners return.
    if (!answer_) return tl::unexpected(error::Error::core(answer_.error()));
    return *answer_;
  }
  // Mutable because run_limited is const. A count of 0 is how a test shows that the runner was not
  // called at all.
  mutable std::atomic<int> runs{0};

 private:
  Result<std::string> answer_;
};

// Blocks until released, stopped or out of time, as a tool run would; reports which.
class GateRunner final : public LimitedFfprobeRunner {
 public:
  explicit GateRunner(std::string answer) : answer_(std::move(answer)) {}
  error::Result<std::string> run_limited(
      const std::filesystem::path&, std::stop_token stop,
      std::optional<std::chrono::nanoseconds> limit) const override {
    std::unique_lock lock(mutex_);
    // Counted under the lock before waiting. A thread in wait_entered can only go on once the wait
    // below has released the lock, so by then this run is truly waiting.
    ++entered_;
    cv_.notify_all();
    const auto open = [&] { return open_; };
    // These waits return the value of the condition, so false means a stop or the end of the time
    // limit. Without a limit only opening or a stop ends the wait.
    const bool opened = limit ? cv_.wait_for(lock, stop, *limit, open) : cv_.wait(lock, stop, open);
    if (opened) return answer_;
    // The stop is checked first, so it wins if the time is up as well. It also guards the next
    // line: with no limit only a stop can lead here, so an empty limit is not read.
    if (stop.stop_requested()) return tl::unexpected(error::Error::cancelled());
    return tl::unexpected(error::Error::timed_out_after(*limit));
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits without a time limit, so a test that expects more runs than it starts would hang here.
  void wait_entered(int n) const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }

 private:
  std::string answer_;
  mutable std::mutex mutex_;
  // The _any variant is needed because std::condition_variable has no waits that take a stop
  // token.
  mutable std::condition_variable_any cv_;
  mutable int entered_ = 0;
  bool open_ = false;
};

// About the smallest report that is accepted: a format and no streams. An empty object is refused
// in the outcomes test.
const std::string kReport = R"({"format":{"format_name":"matroska,webm"}})";

TEST(ProbeJob, TimeLimitText) {
  EXPECT_EQ(kProbeTimeLimit, 60s);
  EXPECT_EQ(probe_time_limit_reason(kProbeTimeLimit),
            "reading the file took longer than 60 s (is its drive reachable?)");
  // A part of a second counts as a whole one: 60.2 s is reported as 61 s.
  EXPECT_EQ(probe_time_limit_reason(60200ms),
            "reading the file took longer than 61 s (is its drive reachable?)");
  EXPECT_EQ(kProbeFallbackReason, "ffprobe could not read this file");
}

TEST(ProbeJob, Outcomes) {
  struct Case {
    Result<std::string> answer;
    std::optional<Kind> failure;
    std::string reason;
  };
  const Case cases[] = {
      {kReport, std::nullopt, ""},
      {tl::unexpected(Error::probe("ffprobe could not be started")), Kind::Failed,
       "ffprobe could not be started"},
      {std::string("{}"), Kind::Failed,
       "JSON without \"streams\" or \"format\" is not ffprobe output"},
      {std::string("not json"), Kind::Failed, "ffprobe output is not JSON: "},
      {tl::unexpected(Error::state("odd")), Kind::Failed, "state file: odd"},
  };
  for (const auto& c : cases) {
    FixedRunner runner(c.answer);
    auto r = probe_ordinary_file(runner, "/media/film.mkv", {});
    if (!c.failure) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->format_name, "matroska,webm");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.failure);
    // Only the start is compared, because the JSON parser adds its own words after "not JSON: ".
    // For the successful case the reason is not looked at.
    EXPECT_EQ(r.error().reason.substr(0, c.reason.size()), c.reason);
  }
}

TEST(ProbeJob, StopBeforeOrDuringTheRunCancels) {
  std::stop_source before;
  before.request_stop();
  FixedRunner fixed(kReport);
  auto r = probe_ordinary_file(fixed, "/media/film.mkv", before.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  // A stop that is already set ends the job before the runner is called.
  EXPECT_EQ(fixed.runs, 0);

  GateRunner gate(kReport);
  std::stop_source during;
  std::thread stopper([&] {
    // The stop has to arrive while the runner is waiting; without this line the test might only
    // repeat the case above.
    gate.wait_entered(1);
    during.request_stop();
  });
  auto d = probe_ordinary_file(gate, "/media/film.mkv", during.get_token());
  stopper.join();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, Kind::Cancelled);
}

TEST(ProbeJob, AHangingRunnerIsAbandonedAtTheLimit) {
  GateRunner gate(kReport);
  // The gate is never opened and the token can never be stopped, so the 50 ms limit is the only
  // way out. It is reported as 1 s by the same rounding up.
  auto r = probe_ordinary_file(gate, "/media/film.mkv", {}, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TimedOut);
  EXPECT_EQ(r.error().reason, "reading the file took longer than 1 s (is its drive reachable?)");
}

TEST(SwitchFfprobe, ARunKeepsItsRunnerAndTheLockIsNotHeldAcrossIt) {
  auto first = std::make_shared<GateRunner>(R"({"format":{"format_name":"first"}})");
  auto second =
      std::make_shared<FixedRunner>(std::string(R"({"format":{"format_name":"second"}})"));
  SwitchFfprobe runner(first);

  // Written by the thread and read only after join(), so it needs no lock of its own.
  std::optional<Result<std::string>> in_flight;
  std::thread t([&] { in_flight = runner.run("/media/a.mkv", {}); });
  first->wait_entered(1);
  runner.replace(second);  // would deadlock if the run held the lock
  EXPECT_EQ(runner.current(), second);
  // This run gets the second runner and finishes while the first is still held, so the two do not
  // wait for each other.
  auto next = runner.run("/media/b.mkv", {});
  first->open();
  t.join();

  ASSERT_TRUE(in_flight && *in_flight);
  EXPECT_NE(in_flight->value().find("first"), std::string::npos);
  ASSERT_TRUE(next);
  EXPECT_NE(next->find("second"), std::string::npos);
}

TEST(FfprobeFailureMessage, FirstLineThatIsNotBlank) {
  struct Case {
    std::string stderr_bytes;
    std::string message;
  };
  // A line holding just an em space counts as blank, and the chosen line is trimmed. A carriage
  // return inside a line does not end it, and each byte that is not valid UTF-8 becomes one
  // replacement character.
  const Case cases[] = {
      {"", "ffprobe failed without a message"},
      {" \n\r\n\t \n", "ffprobe failed without a message"},
      {"\xe2\x80\x83\n  x  \r\ny\n", "x"},
      {"first\r\nsecond\n", "first"},
      {"a\rb\nc", "a\rb"},
      {"\xff\xfe\n", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffprobe_failure_message(c.stderr_bytes), c.message);
  }
}

TEST(FrameArgs, OneGrayFrameToStandardOutput) {
  // The "file:" prefix keeps a name with a colon or a leading dash from being taken for a protocol
  // or an option.
  EXPECT_EQ(frame_args("/media/a b.mkv", 12.5, 256, 128),
            (std::vector<std::string>{"-v",
                                      "error",
                                      "-nostdin",
                                      "-ss",
                                      "12.500",
                                      "-noaccurate_seek",
                                      "-protocol_whitelist",
                                      "file",
                                      "-i",
                                      "file:/media/a b.mkv",
                                      "-an",
                                      "-sn",
                                      "-frames:v",
                                      "1",
                                      "-vf",
                                      "scale=256:128:flags=area,format=gray",
                                      "-f",
                                      "rawvideo",
                                      "-pix_fmt",
                                      "gray",
                                      "-"}));
  // Element 4 is the value after "-ss". A time that is negative or not finite falls back to the
  // start of the file.
  for (double odd :
       {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(frame_args("/m.mkv", odd, 1, 1)[4], "0.000");
  }
  // Times are written with three fixed decimals, so a tiny value becomes 0.000 and not an exponent
  // form.
  EXPECT_EQ(frame_args("/m.mkv", 1e-7, 1, 1)[4], "0.000");
  EXPECT_EQ(frame_args("/m.mkv", 7200.25, 1, 1)[4], "7200.250");
  EXPECT_EQ(gray_frame_bytes(512, 128), 65536u);
  // The largest sizes still fit in 64 bits, but the product must be computed there: in 32 bits it
  // would wrap round to 1.
  EXPECT_EQ(gray_frame_bytes(4294967295u, 4294967295u), 18446744065119617025u);
}

}  // namespace
}  // namespace keel::jobs
