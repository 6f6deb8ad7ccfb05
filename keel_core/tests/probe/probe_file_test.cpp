/*
 * Checks the ffprobe argument list and how probe_file treats paths, runner answers and stop
 * requests, with runners that work in memory in place of a real process. A test builds a runner
 * with a chosen behaviour, passes it to probe_file and compares the returned value or error. The
 * runner's mutable fields then show whether it was called and with which path. The last test adds
 * a second thread, which waits on such a field before it requests the stop.
 */
#include "keel/core/probe/probe_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace keel::core::probe {
namespace {

using namespace std::chrono_literals;

// Answers every run with a fixed result and counts the runs.
class ScriptedRunner final : public FfprobeRunner {
 public:
  explicit ScriptedRunner(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> run(const std::filesystem::path& path, std::stop_token) const override {
    last_path_ = path;
    ++runs_;
    return answer_;
  }
  // Mutable because run() is const in the interface, yet the tests need a record of its calls.
  mutable std::atomic<int> runs_{0};
  mutable std::filesystem::path last_path_;

 private:
  Result<std::string> answer_;
};

// Never finishes on its own; returns once the caller abandons the run.
class HangingRunner final : public FfprobeRunner {
 public:
  Result<std::string> run(const std::filesystem::path&, std::stop_token stop) const override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    started_ = true;
    // The predicate is constant false and nothing notifies cv, so a stop request is what ends the
    // wait. The overload that takes a stop token exists on condition_variable_any but not on
    // condition_variable.
    cv.wait(lock, stop, [] { return false; });
    return tl::unexpected(Error::probe(std::string(kRunAbandoned)));
  }
  mutable std::atomic<bool> started_{false};
};

TEST(FfprobeArgs, EightArgumentsWithThePathUnchanged) {
  // Spaces and quotes, bytes that are not UTF-8, and a file name with a leading dash: the path
  // must stay one argument, byte for byte.
  for (std::string path : {std::string("/media/a b/it's \"x\".mkv"), std::string("/m/\xff\xfe.mp4"),
                           std::string("/m/-i.mkv")}) {
    auto args = ffprobe_args(path);
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args, (std::vector<std::string>{"-v", "error", "-hide_banner", "-print_format",
                                              "json", "-show_format", "-show_streams", path}));
  }
}

TEST(ProbeFile, RunnerErrorsPassThroughUnchanged) {
  ScriptedRunner runner(tl::unexpected(Error::probe("ffprobe could not be started")));
  auto r = probe_file(runner, "/media/film.mkv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::probe("ffprobe could not be started"));
  EXPECT_EQ(r.error().text(), "probe output not understood: ffprobe could not be started");
  EXPECT_EQ(runner.runs_, 1);

  ScriptedRunner io(tl::unexpected(Error::io(IoError::from_errno(ENOENT))));
  auto e = probe_file(io, "/media/film.mkv");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::Io);
}

TEST(ProbeFile, OutputIsParsed) {
  // "{}" is valid JSON, so this error comes from the content check and not from the runner.
  ScriptedRunner empty(std::string("{}"));
  auto r = probe_file(empty, "/media/film.mkv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            Error::probe("JSON without \"streams\" or \"format\" is not ffprobe output"));

  ScriptedRunner good(
      std::string(R"({"streams":[{"codec_type":"video","width":64}],"format":{}})"));
  auto ok = probe_file(good, "/media/film.mkv");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(ok->video);
  EXPECT_EQ(ok->video->width, 64u);
  EXPECT_EQ(good.last_path_, "/media/film.mkv");
}

TEST(ProbeFile, RelativePathsAreRefusedBeforeRunning) {
  ScriptedRunner runner(std::string("{}"));
  for (const char* path : {"film.mkv", "-i", "http://example.com/x", "", "./x.mkv"}) {
    auto r = probe_file(runner, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), Error::probe(std::string(kPathNotAbsolute)));
  }
  // The runner's "{}" would lead to a different error, so a count of 0 confirms that the path
  // check comes first.
  EXPECT_EQ(runner.runs_, 0);
}

TEST(ProbeFile, AbandoningTheWaitAbandonsTheRun) {
  HangingRunner runner;
  std::stop_source stop;
  std::thread caller_gives_up([&] {
    while (!runner.started_) std::this_thread::sleep_for(1ms);
    // Requested once run() has been entered, so the test covers giving up during a run and not
    // before it.
    stop.request_stop();
  });
  auto r = probe_file(runner, "/media/stuck.mkv", stop.get_token());
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread ends the program.
  caller_gives_up.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::probe(std::string(kRunAbandoned)));
}

}  // namespace
}  // namespace keel::core::probe
