/*
 * Checks run_benchmark from the taking of the busy flag to the notice or report it leaves in
 * HostShared. The coroutine runs on the fixture's io thread and the blocking benchmark on a
 * two-thread pool, while the test thread waits on a future. FakeSource answers at once or hangs
 * until released, which makes the time limit and a late answer testable.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/gui/tasks/host_tasks.hpp"

namespace keel::gui::tasks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::json::Value;
using Answer = tl::expected<Value, std::string>;

// Text that does not parse fails the test and yields an empty Value, so the caller can go on.
Value doc(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// A scripted enhancer: its holders, and its benchmark's answer. Without an answer the benchmark
// hangs until `release`.
class FakeSource final : public BenchmarkSource {
 public:
  FakeSource(std::vector<std::string> holding, std::optional<Answer> answer)
      : holding_(std::move(holding)), answer_(std::move(answer)) {}

  std::vector<std::string> holders() const override { return holding_; }
  // Counts the call before it waits, so a hung one is counted too. The wait has no limit of its
  // own: a source made without an answer must be released, or the join of the pool in the
  // fixture's destructor never returns.
  Answer benchmark() override {
    ++calls;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return *answer_;
  }
  void release(Answer answer) {
    {
      // The answer is set under the mutex, so a waiter cannot miss it between testing the
      // condition and going to sleep. The scope ends before the notify, so the woken thread finds
      // the mutex free.
      std::lock_guard lock(mu_);
      answer_ = std::move(answer);
    }
    cv_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  std::vector<std::string> holding_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
};

class RunBenchmarkTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so io and its work guard exist before this
  // thread starts. Without the guard io.run() would return at once for lack of work.
  RunBenchmarkTest() : runner([this] { io.run(); }) {}
  ~RunBenchmarkTest() override {
    // Dropping the guard lets io.run() return once its handlers are done; joining the runner
    // before that would wait forever.
    work.reset();
    runner.join();
    pool.join();
  }

  // One run with the busy flag taken, as dispatch starts it.
  void run(std::shared_ptr<BenchmarkSource> source, std::chrono::milliseconds limit = 5s) {
    // The caller takes the flag and run_benchmark gives it back, which the last check here
    // confirms for every outcome.
    ASSERT_TRUE(shared->try_take(HostShared::Busy::Benchmark));
    // The future blocks the test thread until the coroutine is done and rethrows an exception that
    // escaped from it.
    asio::co_spawn(io, run_benchmark(shared, std::move(source), pool.get_executor(), limit),
                   asio::use_future)
        .get();
    EXPECT_FALSE(shared->busy(HostShared::Busy::Benchmark));
  }

  std::vector<Notice> notices() const { return shared->notices().list(); }
  std::optional<bench::GpuBenchmark> stored() const { return shared->diagnostics().benchmark; }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  asio::thread_pool pool{2};
  int repaints = 0;
  std::shared_ptr<HostShared> shared = std::make_shared<HostShared>(
      core::AppPaths::below_home("/h"), std::make_shared<core::Settings>(), [this] { ++repaints; });
};

TEST_F(RunBenchmarkTest, EveryFailureIsOneErrorNoticeAndKeepsTheOldReport) {
  const auto old = bench::GpuBenchmark::from_json(doc(R"({"gpu":"Old GPU","items":[]})"));
  struct Case {
    const char* name;
    std::vector<std::string> holders;
    Answer answer;
    std::string notice;
  };
  const std::vector<Case> cases{
      {"a screen holds the GPU",
       {"living-room"},
       doc(R"({"items":[]})"),
       "A screen is playing an enhanced title. Run the benchmark when nothing is playing."},
      {"no usable report", {}, doc(R"({"gpu":"New GPU"})"), "The benchmark gave no result."},
      {"not an object", {}, doc("[1,2]"), "The benchmark gave no result."},
      {"the worker's failure text",
       {},
       tl::unexpected(std::string("The benchmark failed: no GPU")),
       "The benchmark failed: no GPU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the old report in place and no notices, so what is found afterwards
    // stems from this run alone.
    shared->with_diagnostics([&](DiagnosticsRecord& d) { d.benchmark = old; });
    shared->notices().dismiss();
    auto source = std::make_shared<FakeSource>(c.holders, c.answer);
    run(source);
    EXPECT_EQ(notices(), (std::vector<Notice>{{c.notice, NoticeKind::Error}}));
    EXPECT_EQ(stored(), old);
    // A screen on the GPU: the worker is never asked.
    EXPECT_EQ(source->calls.load(), c.holders.empty() ? 1 : 0);
  }

  // A benchmark that throws: the blocking job's failure text.
  class Throwing final : public BenchmarkSource {
    std::vector<std::string> holders() const override { return {}; }
    Answer benchmark() override { throw std::runtime_error("the worker crashed"); }
  };
  shared->notices().dismiss();
  run(std::make_shared<Throwing>());
  EXPECT_EQ(notices(), (std::vector<Notice>{{"the worker crashed", NoticeKind::Error}}));

  shared->notices().dismiss();
  // A null source stands for a server that isn't running: one error notice, and the old report
  // stays.
  run(nullptr);
  EXPECT_EQ(notices(), (std::vector<Notice>{{"The server isn't running.", NoticeKind::Error}}));
  EXPECT_EQ(stored(), old);
}

TEST_F(RunBenchmarkTest, AReportReplacesTheStoredOneWithoutANotice) {
  const auto document = doc(R"({"gpu":"NVIDIA RTX 4070","driver":"550.1","vram_mb":12282,)"
                            R"("items":[{"group":"Upscale","name":"VSR","p1080":2.5,"p2160":7}]})");
  run(std::make_shared<FakeSource>(std::vector<std::string>{}, document));
  EXPECT_TRUE(notices().empty());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->gpu, "NVIDIA RTX 4070");
  ASSERT_EQ(stored()->items.size(), 1u);
  // The whole number 7 in the document is read as a floating-point value, like the 2.5 beside it.
  EXPECT_EQ(stored()->items[0].p2160, 7.0);
  // The full document is kept next to the parsed fields.
  EXPECT_EQ(stored()->document, document);
  EXPECT_GT(repaints, 0);
}

TEST_F(RunBenchmarkTest, AHungWorkerEndsTheRunAtItsLimitAndItsLateAnswerIsDropped) {
  const auto old = bench::GpuBenchmark::from_json(doc(R"({"gpu":"Old GPU","items":[]})"));
  shared->with_diagnostics([&](DiagnosticsRecord& d) { d.benchmark = old; });
  auto hung = std::make_shared<FakeSource>(std::vector<std::string>{}, std::nullopt);
  core::testing::CapturedLog log;
  // The source would hang for good, so only the 100 ms limit can end this run.
  run(hung, 100ms);
  // The text counts in whole seconds, and the limit of 100 ms appears as 1, not as 0.
  EXPECT_EQ(notices(),
            (std::vector<Notice>{{"The benchmark did not finish within 1 s.", NoticeKind::Error}}));
  EXPECT_EQ(stored(), old);
  EXPECT_NE(log.text().find("the benchmark did not finish within its time limit"),
            std::string::npos);

  // The worker answers later: nothing changes, and the next run may start.
  hung->release(doc(R"({"gpu":"Late GPU","items":[]})"));
  // The relay lets the source go as it ends; a round trip orders its last steps before ours.
  const auto end = std::chrono::steady_clock::now() + 10s;
  // A count of 1 means that only the test still holds the source, so the late call has let go of
  // it.
  while (hung.use_count() > 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(hung.use_count(), 1);
  asio::post(io, asio::use_future).get();
  EXPECT_EQ(stored(), old);
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_NE(log.text().find("the benchmark ended after its time limit"), std::string::npos);
  // The flag was given back at the limit, and the late answer has not changed that, so it can be
  // taken again.
  EXPECT_TRUE(shared->try_take(HostShared::Busy::Benchmark));
}

}  // namespace
}  // namespace keel::gui::tasks
