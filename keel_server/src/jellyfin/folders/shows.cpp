/*
 * Recognises shows, seasons and episodes from file and folder names alone. Shows::of passes each
 * title through read_title, which cleans the file name, finds an episode marker and works out
 * season and show folder. The episodes are then grouped by a normalised show name, weak markers
 * are dropped unless enough similar files support them, and the rest is sorted into seasons. The
 * finished tables refer to each other by position in the show list, so that list must keep its
 * order. The lookup methods at the end read these tables and take apart the keys built here.
 */
#include "keel/server/jellyfin/folders/shows.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <set>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/core/text.hpp"
#include "keel/server/tvmaze/cache.hpp"

namespace keel::server::jellyfin::shows {

namespace {

namespace ascii = core::ascii;
namespace text = core::text;

// Folders whose titles are extras of a film or show, never episodes.
constexpr std::array<std::string_view, 15> kExtrasFolders = {"nc",
                                                             "pv",
                                                             "cm",
                                                             "menu",
                                                             "menus",
                                                             "bonus",
                                                             "extras",
                                                             "sample",
                                                             "bd menu",
                                                             "bonuses",
                                                             "samples",
                                                             "trailers",
                                                             "featurettes",
                                                             "audio commentary",
                                                             "behind the scenes"};

constexpr std::array<std::string_view, 8> kSpecialsFolders = {
    "sp", "sps", "ova", "oad", "ovas", "oads", "special", "specials"};

// Folder names that say nothing about the show inside them.
constexpr std::array<std::string_view, 12> kGenericFolders = {
    "tv",     "new",    "shows",    "anime",    "video",     "media",
    "series", "videos", "tv shows", "complete", "tv series", "downloads"};

constexpr std::array<std::string_view, 34> kReleaseWords = {
    "bluray", "blu-ray", "bdrip", "brrip", "bd",       "bdremux", "remux", "web-dl", "webdl",
    "webrip", "web",     "hdtv",  "hdrip", "dvdrip",   "dvd",     "x264",  "x265",   "h264",
    "h265",   "h 264",   "hevc",  "avc",   "aac",      "ac3",     "dts",   "flac",   "10bit",
    "8bit",   "hdr",     "uhd",   "4k",    "complete", "repack",  "proper"};

// Codec names and picture heights that look like episode numbers.
constexpr std::array<std::uint32_t, 7> kNotEpisodes = {264, 265, 480, 576, 720, 1080, 2160};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Underscore is not a word character, so it separates words just as a space or a dash does.
// Letters and numbers outside ASCII do count, so a digit directly after a Japanese letter does not
// start a word.
bool is_word_char(char32_t c) {
  if (c < 0x80) return ascii::is_letter(c) || ascii::is_digit(c);
  const auto type = u_charType(static_cast<UChar32>(c));
  return u_isUAlphabetic(static_cast<UChar32>(c)) || type == U_DECIMAL_DIGIT_NUMBER ||
         type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_letter_char(char32_t c) {
  if (c < 0x80) return ascii::is_letter(c);
  return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

char32_t char_at(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  return text::decode_next(s, p);
}

// Needs pos above zero. It steps back over at most three UTF-8 continuation bytes to reach the
// lead byte, and the cut at pos keeps the decoder from reading further.
char32_t char_before(std::string_view s, std::size_t pos) {
  std::size_t b = pos - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && pos - b < 4) --b;
  return char_at(s.substr(0, pos), b);
}

bool word_start(std::string_view s, std::size_t pos) {
  return pos == 0 || !is_word_char(char_before(s, pos));
}

bool is_digit_at(std::string_view s, std::size_t pos) {
  return pos < s.size() && ascii::is_digit(s[pos]);
}

// Returns zero at or behind the end of the text, so callers need no bounds check of their own.
std::size_t digit_run(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (is_digit_at(s, pos + n)) ++n;
  return n;
}

// The position behind a version suffix ("v2") at `pos`, or `pos` when there is none.
std::size_t past_version(std::string_view s, std::size_t pos) {
  if (pos < s.size() && (s[pos] == 'v' || s[pos] == 'V')) {
    const auto n = digit_run(s, pos + 1);
    if (n > 0) return pos + 1 + n;
  }
  return pos;
}

// A version suffix does not spoil the end of a number: in "05v2" the position after "05" is a word
// end because "v2" reaches the end of the text. In "05v2x" it is not.
bool word_end(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return true;
  const auto behind = past_version(s, pos);
  if (behind != pos) return behind == s.size() || !is_word_char(char_at(s, behind));
  return !is_word_char(char_at(s, pos));
}

// Callers pass between one and nine digits, which fit in 32 bits, so the fallback of zero does not
// stand for a real overflow there.
std::uint32_t number_of(std::string_view digits) {
  return core::num::parse_u32(digits).value_or(0);
}

// Rejects numbers that more likely name a codec, a picture height or a year. The year test needs
// exactly four digits. The dashed and bare markers use this check; explicit ones such as "S01E480"
// do not.
bool excluded_number(std::uint32_t n, std::size_t digits) {
  if (std::find(kNotEpisodes.begin(), kNotEpisodes.end(), n) != kNotEpisodes.end()) return true;
  return digits == 4 && n >= 1900 && n <= 2099;
}

bool is_separator(char c) { return c == ' ' || c == '-' || c == '.'; }

// S01E02, S01 E02, S1.EP02, S01E01-E02: season and episode.
std::optional<Marker> season_episode_marker(std::string_view lc) {
  for (std::size_t pos = 0; pos < lc.size(); ++pos) {
    if (lc[pos] != 's' || !word_start(lc, pos)) continue;
    const auto sd = digit_run(lc, pos + 1);
    if (sd < 1 || sd > 2) continue;
    std::size_t k = pos + 1 + sd;
    while (k < lc.size() && is_separator(lc[k])) ++k;
    if (lc.substr(k, 2) == "ep") {
      k += 2;
    } else if (k < lc.size() && lc[k] == 'e') {
      k += 1;
    } else {
      continue;
    }
    const auto ed = digit_run(lc, k);
    if (ed < 1 || ed > 4) continue;
    const auto episode = number_of(lc.substr(k, ed));
    k += ed;
    for (;;) {
      std::size_t at = k;
      if (lc.substr(at, 2) == "-e") {
        at += 2;
      } else if (at < lc.size() && lc[at] == 'e') {
        at += 1;
      } else {
        break;
      }
      const auto more = digit_run(lc, at);
      // A further "e" without digits is not part of the range, so k stays behind the last complete
      // number and the word-end test decides.
      if (more < 1 || more > 4) break;
      k = at + more;
    }
    if (!word_end(lc, k)) continue;
    return Marker{pos, past_version(lc, k), number_of(lc.substr(pos + 1, sd)), episode,
                  MarkerKind::Marked};
  }
  return std::nullopt;
}

// 1x02 and 10x103.
std::optional<Marker> cross_marker(std::string_view lc) {
  // Starts at 1 because a season digit must come before the "x". The limits on both digit runs
  // turn away picture sizes such as "1920x1080", and "x264" fails because no digit precedes it.
  for (std::size_t pos = 1; pos < lc.size(); ++pos) {
    if (lc[pos] != 'x') continue;
    std::size_t b = pos;
    while (b > 0 && ascii::is_digit(lc[b - 1])) --b;
    const auto sd = pos - b;
    if (sd < 1 || sd > 2 || !word_start(lc, b)) continue;
    const auto ed = digit_run(lc, pos + 1);
    if (ed < 2 || ed > 3 || !word_end(lc, pos + 1 + ed)) continue;
    return Marker{b, past_version(lc, pos + 1 + ed), number_of(lc.substr(b, sd)),
                  number_of(lc.substr(pos + 1, ed)), MarkerKind::Marked};
  }
  return std::nullopt;
}

std::optional<Marker> episode_word_marker(std::string_view lc) {
  // A longer word is tried over the whole text before a shorter one, so "episode 3" wins even if
  // "e12" stands earlier. A lone "e" is weak evidence and needs at least two digits directly
  // behind it.
  for (const std::string_view word : {"episode", "ep", "e"}) {
    for (auto pos = lc.find(word); pos != std::string_view::npos; pos = lc.find(word, pos + 1)) {
      if (!word_start(lc, pos)) continue;
      std::size_t k = pos + word.size();
      if (word != "e") {
        while (k < lc.size() && is_separator(lc[k])) ++k;
      }
      const auto d = digit_run(lc, k);
      if (d < (word == "e" ? 2u : 1u) || d > 4 || !word_end(lc, k + d)) continue;
      return Marker{pos, past_version(lc, k + d), std::nullopt, number_of(lc.substr(k, d)),
                    MarkerKind::Marked};
    }
  }
  return std::nullopt;
}

std::optional<Marker> dashed_marker(std::string_view lc) {
  for (auto pos = lc.find(" - "); pos != std::string_view::npos; pos = lc.find(" - ", pos + 1)) {
    const auto k = pos + 3;
    const auto d = digit_run(lc, k);
    if (d < 1 || d > 4 || !word_end(lc, k + d)) continue;
    const auto n = number_of(lc.substr(k, d));
    // An excluded number does not end the search. In "show - 1080 - 07" the first dash is passed
    // over and the second gives episode 7.
    if (excluded_number(n, d)) continue;
    return Marker{pos, past_version(lc, k + d), std::nullopt, n, MarkerKind::Dashed};
  }
  return std::nullopt;
}

// The weakest form: two or three digits standing alone, with a letter somewhere before them. The
// last match wins, so "area 51 07" gives 7. A number at the very start is taken as part of the
// name, as in "86 name 03", which gives 3.
std::optional<Marker> bare_marker(std::string_view lc) {
  std::optional<Marker> last;
  bool letter_seen = false;
  for (std::size_t pos = 0; pos < lc.size();) {
    if (!ascii::is_digit(lc[pos])) {
      std::size_t next = pos;
      // Steps over the whole character, so the scan does not stop inside a multi-byte sequence.
      const auto c = text::decode_next(lc, next);
      letter_seen = letter_seen || is_letter_char(c);
      pos = next;
      continue;
    }
    const auto d = digit_run(lc, pos);
    if (pos > 0 && (d == 2 || d == 3) && letter_seen && word_start(lc, pos) &&
        word_end(lc, pos + d)) {
      const auto n = number_of(lc.substr(pos, d));
      if (!excluded_number(n, d)) {
        last = Marker{pos, past_version(lc, pos + d), std::nullopt, n, MarkerKind::Bare};
      }
    }
    pos += d;
  }
  return last;
}

// Repeats until the length stays the same, because removing a mark can expose a space and the
// other way round. "name - ." becomes "name -", then "name".
std::string trim_name(std::string_view s) {
  std::string t = text::trim_white_space(s);
  static constexpr std::string_view kEdge = ",-.:_";
  for (;;) {
    const auto before = t.size();
    while (!t.empty() && kEdge.find(t.front()) != std::string_view::npos) t.erase(0, 1);
    while (!t.empty() && kEdge.find(t.back()) != std::string_view::npos) t.pop_back();
    t = text::trim_white_space(t);
    if (t.size() == before) return t;
  }
}

std::string join_words(std::string_view s) {
  const auto chars = text::decode_utf8_lossy(s);
  std::u32string out;
  bool gap = false;
  for (const char32_t c : chars) {
    if (text::is_white_space(c)) {
      // A gap is written just before the next visible character, which drops leading and trailing
      // white space and shrinks inner runs to one space.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(U' ');
    gap = false;
    out.push_back(c);
  }
  return text::encode_utf8(out);
}

std::optional<std::uint32_t> year_of(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !ascii::all_digits(s) || s.size() > 9) return std::nullopt;
  const auto n = number_of(s);
  if (n < 1900 || n > 2099) return std::nullopt;
  return n;
}

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return ascii::is_digit(c); });
}

