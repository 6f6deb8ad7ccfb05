// The pure pieces of the processor streams: FFmpeg's ability lists, its argument list and the
// media playlists.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "keel/core/ascii.hpp"
#include "keel/core/frame_slot.hpp"
#include "keel/core/num.hpp"
#include "keel/server/platform/cpu_stream.hpp"

namespace keel::server::platform::cpu_stream {

namespace {

using core::ascii::is_space;

/// The `index`-th whitespace-separated word of `line` (0-based, no LF in it), or empty.
std::string_view word(std::string_view line, std::size_t index) noexcept {
  std::size_t i = 0;
  for (std::size_t n = 0;; ++n) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) return {};
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (n == index) return line.substr(start, i - start);
  }
}

template <class F>
bool any_line(std::string_view text, F&& test) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (test(line)) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

std::string three_decimals(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", d);
  return buf;
}

/// Entries of a playlist are bounded, so a wild duration cannot make a huge text.
constexpr std::uint64_t kMaxEntries = 1u << 20;

std::string media_playlist(double duration, double seg, unsigned target, bool independent,
                           std::string_view map_uri, std::string_view suffix) {
  if (!std::isfinite(duration) || duration < 0) duration = 0;
  const double whole = std::ceil(duration / seg);
  const std::uint64_t n = whole < 1 ? 1
                          : whole >= static_cast<double>(kMaxEntries)
                              ? kMaxEntries
                              : static_cast<std::uint64_t>(whole);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:";
  out += std::to_string(target);
  out += "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (independent) out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  out += "#EXT-X-MAP:URI=\"";
  out += map_uri;
  out += "\"\n";
  for (std::uint64_t i = 0; i < n; ++i) {
    const double d = std::clamp(duration - seg * static_cast<double>(i), 0.001, seg);
    out += "#EXTINF:";
    out += three_decimals(d);
    out += ",\nseg/";
    out += std::to_string(i);
    out += ".m4s";
    out += suffix;
    out += '\n';
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

constexpr std::string_view kToneMap =
    ",zscale=tin=smpte2084:min=bt2020nc:pin=bt2020:rin=tv:t=linear:npl=100,format=gbrpf32le,"
    "zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

// Each picture's time put on the frame grid of the title, kept as it is where the rate is not
// constant. The first picture goes to its frame slot (floor(t x rate + 0.001), the rule of
// core::frame_slot, counted from the title's start so that every run's pictures lie alike);
// the encoder then needs neither to repeat a first picture that starts a fraction of a frame
// after 0 nor to merge two pictures whose stored times round to one grid step (times kept in
// milliseconds lie near half steps). The sound moves back by the same shift.
std::string on_grid(const std::string& start) {
  return "setpts='if(isnan(FR),PTS,(round((PTS-STARTPTS)*TB*FR)+max(0,floor((STARTPTS*TB+" + start +
         ")*FR+0.001))-" + start + "*FR)/(FR*TB))',";
}

std::string filter_text(std::uint32_t height, bool pq, const std::string& start) {
  const std::string h = std::to_string(height);
  const std::string s = "min(min(" + h + "*16/9/iw\\," + h + "/ih)\\,1)";
  std::string f = on_grid(start) + "scale=w='trunc(round(iw*" + s + "/2)*2/8)*8':h='round(ih*" + s +
                  "/2)*2':flags=bicubic";
  f += pq ? std::string(kToneMap) : std::string(",format=yuv420p");
  return f;
}

bool is_loopback_url(std::string_view input) noexcept {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (input.substr(0, prefix.size()) == prefix && input.size() > prefix.size()) return true;
  }
  return false;
}

}  // namespace

std::string Abilities::debug() const {
  std::string out = "Abilities { encoder: ";
  out += encoder ? "Some(" + std::string(core::to_text(*encoder)) + ")" : std::string("None");
  out += ", tone_map: ";
  out += tone_map ? "true" : "false";
  out += ", readrate: ";
  out += readrate ? "true" : "false";
  out += ", initial_burst: ";
  out += initial_burst ? "true" : "false";
  out += ", fps_mode: ";
  out += fps_mode ? "true" : "false";
  out += " }";
  return out;
}

bool listed(std::string_view text, std::string_view name) noexcept {
  return any_line(text, [&](std::string_view line) { return word(line, 1) == name; });
}

bool option_listed(std::string_view help, std::string_view option) noexcept {
  return any_line(help, [&](std::string_view line) { return word(line, 0) == option; });
}

Abilities abilities_from(std::string_view encoders, std::string_view filters,
                         std::string_view help) {
  Abilities a;
  if (listed(encoders, "libx264")) {
    a.encoder = CpuEncoder::X264;
  } else if (listed(encoders, "libopenh264")) {
    a.encoder = CpuEncoder::OpenH264;
  }
  a.tone_map = listed(filters, "zscale") && listed(filters, "tonemap");
  a.readrate = option_listed(help, "-readrate");
  a.initial_burst = option_listed(help, "-readrate_initial_burst");
  a.fps_mode = option_listed(help, "-fps_mode");
  return a;
}

