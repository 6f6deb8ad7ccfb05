/*
 * Asks ffprobe and ffmpeg about a title and turns the answers into the plans and names used
 * elsewhere. Each question pairs a function that runs the tool with a parser that takes its output
 * as plain data, so parsing needs no process. All runs go through start_tool with input_arguments
 * and a time limit. SoundPlan then decides from the probed codec, channels and rate whether sound
 * is copied or encoded. Missing fields mostly become defaults, while a tool that cannot start is
 * an error, except in pgs_canvas, which just gives nothing.
 */
#include "sheenvale/ffmpeg/title_probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "sheenvale/ffmpeg/child.hpp"
#include "sheenvale/ffmpeg/tools.hpp"

namespace sheenvale {
namespace {

using nlohmann::json;

// A member of another type counts as absent, so a number where text is expected does not throw.
std::optional<std::string> text_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A plain decimal number ("64", "1.5"); nothing else.
std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Pixel shape as width over height, held within 0.25 to 4. "64:45" gives about 1.42, "1:8" is
// raised to 0.25 and "10:1" lowered to 4. Empty text, or "0:1" with its zero, gives 1, meaning
// square pixels.
double sample_aspect(std::string_view text) {
  std::vector<double> numbers;
  std::size_t pieces = 0;
  while (!text.empty()) {
    auto colon = text.find(':');
    std::string_view piece = text.substr(0, colon);
    if (!piece.empty()) {
      ++pieces;
      if (auto v = decimal(piece)) numbers.push_back(*v);
    }
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  (void)pieces;
  // The negated tests also catch NaN, for which any comparison is false.
  if (numbers.size() != 2 || !(numbers[0] > 0) || !(numbers[1] > 0)) return 1;
  double q = numbers[0] / numbers[1];
  if (!(q > 0.25)) return 0.25;
  if (q > 4) return 4;
  return q;
}

// The caller supplies the message for a missing tool, since ffmpeg and ffprobe each have their
// own.
tl::expected<std::unique_ptr<Child>, EnhanceError> start_tool(std::string_view name,
                                                              std::string_view missing,
                                                              std::vector<std::string> args,
                                                              ChildLimits limits) {
  auto tool = ffmpeg_tool(name);
  if (!tool) return tl::unexpected(EnhanceError(std::string(missing)));
  return Child::start(*tool, std::move(args), limits);
}

// ffmpeg ties options to the input that follows them, so the reading options in head must precede
// it.
std::vector<std::string> with_input(std::vector<std::string> head,
                                    const std::vector<std::string>& input) {
  head.insert(head.end(), input.begin(), input.end());
  return head;
}

}  // namespace

// True if the packets can pass through unchanged, which requires 48000 Hz and a plan not marked
// small. aac_only rules out just the Dolby codecs: six-channel AAC is still copied, while
// six-channel E-AC-3 is encoded. Eight-channel E-AC-3 is encoded in any case.
bool SoundPlan::copies() const {
  if (rate_hz != 48000 || small) return false;
  bool dolby = !aac_only && (codec == "ac3" || codec == "eac3") &&
               (channels == 1 || channels == 2 || channels == 6);
  bool aac = codec == "aac" && channels >= 1 && channels <= 8;
  return dolby || aac;
}

// Asks copies() first, so the encoders below see only sound that cannot pass through. Stereo AAC
// at 44100 Hz becomes 48000 Hz AAC; six-channel DTS becomes E-AC-3 5.1, or AAC stereo when small
// or aac_only is set.
std::vector<std::string> SoundPlan::codec_arguments() const {
  if (copies()) return {"-c:a", "copy"};
  if (channels <= 2 || small || aac_only) {
    return {"-c:a", "aac", "-b:a", "192k", "-ac", "2", "-ar", "48000"};
  }
  return {"-c:a", "eac3", "-b:a", "640k", "-ac", "6", "-ar", "48000"};
}

// Repeats the choice made in codec_arguments, with channels < 3 standing for <= 2. A change to one
// must be made in the other, or the text will describe a different conversion.
std::string SoundPlan::summary() const {
  std::string how = copies()                              ? "copied"
                    : (channels < 3 || small || aac_only) ? "to AAC stereo"
                                                          : "to E-AC-3 5.1";
  return codec + " " + std::to_string(channels) + " ch at " + std::to_string(rate_hz) + " Hz, " +
         how;
}

// Matches the probe's spelling exactly. An unlisted value such as "unspecified" gives nothing
// instead of a guessed position.
std::optional<std::string> chroma_location_name(const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"left", "Left"}, {"center", "Center"},         {"topleft", "TopLeft"},
      {"top", "Top"},   {"bottomleft", "BottomLeft"}, {"bottom", "Bottom"}};
  for (const auto& [probe_name, name] : kNames) {
    if (*location == probe_name) return std::string(name);
  }
  return std::nullopt;
}