bool has_letter(std::string_view s) {
  for (std::size_t p = 0; p < s.size();) {
    if (is_letter_char(text::decode_next(s, p))) return true;
  }
  return false;
}

std::string trimmed_lower(std::string_view s) { return ascii::lowered(text::trim_white_space(s)); }

// The season of a season or specials folder's name.
std::optional<std::uint32_t> folder_season(std::string_view name) {
  const std::string n = trimmed_lower(name);
  if (one_of(kSpecialsFolders, n)) return 0;
  std::size_t k = 0;
  if (n.starts_with("season")) {
    k = 6;
  } else if (n.starts_with("s")) {
    k = 1;
  } else {
    return std::nullopt;
  }
  while (k < n.size() && (is_separator(n[k]) || n[k] == '_')) ++k;
  const auto d = digit_run(n, k);
  if (d < 1 || d > 4 || k + d != n.size()) return std::nullopt;
  return number_of(std::string_view(n).substr(k, d));
}

std::string component_text(const std::filesystem::path& p) { return p.filename().string(); }

// What one file name and its folders tell about an episode, before shows are formed. The season
// stays 1 if nothing names another. folder_path may be set without folder_name, when the name is
// not valid UTF-8.
struct Episode {
  std::string id;
  std::string show_from_file;
  std::string title;
  std::uint32_t season = 1;
  std::uint32_t number = 0;
  MarkerKind kind = MarkerKind::Marked;
  std::optional<double> duration;
  bool in_season_folder = false;
  std::optional<std::string> folder_path;
  std::optional<std::string> folder_name;
  bool bracketed = false;
};