bool acceptable_input(std::string_view input) noexcept {
  if (is_loopback_url(input)) return true;
  if (input.empty() || input.front() != '/') return false;
  // Control bytes have no place in a path we hand to FFmpeg.
  return std::none_of(input.begin(), input.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::vector<std::string> ffmpeg_args(bool openh264, const ProcessorSource& source,
                                     std::uint32_t first, const std::filesystem::path& dir,
                                     const ArgFlags& flags) {
  const bool copy = source.copy;
  // 64-bit: first × 12 overflows 32 bits for large segment numbers.
  const std::string start =
      std::to_string(static_cast<std::uint64_t>(first) * (copy ? kCopySegment : kEncodeSegment));
  const bool url = is_loopback_url(source.input);

  std::vector<std::string> a{"-hide_banner", "-v", "warning", "-nostdin"};
  if (flags.readrate) {
    a.insert(a.end(), {"-readrate", "2"});
    if (flags.initial_burst) a.insert(a.end(), {"-readrate_initial_burst", "30"});
  }
  if (copy) a.push_back("-copyts");
  a.insert(a.end(), {"-ss", start});
  a.insert(a.end(), {"-protocol_whitelist", url ? "http,tcp" : "file"});
  a.insert(a.end(), {"-i", url ? source.input : "file:" + source.input});
  // The "?" lets a title without sound stream.
  a.insert(a.end(), {"-map", "0:V:0", "-map",
                     "0:a:" + std::to_string(source.audio.value_or(0)) + "?", "-sn", "-dn"});
  if (copy) {
    a.insert(a.end(), {"-c:v", "copy"});
    if (source.hevc) a.insert(a.end(), {"-tag:v", "hvc1"});
  } else {
    a.insert(a.end(), {"-vf", filter_text(source.height, source.pq && flags.tone_map, start)});
    // Each picture keeps its (grid) time: a constant-rate output would repeat the first
    // picture of a source whose video starts after 0 (every later one a frame late, the last
    // lost).
    a.insert(a.end(), {flags.fps_mode ? "-fps_mode" : "-vsync", "passthrough"});
    if (openh264) {
      a.insert(a.end(), {"-c:v", "libopenh264", "-profile:v", "high", "-coder", "cabac", "-rc_mode",
                         "bitrate", "-allow_skip_frames", "0"});
    } else {
      a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
                         "-sc_threshold", "0"});
    }
    const std::string k = std::to_string(source.kbps);
    const auto max = static_cast<std::uint64_t>(static_cast<double>(source.kbps) * 1.15);
    a.insert(a.end(),
             {"-b:v", k + "k", "-maxrate", std::to_string(max) + "k", "-bufsize", k + "k"});
    a.insert(a.end(), {"-g", "100000", "-force_key_frames", "expr:gte(t,n_forced*4)"});
  }
  if (!copy && flags.picture_shift != 0 && std::isfinite(flags.picture_shift)) {
    char shift[48];
    std::snprintf(shift, sizeof shift, "asetpts=PTS-(%.6f)/TB", flags.picture_shift);
    a.insert(a.end(), {"-af", shift});
  }
  a.insert(a.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "192k"});
  // An encoded run's times start at 0 at its seek point; a copied one keeps the source's.
  const std::uint64_t offset =
      kStreamOffset + (copy ? 0 : static_cast<std::uint64_t>(first) * kEncodeSegment);
  a.insert(a.end(), {"-output_ts_offset", std::to_string(offset)});
  a.insert(a.end(), {"-f", "hls", "-hls_segment_type", "fmp4", "-hls_playlist_type", "event"});
  if (copy) {
    a.insert(a.end(), {"-hls_list_size", "0", "-hls_time", "12", "-hls_flags", "temp_file"});
  } else {
    a.insert(a.end(), {"-hls_time", "3.9", "-hls_list_size", "0", "-hls_flags",
                       "temp_file+independent_segments"});
  }
  a.insert(a.end(), {"-hls_segment_options", "movflags=+frag_discont", "-start_number",
                     std::to_string(first), "-hls_fmp4_init_filename", "init.mp4",
                     "-hls_segment_filename", (dir / "%d.m4s").string()});
  a.push_back((dir / "run.m3u8").string());
  return a;
}

double picture_shift_from(std::string_view ffprobe_json) {
  const auto doc = nlohmann::json::parse(ffprobe_json, nullptr, false);
  if (!doc.is_object()) return 0;
  auto text = [](const nlohmann::json& holder, const char* key) -> std::string {
    if (!holder.is_object()) return {};
    const auto it = holder.find(key);
    return it != holder.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto streams = doc.find("streams");
  const auto format = doc.find("format");
  if (streams == doc.end() || !streams->is_array() || streams->empty() || format == doc.end()) {
    return 0;
  }
  const auto& video = streams->front();
  const auto from = core::num::parse_f64(text(*format, "start_time"));
  const auto start = core::num::parse_f64(text(video, "start_time"));
  const std::string rate = text(video, "r_frame_rate");
  const auto slash = rate.find('/');
  if (!from || !start || slash == std::string::npos) return 0;
  const auto num = core::num::parse_u32(rate.substr(0, slash));
  const auto den = core::num::parse_u32(rate.substr(slash + 1));
  if (!num || !den) return 0;
  return core::frame_slot::first_slot_shift(*start - *from, *num, *den);
}

std::string playlist(double duration, std::string_view suffix) {
  return media_playlist(duration, 4.0, 5, true, "init.mp4" + std::string(suffix), suffix);
}

std::string copy_playlist(std::string_view query, double duration) {
  const std::string map = "seg/init.mp4?" + std::string(query);
  return media_playlist(duration, 12.0, 14, false, map, "?" + std::string(query));
}

}  // namespace keel::server::platform::cpu_stream
