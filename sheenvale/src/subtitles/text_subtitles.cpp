/*
 * Reads text subtitles out of a title's parts through ffmpeg, a window of time at a time, and
 * answers from what it has collected. segment and ass_events first look whether the wanted span is
 * already covered; if not, they run reader_, parse its output, move the times from the part's
 * clock to the title's and add the result to the Track. The answer is then built from the Track,
 * not from the fresh read. lock_ guards the caches and is released while reader_ runs, so each
 * method takes it again to store and to write out.
 */
#include "sheenvale/subtitles/text_subtitles.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "keel/core/frame_slot.hpp"
#include "keel/core/text.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/ffmpeg/child.hpp"
#include "sheenvale/ffmpeg/pictures.hpp"
#include "sheenvale/ffmpeg/title_probe.hpp"

namespace sheenvale {
namespace {

// Output past this size cancels the child, and the window then counts as not ended well.
constexpr std::size_t kMaxWindowText = std::size_t{32} << 20;
constexpr std::chrono::milliseconds kWindowTimeLimit{60000};

// Empty pieces are kept and there is at least one piece, even for empty text: "a,,b" gives "a", ""
// and "b". The pieces are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "01:02.500" → 62.5: pieces at ":" (empty ones dropped), each a decimal number.
std::optional<double> clock_time(std::string_view s) {
  double value = 0;
  bool any = false;
  for (std::string_view piece : split(s, ":")) {
    if (piece.empty()) continue;
    double v = 0;
    // The fixed format refuses exponents, and the check on end refuses trailing characters, so
    // "1.5s" makes the whole time invalid.
    auto [end, ec] =
        std::from_chars(piece.data(), piece.data() + piece.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    // Each further piece lifts the earlier ones by a factor of 60: "1:02:03.5" goes through 1 and
    // 62 to 3723.5.
    value = value * 60 + v;
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

std::string input_text(const TvPart& part) { return part.local_path ? *part.local_path : part.url; }

// One span must hold the whole window. Spans that merely touch are not joined: with 0 to 120 and
// 120 to 240 covered, a window from 115 to 125 is read again.
bool inside(const std::vector<std::pair<double, double>>& spans, double from, double to) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const auto& s) { return s.first <= from && to <= s.second; });
}

}  // namespace

std::vector<Cue> parse_webvtt(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Only a carriage return right before a newline is dropped, so that a blank line is "\n\n" for
    // the split below whichever line ending the input uses.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  std::vector<Cue> cues;
  for (std::string_view block : split(text, "\n\n")) {
    auto lines = split(block, "\n");
    // A cue may carry an identifier line above its timing line, so the arrow is searched for and
    // the lines before it are ignored. Blocks without an arrow, such as the file header or a note,
    // yield no cue.
    auto timing = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
      return l.find(" --> ") != std::string_view::npos;
    });
    if (timing == lines.end()) continue;
    auto sides = split(*timing, " --> ");
    if (sides.size() != 2) continue;
    auto start = clock_time(trim_blanks(sides[0]));
    if (!start) continue;
    std::vector<std::string_view> right;
    // What follows the first space after the end time is the cue's settings: "00:05.000
    // align:start" gives the end 5 and the settings "align:start".
    auto space = sides[1].find(' ');
    for (auto piece :
         {sides[1].substr(0, space),
          space == std::string_view::npos ? std::string_view() : sides[1].substr(space + 1)}) {
      if (!piece.empty()) right.push_back(piece);
    }
    if (right.empty()) continue;
    auto end = clock_time(right[0]);
    if (!end) continue;
    Cue cue;
    cue.start = *start;
    cue.end = *end;
    // The leading space is stored with the settings so that segment() can append them straight
    // after the end time, with or without settings.
    if (right.size() > 1) cue.settings = " " + std::string(right[1]);
    for (auto it = timing + 1; it != lines.end(); ++it) {
      if (it != timing + 1) cue.text += "\n";
      cue.text += *it;
    }
    if (cue.text.empty()) continue;
    cues.push_back(std::move(cue));
  }
  return cues;
}