// The folder names that take part in the extras test: those below the library folder that
// holds the file, so a library kept under a folder named like an extra keeps its titles.
bool in_extras_folder(const std::filesystem::path& file,
                      std::span<const std::string> library_keys) {
  const auto parent = file.parent_path();
  const std::string key = folder_key(parent.string());
  std::size_t skip = 0;
  for (const auto& lib : library_keys) {
    if (lib.empty()) continue;
    // The character after the library key must be a slash, so "/media/tv" does not contain
    // "/media/tv2".
    const bool inside = key == lib || (key.size() > lib.size() && key.starts_with(lib) &&
                                       (key[lib.size()] == '/' || lib == "/"));
    if (!inside) continue;
    const std::filesystem::path lib_path(lib);
    std::size_t depth = 0;
    for (auto it = lib_path.begin(); it != lib_path.end(); ++it) ++depth;
    // If libraries are nested, the deepest one sets how many leading components are skipped. For
    // the library "/media/extras" that is three, counting the root, so in "/media/extras/Show/PV"
    // the test sees "Show" and "PV" and finds an extra.
    skip = std::max(skip, depth);
  }
  std::size_t i = 0;
  for (const auto& part : parent) {
    if (i++ < skip) continue;
    const std::string name = part.string();
    if (name == "/" || !text::is_valid_utf8(name)) continue;
    if (one_of(kExtrasFolders, trimmed_lower(name))) return true;
  }
  return false;
}

