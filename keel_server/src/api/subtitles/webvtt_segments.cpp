/*
 * Parses WebVTT text into cues and writes chosen cues back as single HLS segments. Parsing splits
 * the text into blocks at blank lines and keeps those with a readable timing line, which drops the
 * file header along the way. A caller then picks the cues of one time window and renders them with
 * a timestamp map that ties cue time to the media clock. Times are seconds held as doubles
 * throughout and become text only on output.
 */
#include <cmath>
#include <cstdio>

#include "keel/core/frame_slot.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/subtitle_hls.hpp"

namespace keel::server::api::subtitle_hls {

namespace {

// Keeps empty pieces and returns at least one: "a::b" split at ":" gives "a", "" and "b". The
// pieces are views into the input, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + sep.size());
  }
}

}  // namespace

// Each colon multiplies what came before by 60: "01:02:03.5" goes 1, 62, 3723.5. Hours are
// therefore optional, and one unreadable piece rejects the whole time.
std::optional<double> parse_timestamp(std::string_view text) {
  const std::string trimmed = core::text::trim_white_space(text);
  double value = 0;
  for (const auto part : split(trimmed, ":")) {
    const auto n = core::num::parse_f64(part);
    if (!n) return std::nullopt;
    value = value * 60 + *n;
  }
  return value;
}

// Lines before the one with the arrow, such as a cue identifier, are skipped. A block without an
// arrow or with an unreadable time gives no cue.
std::optional<Cue> parse_cue(std::string_view block) {
  const auto lines = split(block, "\n");
  std::size_t timing = 0;
  while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
  if (timing == lines.size()) return std::nullopt;

  const std::string_view line = lines[timing];
  const auto arrow = line.find("-->");
  std::string_view rest = line.substr(arrow + 3);
  while (!rest.empty() && core::text::is_white_space(static_cast<unsigned char>(rest.front()))) {
    rest.remove_prefix(1);
  }
  // The end time stops at the first space, and what follows is the cue settings.
  const auto blank = rest.find(' ');
  const std::string_view end_text = rest.substr(0, blank);
  const std::string_view settings =
      blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);

  const auto start = parse_timestamp(line.substr(0, arrow));
  const auto end = parse_timestamp(end_text);
  if (!start || !end) return std::nullopt;

  Cue cue;
  cue.start = *start;
  cue.end = *end;
  for (std::size_t i = timing + 1; i < lines.size(); ++i) {
    if (i > timing + 1) cue.text += '\n';
    cue.text += lines[i];
  }
  const std::string trimmed = core::text::trim_white_space(settings);
  // The leading space is stored with the settings so that segment_vtt can append them straight
  // after the end time.
  if (!trimmed.empty()) cue.settings = " " + trimmed;
  return cue;
}

std::vector<Cue> parse_vtt(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the carriage return of each CRLF pair; otherwise the blank line between cues would not
    // match the "\n\n" used for splitting.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined += text[i];
  }
  std::vector<Cue> out;
  for (const auto block : split(joined, "\n\n")) {
    if (auto cue = parse_cue(block)) out.push_back(std::move(*cue));
  }
  return out;
}

// The window includes its start and excludes its end. A cue starting at 6.0 belongs to 6 to 12 and
// not to 0 to 6, so adjoining windows never repeat it.
std::vector<Cue> cues_starting_in(const std::vector<Cue>& cues, double from, double to) {
  std::vector<Cue> out;
  for (const auto& c : cues) {
    if (c.start >= from && c.start < to) out.push_back(c);
  }
  return out;
}

std::string vtt_time(double seconds) {
  double ms = seconds * 1000;
  // Not-a-number and negative times become zero before the conversion to an unsigned value. As an
  // example of the output, 3723.5 seconds is 3723500 ms and prints as 01:02:03.500.
  if (std::isnan(ms) || ms < 0) ms = 0;
  const std::uint64_t m = core::num::saturating_f64_to_u64(std::round(ms));
  char buf[64];
  std::snprintf(
      buf, sizeof buf, "%02llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(m / 3600000),
      static_cast<unsigned long long>(m / 60000 % 60),
      static_cast<unsigned long long>(m / 1000 % 60), static_cast<unsigned long long>(m % 1000));
  return buf;
}

// The shift goes only into the timestamp map; the cue times are written as they are.
std::string segment_vtt(const std::vector<Cue>& cues, std::uint64_t mpegts, double shift) {
  std::string out = "WEBVTT\n" + core::frame_slot::timestamp_map(shift, mpegts) + "\n\n";
  for (const auto& c : cues) {
    out += vtt_time(c.start) + " --> " + vtt_time(c.end) + c.settings + "\n" + c.text + "\n\n";
  }
  return out;
}

}  // namespace keel::server::api::subtitle_hls
