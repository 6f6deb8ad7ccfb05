/*
 * Builds the ffprobe arguments that request one path's format and streams as JSON, reporting only
 * errors.
 */
#include "keel/core/probe/ffprobe_runner.hpp"

namespace keel::core::probe {

std::vector<std::string> ffprobe_args(const std::filesystem::path& path) {
  return {"-v",   "error",        "-hide_banner",  "-print_format",
          "json", "-show_format", "-show_streams", path.native()};
}

}  // namespace keel::core::probe