// Returns nothing for a title that cannot be an episode: no file name, invalid UTF-8, an extras
// folder or no marker.
std::optional<Episode> read_title(const ShowTitle& t, std::span<const std::string> library_keys) {
  const std::filesystem::path path(t.first_path);
  if (!path.has_filename()) return std::nullopt;
  const std::string file_name = component_text(path);
  const std::string stem = path.stem().string();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  if (in_extras_folder(path, library_keys)) return std::nullopt;

  const std::string pre = pre_clean(stem);
  const auto marker = find_marker(pre);
  if (!marker) return std::nullopt;

  Episode e;
  e.id = t.id;
  e.duration = t.duration_sec;
  e.kind = marker->kind;
  e.number = marker->episode;
  e.bracketed = file_name.starts_with('[');
  const std::string_view before = std::string_view(pre).substr(0, marker->start);
  e.show_from_file = clean_name(before).text;
  e.title = clean_name(std::string_view(pre).substr(marker->end)).text;
  std::optional<std::uint32_t> season = marker->season;
  // A marker without a season leaves the question to the text before it: "Show Season 2 - 05" has
  // a dashed marker for episode 5, and the word before it gives season 2.
  if (!season) {
    if (auto w = season_word(before)) season = w->number;
  }

  const auto parent = path.parent_path();
  std::optional<std::uint32_t> from_folder;
  std::filesystem::path show_dir = parent;
  if (parent.has_filename()) {
    from_folder = folder_season(component_text(parent));
    if (from_folder) {
      e.in_season_folder = true;
      // Inside a season folder the show's folder is one level up.
      show_dir = parent.parent_path();
    }
  }
  if (show_dir.has_filename()) {
    const std::string dir_key = folder_key(show_dir.string());
    const bool library =
        std::find(library_keys.begin(), library_keys.end(), dir_key) != library_keys.end();
    const std::string name = component_text(show_dir);
    // A library root or a generic folder such as "Anime" says nothing about the show, so both
    // folder fields stay empty and the name has to come from the file.
    if (!library && !one_of(kGenericFolders, trimmed_lower(name))) {
      e.folder_path = show_dir.string();
      if (text::is_valid_utf8(name)) e.folder_name = name;
    }
  }
  // The file name is the strongest source for the season, then the season folder, then a season
  // word in the show folder's name, as in "Show S2".
  if (season) {
    e.season = *season;
  } else if (from_folder) {
    e.season = *from_folder;
  } else if (e.folder_name) {
    if (auto w = season_word(pre_clean(*e.folder_name))) e.season = w->number;
  }
  return e;
}

}  // namespace

