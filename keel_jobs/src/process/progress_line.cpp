/*
 * Turns one `key=value` line of ffmpeg's progress report into an end mark, an output time in
 * microseconds, or an empty result for anything else.
 */
#include "keel/jobs/process/progress_line.hpp"

#include <string>

#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::jobs {

ProgressLine parse_progress_line(std::string_view line) {
  const std::string trimmed = core::text::trim_white_space(line);
  const auto eq = trimmed.find('=');
  if (eq == std::string::npos) return {};
  const std::string_view key = std::string_view(trimmed).substr(0, eq);
  const std::string value = core::text::trim_white_space(std::string_view(trimmed).substr(eq + 1));
  if (key == "progress") {
    // "progress=continue" comes with each interim report and says nothing new.
    return value == "end" ? ProgressLine{ProgressLine::Kind::End, 0} : ProgressLine{};
  }
  // ffmpeg writes microseconds under both names.
  if (key == "out_time_us" || key == "out_time_ms") {
    // A value that is no number, such as "N/A", falls through to the empty result.
    if (auto us = core::num::parse_i64(value)) return {ProgressLine::Kind::OutTime, *us};
  }
  return {};
}

}  // namespace keel::jobs
