/*
 * Builds the ffmpeg arguments that write a single frame to standard output as raw gray bytes,
 * width times height of them.
 */
#include "keel/jobs/probe/frame_args.hpp"

#include <fmt/format.h>

#include <cmath>

namespace keel::jobs {

// NaN, infinite and negative times become 0.000. `-ss` stands before `-i`, so ffmpeg seeks in the
// input instead of decoding everything up to that time.
std::vector<std::string> frame_args(const std::filesystem::path& input, double time_sec,
                                    std::uint32_t width, std::uint32_t height) {
  // Fixed notation: ffmpeg's time syntax has no exponent form.
  const double t = std::isfinite(time_sec) && time_sec > 0.0 ? time_sec : 0.0;
  return {"-v",
          "error",
          "-nostdin",
          "-ss",
          fmt::format("{:.3f}", t),
          "-noaccurate_seek",
          "-protocol_whitelist",
          "file",
          "-i",
          "file:" + input.native(),
          "-an",
          "-sn",
          "-frames:v",
          "1",
          "-vf",
          fmt::format("scale={}:{}:flags=area,format=gray", width, height),
          "-f",
          "rawvideo",
          "-pix_fmt",
          "gray",
          "-"};
}

}  // namespace keel::jobs
