/*
 * Turns the server's JSON record of a title into a StreamInfo with checked sizes, frame rate,
 * parts and segment counts. load_stream_info checks the id, fetches the record and hands the body
 * to stream_info_from_record. There the small member readers treat an absent or wrongly typed
 * value alike, so later checks decide what a title cannot do without. A refusal is returned as an
 * error with a readable sentence. lay_out comes last, because it derives the frame and segment
 * counts from the rate and duration settled before it.
 */
#include "sheenvale/title/stream_info.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "keel/core/json.hpp"
#include "sheenvale/http/http_client.hpp"

namespace sheenvale {
namespace {

using keel::core::json::Value;

// Gives object_member something to refer to when there is no such object, so lookups can be
// chained without null checks.
const Value kEmptyObject = Value::object();

// The result may point into v, so the parsed document must outlive it.
const Value& object_member(const Value& v, const char* key) {
  if (!v.is_object()) return kEmptyObject;
  auto it = v.find(key);
  return it != v.end() && it->is_object() ? *it : kEmptyObject;
}

std::optional<double> number_member(const Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text_member(const Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number of a JSON number, truncated; a value no int can hold counts as absent.
int int_of(std::optional<double> v) {
  // The range is checked before the cast because converting an unfit double to int is undefined.
  // The 0 returned instead makes a width or height fail the size check later.
  if (!v || !std::isfinite(*v) || *v <= -2147483648.0 || *v >= 2147483648.0) return 0;
  return static_cast<int>(std::trunc(*v));
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ends_with_matroska(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = lower(name.substr(dot + 1));
  return ext == "mkv" || ext == "webm";
}

// A media path is appended to the base as it is: it must be an absolute path without bytes
// that would change the request line.
bool usable_media_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

EnhanceError unknown_shape() {
  return EnhanceError("Vorelan Server does not know this title's size, frame rate or length yet.");
}

}  // namespace

// Needs fps_num, a nonzero fps_den and duration_sec to be set. At 24000/1001 fps with 6 s
// segments, 143.86 rounds to a gop of 144; 60 s hold 1438 whole frames, which need 10 segments.
void StreamInfo::lay_out(double seg_sec) {
  fps = static_cast<double>(fps_num) / static_cast<double>(fps_den);
  double g = std::round(seg_sec * fps);
  // NaN and out-of-range values fail the comparison and give 1, so the division for the segment
  // count never meets a zero gop.
  gop = g >= 1 && g < 1e6 ? static_cast<int>(g) : 1;
  // The small addend keeps a product such as 239.9999999, which is 240 but for rounding, from
  // losing its last frame.
  double f = std::floor(fps * duration_sec + 0.000001);
  frames = f > 0 && f < 9e15 ? static_cast<std::int64_t>(f) : 0;
  // Rounds up, so a shorter last segment is counted too.
  std::int64_t count = (frames + gop - 1) / gop;
  segments = static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate(double rate) {
  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 10> kRates{{
      {24000, 1001},
      {24, 1},
      {25, 1},
      {30000, 1001},
      {30, 1},
      {50, 1},
      {60000, 1001},
      {60, 1},
      {90, 1},
      {120, 1},
  }};
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  for (const auto& [num, den] : kRates) {
    // Decimal rates are matched to their exact fraction: 23.976 becomes 24000/1001. The tolerance
    // is far below the 0.024 between 23.976 and 24, so the two are not confused.
    if (std::fabs(rate - static_cast<double>(num) / den) <= 0.002) return std::pair{num, den};
  }
  // Other rates are kept to three decimals: 12.5 becomes 12500/1000. A rate that rounds to 0 or
  // does not fit 32 bits is refused.
  double thousandths = std::round(rate * 1000);
  if (thousandths < 1 || thousandths > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint32_t>(thousandths), std::uint32_t{1000}};
}

bool is_request_id(std::string_view item) {
  if (item.empty() || item.size() > 128) return false;
  for (char c : item) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '/';
    if (!ok) return false;
  }
  std::size_t at = 0;
  // The bound includes the end of the text, so a trailing slash yields an empty last segment and
  // is refused, as are "/a", "a//b" and "a/../b".
  while (at <= item.size()) {
    std::size_t end = item.find('/', at);
    if (end == std::string_view::npos) end = item.size();
    std::string_view seg = item.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: a negative char would index kHex out of bounds. A slash is encoded
  // as %2F, so an item id that contains one stays a single path segment in the request.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

tl::expected<StreamInfo, EnhanceError> load_stream_info(std::string_view companion,
                                                        std::string_view item, double seg_sec,
                                                        bool tv, const TitleProbe& probe) {
  std::string base(companion);
  if (!base.empty() && base.back() == '/') base.pop_back();
  // An id outside its grammar never reaches the server; it could not name a title there.
  if (!is_request_id(item))
    return tl::make_unexpected(EnhanceError("Vorelan Server no longer has this title."));
  auto reply = http_get(base + "/v1/items/" + percent_encode(item), 15.0);
  // No reply at all is told apart from a reply with a bad status; reply->second is the status and
  // reply->first the body.
  if (!reply) return tl::make_unexpected(EnhanceError("The Mac could not reach Vorelan Server."));
  if (reply->second == 404) {
    return tl::make_unexpected(EnhanceError("Vorelan Server no longer has this title."));
  }
  if (reply->second != 200) {
    return tl::make_unexpected(EnhanceError("Vorelan Server answered " +
                                            std::to_string(reply->second) + " for this title."));
  }
  return stream_info_from_record(base, reply->first, seg_sec, tv, probe);
}

tl::expected<StreamInfo, EnhanceError> stream_info_from_record(std::string_view base_text,
                                                               std::string_view body,
                                                               double seg_sec, bool tv,
                                                               const TitleProbe& probe) {
  std::string base(base_text);
  if (!base.empty() && base.back() == '/') base.pop_back();
  auto doc = keel::core::json::parse(body);
  if (!doc || !doc->is_object()) {
    return tl::make_unexpected(EnhanceError("Vorelan Server sent an item the Mac cannot read."));
  }
  const Value& record = *doc;
  StreamInfo info;

  const Value& video = object_member(record, "video");
  info.width = int_of(number_member(video, "width"));
  info.height = int_of(number_member(video, "height"));
  info.codec = text_member(video, "codec").value_or("");
  double rate = 0;
  auto num = number_member(video, "fps_num");
  auto den = number_member(video, "fps_den");
  // The fraction is preferred to the decimal "fps" because it is exact. Both members must be
  // positive, which also rules out a division by zero.
  if (num && den && *num > 0 && *den > 0) {
    rate = *num / *den;
  } else {
    rate = number_member(video, "fps").value_or(0);
  }

  const Value& stereo = object_member(record, "stereo");
  info.layout = text_member(stereo, "layout").value_or("");
  info.projection = text_member(stereo, "projection").value_or("");

  auto parts_it = record.find("parts");
  if (parts_it != record.end() && parts_it->is_array()) {
    // Each part costs a track read later; a record with more parts than any title has is
    // refused before it sizes anything.
    if (parts_it->size() > kMaxParts) {
      return tl::make_unexpected(EnhanceError("Vorelan Server sent an item the Mac cannot read."));
    }
    // One entry that is not an object discards the whole list. The parts then stay empty and the
    // title is refused below, instead of playing with a gap.
    bool all_objects = true;
    for (const auto& p : *parts_it) all_objects = all_objects && p.is_object();
    if (all_objects) {
      for (const auto& p : *parts_it) {
        const Value& playable = object_member(p, "playable");
        std::string mode = text_member(playable, "mode").value_or("");
        // For tv, a part in another mode is still accepted when its record has "if_decoder";
        // otherwise one unready part refuses the whole title.
        if (mode != "direct" && mode != "patched" && mode != "remuxed") {
          if (!tv || !playable.contains("if_decoder")) {
            return tl::make_unexpected(
                EnhanceError("A part of this title is not ready on the Mac yet."));
          }
        }
        auto media_path = text_member(p, "media_path");
        if (!media_path || !usable_media_path(*media_path) || base.rfind("http://", 0) != 0) {
          return tl::make_unexpected(
              EnhanceError("Vorelan Server sent a part without a media path."));
        }
        TitlePart part;
        part.url = base + *media_path;
        part.file_name = text_member(p, "file_name").value_or("");
        if (!tv && ends_with_matroska(part.file_name)) {
          return tl::make_unexpected(EnhanceError(
              "This title is Matroska (MKV), which the Mac's enhancer cannot read yet."));
        }
        // The local path is kept only if this process can read the file now; otherwise the part is
        // reached through its URL.
        if (auto local = text_member(p, "local_path");
            local && !local->empty() && ::access(local->c_str(), R_OK) == 0) {
          part.local_path = *local;
        }
        part.id = text_member(p, "id").value_or("");
        double d = number_member(p, "duration_sec").value_or(0);
        part.duration_sec = std::isfinite(d) ? d : 0;
        info.parts.push_back(std::move(part));
      }
    }
  }

  // Offsets are running sums: parts of 100 and 50 s start at 0 and 100 and total 150. One part of
  // unknown length would make every later offset wrong, so the total becomes 0 and the title is
  // refused below.
  double total = 0;
  bool any_empty = false;
  for (const auto& part : info.parts) {
    info.part_offsets.push_back(total);
    total += part.duration_sec;
    if (part.duration_sec <= 0) any_empty = true;
  }
  info.duration_sec = any_empty ? 0 : total;

  auto bps = number_member(video, "bit_rate_bps");
  auto total_bytes = number_member(record, "total_bytes");
  if (bps && *bps > 0) {
    info.bit_rate = *bps;
  } else if (total_bytes && *total_bytes > 0 && info.duration_sec > 0) {
    // Without a stated rate the average is used: 3,000,000,000 bytes over 6000 s give 4,000,000
    // bits per second.
    info.bit_rate = *total_bytes * 8 / info.duration_sec;
  }

  // Rounded down to even sizes, so a width or height of 1 is checked after rounding and
  // refused instead of being kept as 0.
  auto pair = frame_rate(rate);
  // The negated comparisons also refuse NaN, which a plain "rate <= 1.0" would let through.
  if (info.parts.empty() || (info.width & ~1) < 2 || (info.height & ~1) < 2 || !(rate > 1.0) ||
      !(info.duration_sec > 0) || !pair) {
    return tl::make_unexpected(unknown_shape());
  }
  // Placed after the checks, so a title that is refused anyway costs no probe. Only the first part
  // is probed, and its colour and pixel shape stand for all.
  if (tv && probe) {
    const TitlePart& first = info.parts.front();
    auto probed = probe(first.local_path ? *first.local_path : first.url);
    if (!probed) return tl::make_unexpected(probed.error());
    info.source_color = probed->color;
    // The pictures are read at their display shape.
    double shown = std::round(info.width * probed->sar);
    if (shown >= 2 && shown < 65536) info.width = static_cast<int>(shown);
  }
  // Rounded only now because the display width can be odd again: 853 becomes 852.
  int even_width = info.width & ~1;
  int even_height = info.height & ~1;
  info.fps_num = pair->first;
  info.fps_den = pair->second;
  info.source_fps = static_cast<double>(info.fps_num) / info.fps_den;
  info.source_fps_num = info.fps_num;
  info.source_fps_den = info.fps_den;
  info.tv = tv;
  info.width = even_width;
  info.height = even_height;
  info.out_width = info.width;
  info.out_height = info.height;
  info.lay_out(seg_sec);
  return info;
}

}  // namespace sheenvale
