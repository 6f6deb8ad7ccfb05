/*
 * Runs a command to its end and gathers its output in memory. The first `capture` returns raw
 * bytes and the exit status, whatever that status is; the second builds on it and accepts only a
 * successful exit with valid UTF-8 output.
 */
#include "keel/jobs/process/capture.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "keel/core/text.hpp"

namespace keel::jobs::process {
namespace {

// Keeps output up to a cap; the rest is read and dropped.
void keep(std::string& into, bool& truncated, std::optional<std::size_t> cap,
          std::string_view chunk) {
  // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and sets `truncated`; a chunk that just
  // fills the room does not set it. No cap means the largest possible size.
  const std::size_t limit = cap.value_or(std::numeric_limits<std::size_t>::max());
  const std::size_t room = into.size() < limit ? limit - into.size() : 0;
  if (chunk.size() > room) truncated = true;
  into.append(chunk.substr(0, std::min(room, chunk.size())));
}

class Collector final : public OutputObserver {
 public:
  Collector(Captured& out, const CaptureLimits& limits) : out_(out), limits_(limits) {}
  void on_stdout(std::string_view chunk) override {
    keep(out_.stdout_bytes, out_.stdout_truncated, limits_.stdout_cap, chunk);
  }
  void on_stderr(std::string_view chunk) override {
    keep(out_.stderr_bytes, out_.stderr_truncated, limits_.stderr_cap, chunk);
  }

 private:
  // Both references must outlive the collector; `capture` keeps their targets alive for the whole
  // run.
  Captured& out_;
  const CaptureLimits& limits_;
};

}  // namespace

tl::expected<Captured, ProcessError> capture(const Command& cmd, const RunOptions& options,
                                             const CaptureLimits& limits) {
  Captured captured;
  Collector collector(captured, limits);
  auto status = run(cmd, options, collector);
  // Output gathered before the failure is dropped with `captured`.
  if (!status) return tl::unexpected(status.error());
  captured.status = *status;
  return captured;
}

error::Result<std::string> capture(const std::filesystem::path& program,
                                   std::vector<std::string> args, const RunOptions& options) {
  std::string tool = core::text::to_valid_utf8(program.native());
  const Command cmd{program.native(), std::move(args), std::nullopt, std::nullopt};
  auto captured = capture(cmd, options);
  if (!captured) {
    return tl::unexpected(
        job_error(captured.error(), std::move(tool), options.time_limit, options.idle_limit));
  }
  // Checked before the encoding, so a failing tool is reported with its own message. Bad bytes in
  // standard error are converted, while in standard output they make the call fail.
  if (!captured->status.success()) {
    return tl::unexpected(error::Error::exited(
        captured->status.text(), std::move(tool),
        core::text::trim_white_space(core::text::to_valid_utf8(captured->stderr_bytes))));
  }
  if (!core::text::is_valid_utf8(captured->stdout_bytes)) {
    return tl::unexpected(error::Error::non_utf8_output(std::move(tool)));
  }
  return std::move(captured->stdout_bytes);
}

}  // namespace keel::jobs::process