// Replaces bracketed groups and underscores with spaces: "[Grp]Show_-_05[720p]" becomes " Show -
// 05 ". An opening bracket without a partner is kept with everything after it.
std::string pre_clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    const auto open = s.find('[', i);
    const auto close = open == std::string_view::npos ? open : s.find(']', open + 1);
    if (close == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, open - i));
    out.push_back(' ');
    i = close + 1;
  }
  std::replace(out.begin(), out.end(), '_', ' ');
  // Dots count as word gaps just when the name has no spaces. "Show.Name.S01E02" is split into
  // words, while "Mr. Name 03" keeps its dot.
  if (out.find(' ') == std::string::npos) std::replace(out.begin(), out.end(), '.', ' ');
  return out;
}

// Tries the most explicit form first, so "Show - 12 S01E03" is read as S01E03. The offsets are
// found in the lower-case copy but used on the original text, which works because ASCII lowering
// keeps every byte in its place.
std::optional<Marker> find_marker(std::string_view pre) {
  const std::string lc = ascii::lowered(pre);
  if (auto m = season_episode_marker(lc)) return m;
  if (auto m = cross_marker(lc)) return m;
  if (auto m = episode_word_marker(lc)) return m;
  if (auto m = dashed_marker(lc)) return m;
  return bare_marker(lc);
}

