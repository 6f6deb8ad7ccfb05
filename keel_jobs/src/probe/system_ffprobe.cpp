#include "keel/jobs/probe/system_ffprobe.hpp"

#include <utility>

#include "keel/core/text.hpp"
#include "keel/jobs/process/capture.hpp"

namespace keel::jobs {
namespace {

core::Error probe_error(std::string_view message) {
  return core::Error::probe(std::string(message));
}

}  // namespace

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

core::Result<std::string> SystemFfprobe::run(const std::filesystem::path& path,
                                             std::stop_token stop) const {
  // An absolute path begins with "/", which ffprobe reads neither as an option nor as the
  // start of a protocol name.
  if (!path.is_absolute()) return tl::unexpected(probe_error(core::probe::kPathNotAbsolute));

  process::Command cmd{program_.native(), core::probe::ffprobe_args(path), std::nullopt,
                       std::nullopt};
  process::RunOptions options;
  options.stop = std::move(stop);
  auto captured = process::capture(cmd, options);
  if (!captured) {
    switch (captured.error().code) {
      case process::ProcessErrc::Cancelled:
      case process::ProcessErrc::TimedOut:
        return tl::unexpected(probe_error(core::probe::kRunAbandoned));
      case process::ProcessErrc::BadCommand:
      case process::ProcessErrc::SpawnFailed:
      case process::ProcessErrc::PipeFailed:
        return tl::unexpected(probe_error("ffprobe could not be started"));
      case process::ProcessErrc::PollFailed:
      case process::ProcessErrc::WaitFailed:
        return tl::unexpected(probe_error(captured.error().text()));
    }
  }
  if (!captured->status.success()) {
    return tl::unexpected(probe_error(ffprobe_failure_message(captured->stderr_bytes)));
  }
  if (!core::text::is_valid_utf8(captured->stdout_bytes)) {
    return tl::unexpected(probe_error("`" + core::text::to_valid_utf8(program_.native()) +
                                      "` printed non-UTF-8 output"));
  }
  return std::move(captured->stdout_bytes);
}

}  // namespace keel::jobs