std::string vtt_time(double t) {
  // Rounding to whole milliseconds before splitting lets a carry reach every field: 59.9996
  // becomes 60000 ms and prints as 00:01:00.000, not as 60 seconds. Times below zero print as
  // zero.
  long long ms = std::llround(std::max(t, 0.0) * 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, (ms / 60000) % 60,
                (ms / 1000) % 60, ms % 1000);
  return buf;
}

namespace {
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  std::size_t begin = 0;
  // The loop runs one step past the last character so that a final line without a line break is
  // handed on too. Empty lines are skipped, which also makes "\r\n" act as a single break.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (!end) {
      char c = text[i];
      end = c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    if (end) {
      if (i > begin) fn(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
}
}  // namespace

std::vector<AssEvent> parse_ass_events(std::string_view text) {
  std::vector<AssEvent> out;
  constexpr std::string_view kDialogue = "Dialogue:";
  each_line(text, [&](std::string_view line) {
    // return leaves only the lambda, so an unusable line is skipped and the next ones are still
    // read.
    if (line.substr(0, kDialogue.size()) != kDialogue) return;
    std::string_view rest = line.substr(kDialogue.size());
    std::vector<std::string_view> fields;
    // Only the first three commas separate fields, because the spoken text may contain commas
    // itself. "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi, you" gives 1, 2.5 and the
    // rest "0,Default,,0,0,0,,Hi, you", without the two times.
    for (int i = 0; i < 3; ++i) {
      auto comma = rest.find(',');
      if (comma == std::string_view::npos) return;
      fields.push_back(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    fields.push_back(rest);
    auto start = clock_time(fields[1]);
    auto end = clock_time(fields[2]);
    if (!start || !end) return;
    out.push_back(
        {*start, *end, std::string(trim_blanks(fields[0])) + "," + std::string(fields[3])});
  });
  return out;
}

// Keeps everything up to the first event line. Each line gets its newline back, since split
// removes it.
std::string ass_header_of(std::string_view text) {
  std::string header;
  for (std::string_view line : split(text, "\n")) {
    if (line.substr(0, 9) == "Dialogue:") break;
    header += line;
    header += "\n";
  }
  return header;
}

tl::expected<WindowRead, EnhanceError> ffmpeg_window(const TvPart& part, int track, double from,
                                                     double seconds, std::string_view format,
                                                     std::string_view codec) {
  auto tool = ffmpeg_tool("ffmpeg");
  if (!tool) return tl::unexpected(EnhanceError(std::string(kNoFfmpeg)));
  auto input = input_arguments(part);
  if (!input) return tl::unexpected(input.error());
  std::vector<std::string> a{"-hide_banner", "-nostdin", "-loglevel", "error"};
  // The seek and the length stand before the input arguments, so ffmpeg applies them to reading
  // the input.
  if (from > 0) a.insert(a.end(), {"-ss", fmt(3, from)});
  // With -copyts and -start_at_zero the times stay on the part's own clock, counted from its
  // start, instead of restarting at the seek point. Callers rely on this: they add only the part's
  // offset, not the start of the window.
  a.insert(a.end(), {"-t", fmt(3, seconds), "-copyts", "-start_at_zero"});
  a.insert(a.end(), input->begin(), input->end());
  // "0:s:N" counts subtitle streams alone, so track is a position among those and not a stream
  // index of the file.
  a.insert(a.end(), {"-map", "0:s:" + std::to_string(track), "-vn", "-an", "-dn", "-map_chapters",
                     "-1", "-c:s", std::string(codec), "-f", std::string(format), "pipe:1"});
  auto child = Child::start(*tool, std::move(a), {kWindowTimeLimit, std::nullopt});
  if (!child) return tl::unexpected(child.error());
  std::string bytes;
  bool cut = false;
  while (auto piece = (*child)->read_some()) {
    bytes += *piece;
    if (bytes.size() > kMaxWindowText) {
      cut = true;
      (*child)->cancel();
      break;
    }
  }
  ChildEnd end = (*child)->finish();
  // A cancelled read may end in the middle of a character, hence the conversion to valid UTF-8.
  // The text is returned even when cut; ended_well tells the caller that it must not count the
  // window as covered.
  return WindowRead{keel::core::text::to_valid_utf8(bytes), end.ok && !cut};
}

TextSubtitles::TextSubtitles(WindowReader reader, CodecLister codecs, PictureStartReader starts)
    : reader_(std::move(reader)), lister_(std::move(codecs)), starts_reader_(std::move(starts)) {
  // An empty function passed for the codecs or the picture start is replaced by the real probe.
  if (!lister_) lister_ = [](std::string_view input) { return subtitle_codecs(input); };
  if (!starts_reader_) starts_reader_ = [](std::string_view input) { return picture_start(input); };
}

double TextSubtitles::picture_shift(const TvPart& part, PictureRate rate) {
  if (rate.num <= 0) return 0;
  const std::string input = input_text(part);
  std::optional<double> start;
  {
    std::lock_guard lock(lock_);
    if (auto it = starts_.find(input); it != starts_.end()) start = it->second;
  }
  // The probe runs without the lock. A failed one is logged and not stored, so the cues go out
  // unshifted this time and the next request probes again.
  if (!start) {
    auto read = starts_reader_(input);
    if (!read) {
      logf("service: the picture start of a subtitled title is not known (" + read.error().text() +
           "); its cues keep the title's times");
      return 0;
    }
    start = *read;
    std::lock_guard lock(lock_);
    starts_[input] = *start;
  }
  return keel::core::frame_slot::first_slot_shift(*start, rate.num, rate.den);
}

tl::expected<std::vector<std::string>, EnhanceError> TextSubtitles::codecs_of(
    const std::vector<TvPart>& parts, const std::string& item) {
  std::lock_guard lock(lock_);
  // Returned by value, so the caller's list stays valid after the lock is released. Only a
  // successful list is stored, and the first part's list stands for the whole title.
  if (auto it = codecs_.find(item); it != codecs_.end()) return it->second;
  if (parts.empty()) return std::vector<std::string>{};
  // Held across the probe on purpose: the first requests of a title wait for one run.
  auto list = lister_(input_text(parts.front()));
  if (list) codecs_[item] = *list;
  return list;
}

// The caller must hold lock_. The first use of a track creates an empty entry, so the covered
// lookups need no separate check for an unknown track.
TextSubtitles::Track& TextSubtitles::track_locked(const std::string& item, int track) {
  return tracks_[item + "/" + std::to_string(track)];
}

tl::expected<std::string, EnhanceError> TextSubtitles::segment(const std::vector<TvPart>& parts,
                                                               const std::string& item, int track,
                                                               double from, double to,
                                                               PictureRate rate) {
  auto codecs = codecs_of(parts, item);
  if (!codecs) return tl::unexpected(codecs.error());
  if (track < 0 || static_cast<std::size_t>(track) >= codecs->size()) {
    return tl::unexpected(EnhanceError("no such subtitle track"));
  }
  bool covered;
  {
    std::lock_guard lock(lock_);
    covered = inside(track_locked(item, track).covered, from, to);
  }
  if (!covered) {
    const TvPart& part = parts[part_for_time(parts, from)];
    const double off = part.offset;
    // Reading starts 15 s early to catch cues that began before the window and are still showing.
    // With a part offset of 3000, from = 3600 gives a start of 585 on the part's clock.
    const double start = std::max(from - off - 15, 0.0);
    auto read = reader_(part, track, start, 135, "webvtt", "webvtt");
    if (!read) return tl::unexpected(read.error());
    auto cues = parse_webvtt(read->text);
    std::lock_guard lock(lock_);
    Track& t = track_locked(item, track);
    for (auto& c : cues) {
      c.start += off;
      c.end += off;
      t.cues.insert(std::move(c));
    }
    // The 15 s of lead are left out of the span, since cues from before the read may still show
    // there: offset 3000 and start 585 cover 3600 to 3720. After a failed or cut read the cues are
    // kept but no span is added, so a later request reads again.
    if (read->ended_well)
      t.covered.emplace_back(std::max(off + start + 15, 0.0), off + start + 135);
  }
  // The shift goes only into the timestamp map at the head; the cue times below stay on the
  // title's clock.
  const double shift = parts.empty() ? 0 : picture_shift(parts[part_for_time(parts, from)], rate);
  std::string out = "WEBVTT\n" + keel::core::frame_slot::timestamp_map(shift) + "\n\n";
  std::lock_guard lock(lock_);
  for (const Cue& c : track_locked(item, track).cues) {
    // Stopping here relies on the cues being ordered by start. A cue that crosses a boundary
    // appears in both segments: one from 4 to 8 is written for 0 to 6 and again for 6 to 12.
    if (c.start >= to) break;
    if (c.end <= from) continue;
    out += vtt_time(c.start) + " --> " + vtt_time(c.end) + c.settings + "\n" + c.text + "\n\n";
  }
  return out;
}

// An error means that reading failed; an empty optional means that the track does not exist or is
// not ASS or SSA.
tl::expected<std::optional<std::string>, EnhanceError> TextSubtitles::ass_header(
    const std::vector<TvPart>& parts, const std::string& item, int track) {
  auto codecs = codecs_of(parts, item);
  if (!codecs) return tl::unexpected(codecs.error());
  if (track < 0 || static_cast<std::size_t>(track) >= codecs->size()) return std::nullopt;
  const std::string& codec = (*codecs)[static_cast<std::size_t>(track)];
  if (codec != "ass" && codec != "ssa") return std::nullopt;
  {
    std::lock_guard lock(lock_);
    if (auto& h = track_locked(item, track).header) return h;
  }
  // The header comes before the first event, so a single second from the start of the first part
  // is enough.
  auto read = reader_(parts.front(), track, 0, 1.0, "ass", "copy");
  if (!read) return tl::unexpected(read.error());
  // Stricter than the windows: a partial header is neither stored nor sent, because the stored one
  // would be used for every later request.
  if (!read->ended_well) {
    return tl::unexpected(EnhanceError("ffmpeg could not read this title's subtitles."));
  }
  std::string header = ass_header_of(read->text);
  std::lock_guard lock(lock_);
  track_locked(item, track).header = header;
  return header;
}

tl::expected<std::string, EnhanceError> TextSubtitles::ass_events(const std::vector<TvPart>& parts,
                                                                  const std::string& item,
                                                                  int track, double from, double to,
                                                                  PictureRate rate) {
  bool covered;
  {
    std::lock_guard lock(lock_);
    covered = inside(track_locked(item, track).events_covered, from, to);
  }
  if (!covered && !parts.empty()) {
    const TvPart& part = parts[part_for_time(parts, from)];
    const double off = part.offset;
    const double start = std::max(from - off - 15, 0.0);
    // Short requests still read ahead: 600 to 610 reads 135 s from 585 and covers up to 720, which
    // serves the following requests from memory. A 300 s request reads 315 s.
    const double seconds = std::max(to - from, 120.0) + 15;
    auto read = reader_(part, track, start, seconds, "ass", "copy");
    if (!read) return tl::unexpected(read.error());
    auto events = parse_ass_events(read->text);
    std::lock_guard lock(lock_);
    Track& t = track_locked(item, track);
    for (auto& e : events) {
      e.start += off;
      e.end += off;
      // Numbers follow the order in which events were stored, not their times, and go out with
      // each event as its third field.
      long long order = static_cast<long long>(t.events.size());
      t.events.emplace(std::move(e), order);
    }
    if (read->ended_well) {
      t.events_covered.emplace_back(std::max(off + start + 15, 0.0), off + start + seconds);
    }
  }
  const double shift = parts.empty() ? 0 : picture_shift(parts[part_for_time(parts, from)], rate);
  std::string out = "; covered\n";
  std::lock_guard lock(lock_);
  for (const auto& [e, order] : track_locked(item, track).events) {
    // Here the shift is applied to the times themselves, so the window is compared with shifted
    // times as well.
    if (e.start - shift >= to) break;
    if (e.end - shift <= from) continue;
    // Each line is start in ms, duration in ms, order and the remaining fields. With a shift of
    // 0.5, an event from 10.5 to 12.5 begins "10000,2000,". A start below zero is raised to 0
    // while the duration stays whole.
    out += std::to_string(std::max(std::llround((e.start - shift) * 1000), 0LL)) + "," +
           std::to_string(std::llround((e.end - e.start) * 1000)) + "," + std::to_string(order) +
           "," + e.rest + "\n";
  }
  return out;
}

}  // namespace sheenvale