std::optional<SeasonWord> season_word(std::string_view s) {
  const std::string lc = ascii::lowered(s);
  const std::string_view v = lc;
  for (auto pos = v.find("season"); pos != std::string_view::npos;
       pos = v.find("season", pos + 1)) {
    if (!word_start(v, pos)) continue;
    std::size_t k = pos + 6;
    while (k < v.size() && is_separator(v[k])) ++k;
    const auto d = digit_run(v, k);
    // A number behind the word wins over an ordinal in front of it.
    if (d >= 1 && d <= 4) return SeasonWord{pos, number_of(v.substr(k, d))};
    // "2nd Season": the word before it.
    std::size_t end = pos;
    while (end > 0 && ascii::is_space(v[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !ascii::is_space(v[begin - 1])) --begin;
    const auto word = v.substr(begin, end - begin);
    if (word.size() > 2) {
      const auto suffix = word.substr(word.size() - 2);
      const auto digits = word.substr(0, word.size() - 2);
      if ((suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th") &&
          ascii::all_digits(digits)) {
        // The start points at the ordinal and not at "season", so clean_name cuts off "2nd" as
        // well. For "2nd season" the result is start 0, number 2.
        if (auto n = core::num::parse_u32(digits)) return SeasonWord{begin, *n};
      }
    }
  }
  // The short form "s2" is tried after no "season" gave a number. It must be a whole word, so
  // "s2e" is not taken.
  for (std::size_t pos = 0; pos < v.size(); ++pos) {
    if (v[pos] != 's' || !word_start(v, pos)) continue;
    const auto d = digit_run(v, pos + 1);
    if (d < 1 || d > 2 || !word_end(v, pos + 1 + d)) continue;
    return SeasonWord{pos, number_of(v.substr(pos + 1, d))};
  }
  return std::nullopt;
}

// Finds the earliest place where the name stops and keeps what stands before it. In "Show Name
// (2019) S01 1080p BluRay" the season word cuts at 17, the group gives the year 2019, and the name
// is "Show Name".
CleanName clean_name(std::string_view raw) {
  const std::string pre = pre_clean(raw);
  const std::string lc = ascii::lowered(pre);
  const std::string_view v = lc;
  std::size_t cut = pre.size();
  if (auto m = season_episode_marker(v)) {
    cut = m->start;
  } else if (auto c = cross_marker(v)) {
    cut = c->start;
  }
  if (auto w = season_word(std::string_view(pre).substr(0, cut))) cut = std::min(cut, w->start);

  std::size_t best = cut;
  for (const auto word : kReleaseWords) {
    // The search starts at 1, so a release word that opens the text does not erase the whole name.
    // best shrinks with every hit, which leaves the earliest one over all words.
    for (auto pos = v.find(word, 1); pos != std::string_view::npos && pos < best;
         pos = v.find(word, pos + 1)) {
      if (word_start(v, pos) && word_end(v, pos + word.size())) {
        best = pos;
        break;
      }
    }
  }
  cut = best;
  for (std::size_t p = 0; p < v.size(); ++p) {
    if (v[p] != 'p' || p < 3) continue;
    std::size_t b = p;
    while (b > 0 && ascii::is_digit(v[b - 1])) --b;
    // Cuts at heights such as "720p": at least three digits, not at the very start, and just if
    // that shortens the name further.
    if (p - b < 3 || b == 0 || b >= cut || !word_start(v, b) || !word_end(v, p + 1)) continue;
    cut = b;
    break;
  }

  // Parenthesised groups: years become the year, groups of numbers or symbols go.
  const std::string_view head = std::string_view(pre).substr(0, cut);
  std::string kept;
  std::optional<std::uint32_t> year;
  for (std::size_t i = 0;;) {
    const auto open = head.find('(', i);
    const auto close = open == std::string_view::npos ? open : head.find(')', open + 1);
    if (close == std::string_view::npos) {
      kept.append(head.substr(i));
      break;
    }
    kept.append(head.substr(i, open - i));
    const std::string inner = text::trim_white_space(head.substr(open + 1, close - open - 1));
    if (auto y = year_of(inner)) {
      year = y;
    } else if (!has_ascii_digit(inner) && has_letter(inner)) {
      // A group with letters and no digits, such as "(US)", belongs to the name and tells shows
      // apart. "(12)" is dropped.
      kept.append(head.substr(open, close - open + 1));
    }
    i = close + 1;
  }

  std::string name = trim_name(join_words(kept));
  // A year as the last word is taken off, so "Show 2019" and "Show (2019)" end up with the same
  // name. A year in parentheses takes precedence. A name that is just a number, such as "1923",
  // has no space and stays whole.
  if (const auto space = name.rfind(' '); space != std::string::npos) {
    const std::string_view last = std::string_view(name).substr(space + 1);
    if (last.size() == 4 && ascii::all_digits(last)) {
      if (auto y = year_of(last)) {
        if (!year) year = y;
        name.resize(space);
        while (!name.empty() && (name.back() == '-' || name.back() == ' ')) name.pop_back();
      }
    }
  }
  return CleanName{std::move(name), year};
}

// Keeps letters and numbers in lower case, so "Show-Name!" and "show name" both give "showname"
// and fall into one group. Text without such characters gives an empty key, which Shows::of treats
// as having no name.
std::string name_key(std::string_view s) {
  std::string out;
  std::string one;
  for (std::size_t p = 0; p < s.size();) {
    const char32_t c = text::decode_next(s, p);
    if (!is_word_char(c)) continue;
    if (c < 0x80) {
      out.push_back(ascii::to_lower(static_cast<char>(c)));
      continue;
    }
    one.clear();
    text::append_utf8(one, c);
    out += core::rules::unicode::lower(one);
  }
  return out;
}

std::string folder_key(std::string_view path) {
  std::string t = text::to_valid_utf8(path);
  // Must run before the backslashes are replaced, since the prefix is matched with them. "C:\TV\"
  // ends up as "c:/tv", and a bare root becomes empty, which in_extras_folder skips.
  if (t.starts_with("\\\\?\\")) t.erase(0, 4);
  std::replace(t.begin(), t.end(), '\\', '/');
  while (!t.empty() && t.back() == '/') t.pop_back();
  return core::rules::unicode::lower(t);
}

// Swaps the show prefix for the season one and appends the number: "fs_ab" and 2 give "fn_ab_2".
// Shows::season undoes this, so both must change together.
std::string season_key_of(std::string_view show_key, std::uint32_t season) {
  std::string_view digits = show_key;
  if (digits.starts_with("fs_")) digits.remove_prefix(3);
  return "fn_" + std::string(digits) + "_" + std::to_string(season);
}

Shows Shows::of(std::span<const ShowTitle> titles,
                std::span<const std::filesystem::path> library_folders) {
  std::vector<std::string> library_keys;
  library_keys.reserve(library_folders.size());
  for (const auto& f : library_folders) library_keys.push_back(folder_key(f.string()));

  // Groups below hold pointers into this vector, so it must not grow or move once grouping starts.
  std::vector<Episode> found;
  for (const auto& t : titles) {
    if (auto e = read_title(t, library_keys)) found.push_back(std::move(*e));
  }

  // Names from the files of each show folder: one folder holding two shows is split by them.
  std::unordered_map<std::string, std::set<std::string>> names_in_folder;
  for (const auto& e : found) {
    if (e.folder_name && !e.show_from_file.empty()) {
      names_in_folder[*e.folder_name].insert(name_key(e.show_from_file));
    }
  }

  struct Group {
    std::string name;
    std::optional<std::uint32_t> year;
    std::vector<const Episode*> episodes;
  };
  std::map<std::string, Group> groups;
  for (const auto& e : found) {
    std::optional<CleanName> show;
    // The folder names the show when the file sits in a season folder or when the files there
    // agree on at most one name. Otherwise the file's own name is used, with the folder as
    // fallback.
    if (e.folder_name && (e.in_season_folder || names_in_folder[*e.folder_name].size() <= 1)) {
      auto n = clean_name(*e.folder_name);
      if (!name_key(n.text).empty()) show = std::move(n);
    }
    if (!show) {
      auto n = clean_name(e.show_from_file);
      if (!name_key(n.text).empty()) {
        show = std::move(n);
      } else if (e.folder_name) {
        auto f = clean_name(*e.folder_name);
        if (!name_key(f.text).empty()) show = std::move(f);
      }
    }
    if (!show) continue;
    // The first episode of a group gives the show its displayed name, and the first known year is
    // kept.
    auto [it, fresh] = groups.try_emplace(name_key(show->text));
    if (fresh) it->second.name = show->text;
    if (!it->second.year && show->year) it->second.year = show->year;
    it->second.episodes.push_back(&e);
  }

  Shows out;
  for (auto& [group_key, g] : groups) {
    // Up to 4500 seconds, or 75 minutes, counts as episode length; an unknown duration does too.
    const auto is_short = [](const Episode* e) { return !e->duration || *e->duration <= 4500.0; };
    std::size_t a = 0;
    std::size_t b = 0;
    for (const Episode* e : g.episodes) {
      if (!is_short(e)) continue;
      ++b;
      if (e->kind != MarkerKind::Bare) ++a;
    }
    std::vector<const Episode*> kept;
    for (const Episode* e : g.episodes) {
      // Explicit markers always count. A dashed number needs at least two short files with
      // explicit or dashed markers, so a single "Film - 2" is dropped while two such files are
      // kept. A bare number needs at least three short files of any kind in the group.
      const bool keep = e->kind == MarkerKind::Marked ||
                        (e->kind == MarkerKind::Dashed && is_short(e) && a > 1) ||
                        (e->kind == MarkerKind::Bare && is_short(e) && b > 2);
      if (keep) kept.push_back(e);
    }
    if (kept.empty()) continue;

    FolderShow show;
    // Made from the grouping name alone, so added files or a moved folder do not change the key
    // while that name stays the same.
    show.key = "fs_" + tvmaze::hash16(group_key);
    show.name = g.name;
    show.year = g.year;
    // Taken before the show is appended, so it is the index the show will have. Episodes and the
    // key index both store it.
    const std::size_t position = out.shows.size();
    std::map<std::uint32_t, std::vector<const Episode*>> seasons;
    for (const Episode* e : kept) {
      if (!show.folder && e->folder_path) show.folder = e->folder_path;
      show.bracketed = show.bracketed || e->bracketed;
      seasons[e->season].push_back(e);
      out.episodes[e->id] =
          EpisodeInfo{e->title.empty() ? "Episode " + std::to_string(e->number) : e->title,
                      position, e->season, e->number};
    }
    for (auto& [season, list] : seasons) {
      std::stable_sort(list.begin(), list.end(), [](const Episode* x, const Episode* y) {
        if (x->number != y->number) return x->number < y->number;
        // Two files of the same episode are both kept, and the id gives them a fixed order that
        // does not depend on the scan.
        return x->id < y->id;
      });
      auto& ids = show.seasons[season];
      for (const Episode* e : list) ids.push_back(e->id);
    }
    out.index[show.key] = position;
    out.shows.push_back(std::move(show));
  }
  return out;
}

// The pointer refers into the show list and is valid as long as that list is not changed. An
// unknown key gives null.
const FolderShow* Shows::show(std::string_view key) const {
  const auto it = index.find(std::string(key));
  if (it == index.end() || it->second >= shows.size()) return nullptr;
  return &shows[it->second];
}

std::optional<std::pair<const FolderShow*, std::uint32_t>> Shows::season(
    std::string_view key) const {
  if (!key.starts_with("fn_")) return std::nullopt;
  const auto rest = key.substr(3);
  // The last underscore separates the season, so the part before it may contain others. "fn_ab_2"
  // is looked up as "fs_ab" with season 2.
  const auto cut = rest.rfind('_');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(cut + 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !ascii::all_digits(number)) return std::nullopt;
  const auto n = core::num::parse_u32(number);
  if (!n) return std::nullopt;
  const FolderShow* s = show("fs_" + std::string(rest.substr(0, cut)));
  // A well-formed key is not enough: the season must exist in the show, so callers get a pair that
  // can be used directly.
  if (s == nullptr || !s->seasons.contains(*n)) return std::nullopt;
  return std::pair{s, *n};
}

const EpisodeInfo* Shows::episode(std::string_view item_id) const {
  const auto it = episodes.find(std::string(item_id));
  return it == episodes.end() ? nullptr : &it->second;
}

}  // namespace keel::server::jellyfin::shows
