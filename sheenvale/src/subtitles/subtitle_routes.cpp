/*
 * Answers requests for one subtitle track of a title: an HLS playlist, WebVTT segments, an ASS
 * header or ASS event lines. subtitles() takes the track number off the front of the path, gets
 * the title's facts from tv_info, which caches them under lock_, and then chooses by what is left
 * of the path. The playlist repeats the settings of the key in each segment address through
 * subtitle_query. A segment's index is turned back into seconds with the same gop and frame rate
 * that gave its length in the playlist.
 */
#include "sheenvale/subtitles/subtitle_routes.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sheenvale {
namespace {

HTTPResponse refuse(int status, std::string_view text) { return HTTPResponse::text(status, text); }

// The text must be a number to its last byte: "+7" gives 7, while "", "7x" and a value too large
// for long long give nothing. A minus sign is accepted, so callers check the range themselves.
std::optional<long long> whole(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An absent name and a malformed number both give nothing, so value_or in the caller covers both.
// from_chars also reads "nan" and "inf"; the comparisons in subtitles() have to cope with them.
std::optional<double> floating(const std::map<std::string, std::string>& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  std::string_view s = it->second;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Converting NaN or infinity to an integer is undefined, so both become 0 first. Otherwise the
// fraction is dropped: 3.9 gives 3.
long long cut(double v) { return std::isfinite(v) ? static_cast<long long>(std::trunc(v)) : 0; }

}  // namespace

std::string subtitle_query(const SubtitleKey& k) {
  std::string q = "?q=" + std::to_string(k.quality) + "&hdr=" + (k.hdr ? "1" : "0");
  if (k.hdr) {
    // Saturation travels in hundredths, rounded, so 1.25 is written as 125; the other three lose
    // their fraction.
    q += "&sat=" + std::to_string(std::llround(k.saturation * 100)) +
         "&con=" + std::to_string(cut(k.contrast)) + "&mid=" + std::to_string(cut(k.middle_grey)) +
         "&peak=" + std::to_string(cut(k.peak));
  }
  if (!k.up.empty()) q += "&up=" + k.up;
  if (k.blacks) q += "&blacks=1";
  if (k.tv) {
    q += "&tv=1&audio=" + std::to_string(k.audio);
    if (k.aac) q += "&snd=aac";
    q += "&maxh=" + std::to_string(k.max_height);
  }
  if (k.abr >= 1) q += "&abr=" + std::to_string(k.abr) + "&seg=" + std::to_string(k.seg);
  if (k.src_pq) q += "&src=pq";
  if (k.pgs) q += "&pgs=" + std::to_string(*k.pgs);
  return q;
}

std::string subtitle_playlist(const SubtitleTitle& t, long long track, const std::string& query) {
  // A title without a frame rate counts as 1 fps, which keeps the divisions below away from zero.
  const double fps = t.fps_num > 0 ? static_cast<double>(t.fps_num) / t.fps_den : 1;
  // 144 frames at 24000/1001 fps last 6.006 s, which rounds to a target of 6. Very short groups
  // still announce 1.
  long long target = std::max<long long>(std::llround(t.gop / fps), 1);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                    "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (long long i = 0; i < t.segments; ++i) {
    // The last segment holds only the frames left over: with 1000 frames and a gop of 144, segment
    // 6 has 1000 - 864 = 136, or 5.666667 s at 24 fps.
    long long frames = std::min<long long>(t.frames - i * t.gop, t.gop);
    char len[64];
    std::snprintf(len, sizeof len, "%.6f", static_cast<double>(frames) / fps);
    // The address is relative to the playlist's own: beside "3.m3u8", "3/0.vtt" comes back to
    // subtitles() as track 3 with the tail "/0.vtt".
    out += "#EXTINF:" + std::string(len) + ",\n" + std::to_string(track) + "/" + std::to_string(i) +
           ".vtt" + query + "\n";
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

tl::expected<SubtitleTitle, EnhanceError> SubtitleRoutes::tv_info(const std::string& item) {
  const std::string key = "tv/" + item;
  {
    std::lock_guard lock(lock_);
    if (auto it = infos_.find(key); it != infos_.end()) return it->second;
  }
  // lock_ is not held while loading, so a slow title does not hold up the others. Two first
  // requests may both load the same item, and the later result replaces the earlier. A failure is
  // not stored, so the next request tries again.
  auto loaded = load_(item);
  if (!loaded) return loaded;
  std::lock_guard lock(lock_);
  infos_[key] = *loaded;
  return loaded;
}

HTTPResponse SubtitleRoutes::subtitles(const SubtitleKey& key, std::string_view path,
                                       const std::map<std::string, std::string>& query) {
  std::size_t digits = 0;
  while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9') ++digits;
  auto track_number = whole(path.substr(0, digits));
  // The upper bound also makes the cast to int below lossless.
  if (digits == 0 || !track_number || *track_number > 1000000) return refuse(404, "not found\n");
  const int track = static_cast<int>(*track_number);
  const std::string_view tail = path.substr(digits);

  auto info = tv_info(key.item);
  if (!info) return refuse(503, info.error().text() + "\n");
  const double seg_len =
      info->fps_num > 0 ? static_cast<double>(info->gop) * info->fps_den / info->fps_num : 0;

  if (tail == ".m3u8") {
    return HTTPResponse::text(200, subtitle_playlist(*info, track, subtitle_query(key)),
                              "application/vnd.apple.mpegurl");
  }
  if (tail == "/head.ass" || tail == "/events") {
    auto header = text_.ass_header(info->parts, key.item, track);
    if (!header) return refuse(404, header.error().text() + "\n");
    if (!*header) return refuse(404, "no such ASS track\n");
    if (tail == "/head.ass") return HTTPResponse::text(200, **header, "text/x-ssa; charset=utf-8");
    double from = floating(query, "from").value_or(0);
    // Written as a negation so that NaN becomes 0 along with negative values; the check of from
    // against to refuses NaN in the same way.
    if (!(from > 0)) from = 0;
    double to = floating(query, "to").value_or(from + 10);
    if (!(from < to)) return refuse(400, "from must come before to\n");
    auto events = text_.ass_events(info->parts, key.item, track, from, to, info->pictures);
    if (!events) return refuse(404, events.error().text() + "\n");
    return HTTPResponse::text(200, *events, "text/plain; charset=utf-8");
  }
  constexpr std::string_view kVtt = ".vtt";
  // At least one character must stand between the slash and the suffix, so "/.vtt" falls through
  // to the 404.
  if (tail.size() > 1 + kVtt.size() && tail.front() == '/' &&
      tail.substr(tail.size() - kVtt.size()) == kVtt) {
    auto index = whole(tail.substr(1, tail.size() - 1 - kVtt.size()));
    if (!index || *index < 0 || *index >= info->segments) return refuse(404, "not found\n");
    // Multiplying the index, instead of adding lengths up, keeps rounding errors from growing: at
    // 6.006 s a segment, index 10 runs from 60.06 to 66.066.
    const double from = static_cast<double>(*index) * seg_len;
    auto doc = text_.segment(info->parts, key.item, track, from, from + seg_len, info->pictures);
    if (!doc) return refuse(404, doc.error().text() + "\n");
    return HTTPResponse::text(200, *doc, "text/vtt; charset=utf-8");
  }
  return refuse(404, "not found\n");
}

}  // namespace sheenvale