// Each of the three is matched alone, and whatever is absent or unlisted becomes BT.709. HDR10
// tags (bt2020, smpte2084, bt2020nc) give ITU_R_2020, SMPTE_ST_2084_PQ and ITU_R_2020. The same
// tag can map differently by role: bt470bg is EBU_3213 as primaries but ITU_R_601_4 as matrix.
SourceColor source_color_names(const std::optional<std::string>& primaries,
                               const std::optional<std::string>& transfer,
                               const std::optional<std::string>& space) {
  auto is = [](const std::optional<std::string>& v, std::string_view n) { return v && *v == n; };
  SourceColor c;
  if (is(primaries, "bt2020")) {
    c.primaries = "ITU_R_2020";
  } else if (is(primaries, "smpte170m") || is(primaries, "smpte240m")) {
    c.primaries = "SMPTE_C";
  } else if (is(primaries, "bt470bg")) {
    c.primaries = "EBU_3213";
  } else {
    c.primaries = "ITU_R_709_2";
  }
  if (is(transfer, "smpte2084")) {
    c.transfer = "SMPTE_ST_2084_PQ";
  } else if (is(transfer, "arib-std-b67")) {
    c.transfer = "ITU_R_2100_HLG";
  } else {
    c.transfer = "ITU_R_709_2";
  }
  if (is(space, "bt2020nc")) {
    c.matrix = "ITU_R_2020";
  } else if (is(space, "smpte170m") || is(space, "bt470bg")) {
    c.matrix = "ITU_R_601_4";
  } else {
    c.matrix = "ITU_R_709_2";
  }
  return c;
}

tl::expected<ProbedTitle, EnhanceError> parse_probe(std::string_view text,
                                                    std::int64_t sound_ordinal,
                                                    const std::string& last_error) {
  // With exceptions turned off, bad JSON comes back as a discarded value, tested below.
  json doc = json::parse(text, nullptr, false);
  auto unreadable = [&] {
    return tl::unexpected(EnhanceError("ffprobe could not read this title: " + last_error));
  };
  if (doc.is_discarded() || !doc.is_object()) return unreadable();
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return unreadable();
  // Every entry is checked before any is used, so the loops below can look up members without
  // testing again.
  for (const auto& s : *streams) {
    if (!s.is_object()) return unreadable();
  }
  ProbedTitle out;
  out.color = source_color_names(std::nullopt, std::nullopt, std::nullopt);
  // These pointers lead into doc, so doc must stay alive and unchanged until the plan is filled.
  std::vector<const json*> audio;
  bool video_seen = false;
  for (const auto& s : *streams) {
    auto type = text_member(s, "codec_type");
    // The first video stream decides; later ones, such as attached cover art, must not overwrite
    // its colours.
    if (type == "video" && !video_seen) {
      video_seen = true;
      out.color =
          source_color_names(text_member(s, "color_primaries"), text_member(s, "color_transfer"),
                             text_member(s, "color_space"));
      out.color.chroma_location = chroma_location_name(text_member(s, "chroma_location"));
      out.sar = sample_aspect(text_member(s, "sample_aspect_ratio").value_or(""));
    } else if (type == "audio") {
      audio.push_back(&s);
    }
  }
  if (!audio.empty()) {
    std::int64_t count = static_cast<std::int64_t>(audio.size());
    // An ordinal outside the list falls back to the first track: with three tracks, 2 is kept
    // while 5 and -1 become 0. It counts audio streams alone, as the 0:a:N map in sound_arguments
    // does.
    std::int64_t pick = sound_ordinal >= 0 && sound_ordinal < count ? sound_ordinal : 0;
    const json& a = *audio[static_cast<std::size_t>(pick)];
    SoundPlan plan;
    plan.ordinal = pick;
    plan.codec = text_member(a, "codec_name").value_or("");
    auto ch = a.find("channels");
    plan.channels = 2;
    if (ch != a.end() && ch->is_number_integer()) {
      plan.channels = static_cast<int>(std::clamp<std::int64_t>(ch->get<std::int64_t>(), 0, 64));
    }
    // A rate that is missing or not wholly a number stays 0. copies() then refuses, so the sound
    // is encoded at a known 48000 Hz.
    plan.rate_hz = 0;
    if (auto rate = text_member(a, "sample_rate")) {
      int v = 0;
      auto [end, ec] = std::from_chars(rate->data(), rate->data() + rate->size(), v);
      if (ec == std::errc() && end == rate->data() + rate->size()) plan.rate_hz = v;
    }
    out.sound = plan;
  }
  return out;
}

// The exit status is not used: parse_probe judges by the text alone, so usable JSON counts even if
// ffprobe complained.
tl::expected<ProbedTitle, EnhanceError> probe_title(std::string_view input,
                                                    std::int64_t sound_ordinal) {
  auto in = input_arguments(input);
  if (!in) return tl::unexpected(in.error());
  auto child = start_tool(
      "ffprobe", kNoFfprobe,
      with_input({"-v", "error", "-of", "json", "-show_entries",
                  "stream=codec_type,codec_name,channels,sample_rate,color_primaries,color_"
                  "transfer,color_space,chroma_location,sample_aspect_ratio"},
                 *in),
      {kProbeTimeLimit, std::nullopt});
  if (!child) return tl::unexpected(child.error());
  // Output is drained before finish, since a child facing a full pipe could not exit.
  std::string out = (*child)->read_all();
  (*child)->finish();
  return parse_probe(out, sound_ordinal, (*child)->last_error());
}

