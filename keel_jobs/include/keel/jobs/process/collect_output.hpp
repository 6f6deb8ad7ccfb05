#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "keel/jobs/process/ffmpeg_runner.hpp"

namespace keel::jobs {

/// An observer that keeps what a run printed, bounded: at most `stdout_limit` bytes of
/// standard output and the last 20 lines of standard error.
class CollectOutput final : public FfmpegObserver {
 public:
  static constexpr std::size_t kStderrLines = 20;

  /// A limit of 0 keeps nothing.
  explicit CollectOutput(std::size_t stdout_limit) : stdout_limit_(stdout_limit) {}

  void on_stdout(std::string_view chunk) override;
  void on_stderr_line(std::string_view line) override;

  const std::string& stdout_bytes() const noexcept { return stdout_; }
  std::string take_stdout() noexcept { return std::move(stdout_); }
  /// Oldest first.
  const std::deque<std::string>& stderr_tail() const noexcept { return stderr_tail_; }
  /// The tail as one text, lines joined by "\n" (for `reason_text`).
  std::string stderr_text() const;
  /// Set once some standard output had to be dropped.
  bool truncated() const noexcept { return truncated_; }

 private:
  std::string stdout_;
  std::deque<std::string> stderr_tail_;
  std::size_t stdout_limit_;
  bool truncated_ = false;
};

}  // namespace keel::jobs
