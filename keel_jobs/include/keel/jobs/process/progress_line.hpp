#pragma once

#include <cstdint>
#include <string_view>

namespace keel::jobs {

/// What one line of ffmpeg's "-progress" output says.
struct ProgressLine {
  enum class Kind : std::uint8_t { Nothing, OutTime, End };
  Kind kind = Kind::Nothing;
  /// For OutTime: the output time in microseconds.
  std::int64_t out_time_us = 0;
  friend bool operator==(const ProgressLine&, const ProgressLine&) = default;
};

/// Reads "out_time_us=N" and "out_time_ms=N" (both microseconds, as ffmpeg writes them) and
/// "progress=end"; anything else says nothing. The key is taken exactly as written before the
/// first "=", the value trimmed. Pure.
ProgressLine parse_progress_line(std::string_view line);

}  // namespace keel::jobs
