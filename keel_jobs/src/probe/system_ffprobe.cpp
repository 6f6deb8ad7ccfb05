/*
 * Runs the ffprobe program on an absolute path and returns its output, turning most process
 * failures into probe errors with a readable message.
 */
#include "keel/jobs/probe/system_ffprobe.hpp"

#include <utility>

#include "keel/core/text.hpp"
#include "keel/jobs/process/capture.hpp"

namespace keel::jobs {
namespace {}  // namespace

// Returns the first line with visible text: "\r\n moov atom not found\r\nmore" gives "moov atom
// not found". Blank or empty input gives the fixed text at the end, so the message is never empty.
std::string ffprobe_failure_message(std::string_view stderr_bytes) {
  const std::string all = core::text::trim_white_space(core::text::to_valid_utf8(stderr_bytes));
  std::string_view rest = all;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string trimmed = core::text::trim_white_space(line);
    if (!trimmed.empty()) return trimmed;
  }
  return "ffprobe failed without a message";
}

error::Result<std::string> SystemFfprobe::run_limited(
    const std::filesystem::path& path, std::stop_token stop,
    std::optional<std::chrono::nanoseconds> limit) const {
  using error::ErrorKind;
  auto probe_error = [](std::string message) {
    return tl::unexpected(error::Error::core(core::Error::probe(std::move(message))));
  };
  // An absolute path begins with "/", which ffprobe reads neither as an option nor as the
  // start of a protocol name.
  if (!path.is_absolute()) return probe_error(std::string(core::probe::kPathNotAbsolute));

  process::RunOptions options;
  options.stop = std::move(stop);
  // Without a limit the options keep their own default.
  if (limit) options.time_limit = *limit;
  auto out = process::capture(program_, core::probe::ffprobe_args(path), options);
  if (out) return out;
  // Cancelled and timed-out runs keep their kind, because callers look at it to tell them from
  // ordinary failures; wrapped as core probe errors they would all look alike.
  switch (out.error().kind()) {
    case ErrorKind::Cancelled:
    case ErrorKind::TimedOut:
      return out;
    case ErrorKind::Spawn:
      return probe_error("ffprobe could not be started");
    case ErrorKind::Exited:
      return probe_error(ffprobe_failure_message(out.error().message()));
    default:
      return probe_error(out.error().text());
  }
}

}  // namespace keel::jobs
