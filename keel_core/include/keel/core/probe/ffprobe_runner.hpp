#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/error.hpp"

namespace keel::core::probe {

/// The `Probe` message for a path that is not absolute. ffprobe is only ever given absolute
/// paths, so that a file name can never be read as an option ("-i") or a protocol ("http:").
inline constexpr std::string_view kPathNotAbsolute = "ffprobe is only given absolute paths";

/// The `Probe` message of a run that ended because its caller abandoned it.
inline constexpr std::string_view kRunAbandoned = "the ffprobe run was abandoned";

/// The arguments of one ffprobe run over `path`: "-v" "error" "-hide_banner" "-print_format"
/// "json" "-show_format" "-show_streams" and the path's bytes unchanged. Nothing else.
std::vector<std::string> ffprobe_args(const std::filesystem::path& path);

/// One way of running ffprobe. Shared behind a `std::shared_ptr` and asked for several runs at
/// once from different threads, so `run` must be thread-safe.
class FfprobeRunner {
 public:
  virtual ~FfprobeRunner() = default;

  /// Runs ffprobe with `ffprobe_args(path)` and returns its complete standard output, or an
  /// `Error` already in its final form. Blocking: call it on the blocking pool. No time limit
  /// of its own: a caller that stops waiting requests `stop`, and the run then ends ffprobe
  /// and returns promptly (with a `Probe` error of `kRunAbandoned`).
  virtual Result<std::string> run(const std::filesystem::path& path,
                                  std::stop_token stop) const = 0;
};

}  // namespace keel::core::probe