// Gives one entry per subtitle stream, with an empty name where the codec is unknown, so an index
// in the list still matches the N of 0:s:N. Unusable text gives an empty list.
std::vector<std::string> parse_subtitle_codecs(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return out;
  for (const auto& s : *streams) {
    if (!s.is_object()) return {};
    out.push_back(text_member(s, "codec_name").value_or(""));
  }
  return out;
}

tl::expected<std::vector<std::string>, EnhanceError> subtitle_codecs(std::string_view input) {
  auto in = input_arguments(input);
  if (!in) return tl::unexpected(in.error());
  auto child = start_tool("ffprobe", kNoFfprobe,
                          with_input({"-v", "error", "-select_streams", "s", "-of", "json",
                                      "-show_entries", "stream=codec_name"},
                                     *in),
                          {kProbeTimeLimit, std::nullopt});
  if (!child) return tl::unexpected(child.error());
  std::string out = (*child)->read_all();
  ChildEnd end = (*child)->finish();
  // The status matters here because the parser answers bad output with an empty list, which would
  // look like a title without subtitles.
  if (!end.ok) {
    return tl::unexpected(EnhanceError("ffprobe could not list the subtitles: " + end.reason));
  }
  return parse_subtitle_codecs(out);
}

// How far the picture starts after the container, in seconds: a format start of 1.400 and a video
// start of 1.483 give 0.083. If either is missing or not a finite number, such as "N/A", the
// answer is 0.
double parse_picture_start(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto seconds = [](const json& holder) -> std::optional<double> {
    auto t = text_member(holder, "start_time");
    if (!t) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc() || end != t->data() + t->size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto format = doc.find("format");
  auto streams = doc.find("streams");
  if (format == doc.end() || !format->is_object() || streams == doc.end() || !streams->is_array() ||
      streams->empty() || !streams->front().is_object()) {
    return 0;
  }
  auto from = seconds(*format);
  auto video = seconds(streams->front());
  return from && video ? *video - *from : 0;
}

// Selecting v:0 is what lets the parser take the front stream as the picture without checking its
// type.
tl::expected<double, EnhanceError> picture_start(std::string_view input) {
  auto in = input_arguments(input);
  if (!in) return tl::unexpected(in.error());
  auto child = start_tool("ffprobe", kNoFfprobe,
                          with_input({"-v", "error", "-select_streams", "v:0", "-of", "json",
                                      "-show_entries", "format=start_time:stream=start_time"},
                                     *in),
                          {kProbeTimeLimit, std::nullopt});
  if (!child) return tl::unexpected(child.error());
  std::string out = (*child)->read_all();
  ChildEnd end = (*child)->finish();
  if (!end.ok) {
    return tl::unexpected(EnhanceError("ffprobe could not read this title: " + end.reason));
  }
  return parse_picture_start(out);
}

// Reads the canvas size from the start of a PGS presentation composition segment: one type byte,
// two length bytes, then width and height as big-endian 16-bit values. Bytes 07 80 04 38 from
// index 3 give 1920 by 1080.
std::optional<std::pair<int, int>> pgs_canvas_from(std::string_view b) {
  if (b.size() < 7 || static_cast<unsigned char>(b[0]) != 0x16) return std::nullopt;
  auto be16 = [&](std::size_t i) {
    return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
  };
  int w = be16(3);
  int h = be16(5);
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

// Copies one subtitle packet out undecoded and reads just the 7 bytes pgs_canvas_from needs. Every
// failure gives nothing, so callers cannot tell a missing tool from a stream of another kind.
std::optional<std::pair<int, int>> pgs_canvas(std::string_view input, int ordinal) {
  auto in = input_arguments(input);
  if (!in) return std::nullopt;
  std::vector<std::string> args =
      with_input({"-hide_banner", "-nostdin", "-loglevel", "error"}, *in);
  for (const char* a : {"-map"}) args.emplace_back(a);
  args.push_back("0:s:" + std::to_string(ordinal));
  for (const char* a :
       {"-c", "copy", "-frames:s", "1", "-flush_packets", "1", "-f", "data", "pipe:1"}) {
    args.emplace_back(a);
  }
  // Subtitles can be sparse, and ffmpeg may have to read far to meet the first one; the limit of 5
  // seconds bounds that search.
  auto child = start_tool("ffmpeg", kNoFfmpeg, std::move(args),
                          {std::chrono::milliseconds(5000), std::nullopt});
  if (!child) return std::nullopt;
  auto head = (*child)->read(7);
  if (!head) return std::nullopt;
  return pgs_canvas_from(*head);
}

}  // namespace sheenvale
