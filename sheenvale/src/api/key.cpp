/*
 * Turns an item id and its query into a Key, and a Key back into the query that playlist links
 * carry. parse_key limits numbers to their ranges and uses a fallback for what is absent or
 * unreadable, so odd input gives a usable key and not an error. carried_query writes the limited
 * values, so a followed link parses to an equal key. Key equality tells whether two requests want
 * the same run.
 */
#include "sheenvale/api/key.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sheenvale/title/stream_info.hpp"

namespace sheenvale {

// The rate, the first value and the tone apart from its peak are not compared, so a request that
// differs only in those still counts as the same key.
bool Key::operator==(const Key& o) const {
  return item == o.item && quality == o.quality && hdr == o.hdr && blacks == o.blacks &&
         fi == o.fi && fi_first == o.fi_first && fx == o.fx && up == o.up &&
         tone.peak == o.tone.peak && tv == o.tv && audio == o.audio && aac == o.aac &&
         max_height == o.max_height && abr == o.abr && seg == o.seg && src_pq == o.src_pq &&
         pgs == o.pgs;
}

// The whole text must be a number: "12" and "+12" give 12, while "12x", "1.5", an empty text and a
// value beyond 64 bits count as absent. from_chars takes no plus sign, hence the skip.
std::optional<long long> query_int(const Query& query, const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  const std::string& s = it->second;
  const char* begin = s.data();
  if (!s.empty() && s[0] == '+') ++begin;
  long long v = 0;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || begin == end) return std::nullopt;
  return v;
}

// strtod also accepts "nan" and "inf", so the caller has to deal with values that are not finite.
std::optional<double> query_double(const Query& query, const std::string& name) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  if (end != it->second.c_str() + it->second.size()) return std::nullopt;
  return v;
}

namespace {

// The limit is applied in 64 bits before the cast, so a huge number ends at hi instead of
// wrapping.
int limited(std::optional<long long> v, long long lo, long long hi, int fallback) {
  if (!v) return fallback;
  return static_cast<int>(std::clamp(*v, lo, hi));
}

bool is(const Query& q, const std::string& name, const std::string& value) {
  auto it = q.find(name);
  return it != q.end() && it->second == value;
}

// A tone value: the query's whole number (or the fallback) limited to [lo, hi]; a decimal such
// as "50.5" counts as absent.
double number(const Query& q, const std::string& name, double fallback, double lo, double hi) {
  auto v = query_int(q, name);
  return std::clamp(v ? static_cast<double>(*v) : fallback, lo, hi);
}

}  // namespace

Key parse_key(const std::string& item, const Query& q) {
  Key k;
  k.tv = is(q, "tv", "1");
  if (k.tv) {
    auto audio = query_int(q, "audio");
    k.audio = audio && *audio >= 0 ? static_cast<int>(std::min<long long>(*audio, 1 << 30)) : 0;
    k.aac = is(q, "snd", "aac");
    auto maxh = query_int(q, "maxh");
    k.max_height = maxh ? static_cast<int>(std::clamp<long long>(*maxh, 144, 1 << 20)) : 2160;
    auto abr = query_int(q, "abr");
    k.abr = abr && *abr >= 0 ? static_cast<int>(std::min<long long>(*abr, 1 << 30)) : 0;
    auto pgs = query_int(q, "pgs");
    if (pgs && *pgs >= 0) k.pgs = static_cast<int>(std::min<long long>(*pgs, 1 << 30));
  }
  bool ladder = k.tv && k.abr != 0;
  if (ladder) {
    k.seg = limited(query_int(q, "seg"), 1, 4, 4);
    k.src_pq = is(q, "src", "pq");
    auto rate = query_int(q, "rate");
    // The rate cannot pass the rung's own abr: with abr=8000, rate=9000 becomes 8000. Zero means
    // the client stated none.
    k.rate = rate ? static_cast<int>(std::clamp<long long>(*rate, 0, k.abr)) : 0;
  }
  double peak_fallback = k.tv ? 1000 : 0;
  k.item = item;
  k.quality = limited(query_int(q, "q"), 1, 4, 2);
  k.hdr = is(q, "hdr", "1");
  k.fi = is(q, "fi", "1") || is(q, "fi", "2");
  k.fi_first = is(q, "fi", "2");
  if (k.fi) k.fx = limited(query_int(q, "fx"), 20, 25, 20);
  k.blacks = is(q, "blacks", "1");
  if (k.hdr) {
    k.tone.middle_grey = number(q, "mid", 50, 10, 100);
    auto asked = query_int(q, "peak");
    // An absent peak becomes 1000 for a TV stream and 406 otherwise, because the fallback 0 falls
    // under 1. A stated peak of 300 is raised to 400.
    double peak = asked ? static_cast<double>(*asked) : peak_fallback;
    k.tone.peak = peak < 1 ? 406 : std::clamp(peak, 400.0, 1400.0);
    k.tone.contrast = number(q, "con", 100, 0, 200);
    k.tone.saturation = number(q, "sat", 100, 0, 200) / 100;
    k.tone.strength = number(q, "str", 100, 0, 100);
    k.tone.bt601 = false;
  }
  if (auto it = q.find("up"); it != q.end() && it->second != "0") k.up = it->second;
  // A ladder stream takes no look, interpolation or upscaler from its query. The reset has to
  // follow the parsing above, which would otherwise fill these fields again.
  if (ladder) {
    k.tone = ToneParams{};
    k.hdr = k.blacks = k.fi = k.fi_first = false;
    k.fx = 20;
    k.up.clear();
  }
  // A value outside 32 unsigned bits is dropped, not limited.
  if (auto first = query_int(q, "first"); first && *first >= 0 && *first <= 0xFFFFFFFFLL) {
    k.first = *first;
  }
  return k;
}

std::string carried_query(const Key& k) {
  auto whole = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
  std::string q = "?q=" + std::to_string(k.quality) + "&hdr=" + (k.hdr ? "1" : "0");
  if (k.hdr) {
    // Saturation is kept as a factor and written in percent, 1.5 as 150. It is rounded because the
    // product can land just under the whole number, which truncation would lower by one.
    q += "&sat=" + std::to_string(std::lround(k.tone.saturation * 100)) +
         "&con=" + whole(k.tone.contrast) + "&mid=" + whole(k.tone.middle_grey) +
         "&peak=" + whole(k.tone.peak) + "&str=" + whole(k.tone.strength);
  }
  if (k.fi_first) {
    q += "&fi=2";
  } else if (k.fi) {
    q += "&fi=1";
  }
  if (k.fi && k.fx != 20) q += "&fx=" + std::to_string(k.fx);
  // Escaped, so a method name cannot add query pairs of its own to the links.
  if (!k.up.empty()) q += "&up=" + percent_encode(k.up);
  if (k.blacks) q += "&blacks=1";
  if (k.tv) {
    q += "&tv=1&audio=" + std::to_string(k.audio);
    if (k.aac) q += "&snd=aac";
    q += "&maxh=" + std::to_string(k.max_height);
  }
  if (k.abr >= 1) q += "&abr=" + std::to_string(k.abr) + "&seg=" + std::to_string(k.seg);
  if (k.src_pq) q += "&src=pq";
  if (k.pgs) q += "&pgs=" + std::to_string(*k.pgs);
  if (k.first) q += "&first=" + std::to_string(*k.first);
  return q;
}

}  // namespace sheenvale
