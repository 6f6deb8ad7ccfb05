#pragma once

// Pieces the executors share: outcomes, a private scratch folder, tool runs on the blocking pool.

#include <stdlib.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "keel/jobs/jobs/blocking_race.hpp"
#include "keel/jobs/process/collect_output.hpp"
#include "keel/jobs/process/ffmpeg_runner.hpp"
#include "keel/jobs/queue/job_queue.hpp"

namespace keel::jobs::detail {

inline JobOutcome failed(std::string reason) {
  return JobOutcome{JobOutcome::Failed{std::move(reason)}};
}
inline JobOutcome cancelled() { return JobOutcome{JobOutcome::Cancelled{}}; }

/// A fresh folder under the system's temporary folder, made by mkdtemp (mode 0700, so the
/// fixed names inside cannot be planted by anyone else), removed with its contents on drop.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

/// Runs `work` on the blocking pool and waits for it to end. For steps that stop through
/// their own stop token (tool runs) or are short, so that nothing they touch outlives the
/// wait. A step that throws ends `Threw`.
template <class F>
boost::asio::awaitable<Raced<std::invoke_result_t<F&>>> on_blocking(
    boost::asio::any_io_executor blocking, F work) {
  // A stop that never fires: only the work's own end ends the wait.
  const JobStop never;
  return race_blocking(std::move(blocking), std::move(work), never);
}

/// One ffmpeg run with what it printed.
struct ToolRun {
  error::Result<FfmpegExit> exit = tl::unexpected(error::Error::cancelled());
  CollectOutput output{0};

  bool succeeded() const { return exit && exit->success; }
  /// The job error is one that means no ffmpeg could be started.
  bool not_started() const {
    return !exit && (exit.error().kind() == error::ErrorKind::Spawn ||
                     exit.error().kind() == error::ErrorKind::ToolsMissing);
  }
  bool cancelled() const { return !exit && exit.error().kind() == error::ErrorKind::Cancelled; }
  /// The last line of standard error after an exit; the job error's text otherwise.
  std::string failure_text() const {
    if (exit) return output.stderr_tail().empty() ? std::string() : output.stderr_tail().back();
    return exit.error().text();
  }
};

/// Runs ffmpeg with a collecting observer at normal priority. Blocking.
inline ToolRun run_collecting(const FfmpegRunner& runner, std::vector<std::string> args,
                              std::chrono::nanoseconds time_limit, std::size_t stdout_limit,
                              std::stop_token stop) {
  FfmpegRequest request;
  request.args = std::move(args);
  request.time_limit = time_limit;
  ToolRun run;
  run.output = CollectOutput(stdout_limit);
  run.exit = runner.run(request, run.output, std::move(stop));
  return run;
}

}  // namespace keel::jobs::detail
