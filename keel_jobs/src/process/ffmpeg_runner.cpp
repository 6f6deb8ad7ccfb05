/*
 * Runs ffmpeg as a child process and hands its output to an observer, standard output in raw
 * chunks and standard error as lines. A second runner forwards to an exchangeable one; its lock
 * covers only the copy of the pointer, so replacing ffmpeg does not wait for a run in progress.
 */
#include "keel/jobs/process/ffmpeg_runner.hpp"

#include <utility>

#include "keel/core/text.hpp"
#include "keel/jobs/process/command.hpp"
#include "keel/jobs/process/run.hpp"

namespace keel::jobs {
namespace {

constexpr std::size_t kMaxStderrLine = 8192;

// Cuts standard error into lines at "\r" and "\n" (ffmpeg ends its progress reports with
// "\r"), never longer than 8 KiB, so a tool that never ends a line cannot grow memory.
class LineSplitter final : public process::OutputObserver {
 public:
  explicit LineSplitter(FfmpegObserver& observer) : observer_(observer) {}

  void on_stdout(std::string_view chunk) override { observer_.on_stdout(chunk); }
  void on_stderr(std::string_view chunk) override {
    for (char c : chunk) {
      if (c == '\r' || c == '\n') {
        flush();
      } else if (line_.size() < kMaxStderrLine) {
        // Bytes beyond the cap are dropped until the next line end; they do not start a new line.
        line_.push_back(c);
      }
    }
  }
  void flush() {
    // "\r\n" ends a line twice, and the empty second one is not reported.
    if (line_.empty()) return;
    // Converted once per line, not per chunk, so a character split between two reads stays whole.
    observer_.on_stderr_line(core::text::to_valid_utf8(line_));
    line_.clear();
  }

 private:
  FfmpegObserver& observer_;
  std::string line_;
};

}  // namespace

error::Result<FfmpegExit> SystemFfmpeg::run(const FfmpegRequest& request, FfmpegObserver& observer,
                                            std::stop_token stop) const {
  if (stop.stop_requested()) return tl::unexpected(error::Error::cancelled());
  process::Command cmd = process::command(program_, request.low_priority);
  cmd.args.insert(cmd.args.end(), request.args.begin(), request.args.end());
  process::RunOptions options;
  options.time_limit = request.time_limit;
  options.idle_limit = request.idle_limit;
  // A request without limits would let a hung ffmpeg run on for good. One with just a time limit
  // gets no idle limit.
  if (!request.time_limit && !request.idle_limit) options.idle_limit = kDefaultFfmpegIdleLimit;
  options.stop = std::move(stop);
  LineSplitter lines(observer);
  auto status = process::run(cmd, options, lines);
  if (!status) {
    return tl::unexpected(process::job_error(status.error(),
                                             core::text::to_valid_utf8(program_.native()),
                                             options.time_limit, options.idle_limit));
  }
  // The last line may come without a line end and would otherwise be lost. Failed runs return
  // before this, without it.
  lines.flush();
  // An unsuccessful exit is still a value here, not an error, so callers must look at the result.
  return FfmpegExit{status->success(), status->code};
}

void SwitchFfmpeg::replace(std::shared_ptr<const FfmpegRunner> next) {
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
}

std::shared_ptr<const FfmpegRunner> SwitchFfmpeg::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

error::Result<FfmpegExit> SwitchFfmpeg::run(const FfmpegRequest& request, FfmpegObserver& observer,
                                            std::stop_token stop) const {
  // The local copy keeps the runner alive through the run, even if `replace` is called meanwhile.
  auto runner = current();
  if (!runner) {
    return tl::unexpected(
        error::Error::spawn(core::IoError::of_kind(core::IoErrorKind::NotFound), "ffmpeg"));
  }
  return runner->run(request, observer, std::move(stop));
}

}  // namespace keel::jobs
