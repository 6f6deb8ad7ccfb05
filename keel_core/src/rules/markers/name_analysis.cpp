/*
 * Splits a file name into title, extension and, where one is found, a part number that lets files
 * of one set be matched. The name is cut into tokens, the technical words at its end are set
 * aside, and the end of what remains is tested for a part marker such as "cd 2", then for a bare
 * number or letter after a release code. A name gets one of the two or neither. Token positions
 * are shared between the original tokens and their keys, so both lists must stay the same length.
 */
#include "keel/core/rules/name_analysis.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/candidates.hpp"
#include "keel/core/rules/technical_tail.hpp"
#include "keel/core/rules/title.hpp"
#include "keel/core/rules/tokenize.hpp"
#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::markers {

namespace {

constexpr std::array<std::string_view, 6> kMarkerWords = {"part", "pt",   "cd",
                                                          "disc", "disk", "dvd"};
// Glued forms: "dvd" comes last and on its own, because of its disc types.
constexpr std::array<std::string_view, 5> kGluedPrefixes = {"part", "pt", "cd", "disc", "disk"};

using ascii::all_digits;
using ascii::is_digit;
using ascii::is_lower;

bool all_lower(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_lower);
}

// Characters (scalar values) of a UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) noexcept {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One to three ASCII digits whose value lies in [lo, hi].
std::optional<std::uint32_t> small_number(std::string_view s, std::uint32_t lo,
                                          std::uint32_t hi) noexcept {
  // The length limit comes first and keeps the sum far from overflow. Leading zeros are accepted:
  // "01" and "001" both give 1.
  if (s.empty() || s.size() > 3 || !all_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

bool is_marker_word(std::string_view k) noexcept {
  return std::find(kMarkerWords.begin(), kMarkerWords.end(), k) != kMarkerWords.end();
}

// DVD5 and DVD9 are disc capacities, so "dvd 5" is not read as part 5. The test is by value, so
// "05" counts as well.
bool is_dvd_type(std::string_view word, std::uint32_t v) noexcept {
  return word == "dvd" && (v == 5 || v == 9);
}

// Leaves out tokens [from, to) but keeps those after them, so the technical tail stays in the key.
// Parts of one set share a key only if their tails agree too.
std::string join_except(std::span<const std::string> k, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i >= from && i < to) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(k[i]);
  }
  return out;
}

// "abc123" fits; "a123" has too few letters and "abc12" too few digits.
bool is_release_code_letters_digits(std::string_view p) noexcept {
  std::size_t letters = 0;
  while (letters < p.size() && is_lower(p[letters])) ++letters;
  const std::string_view rest = p.substr(letters);
  return letters >= 2 && rest.size() >= 3 && all_digits(rest);
}

// Expects digits only, which the caller checks first; other characters would give a meaningless
// value.
bool is_year(std::string_view p) noexcept {
  if (p.size() != 4) return false;
  const int v = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
  return v >= 1900 && v <= 2099;
}

struct Found {
  std::uint32_t number;
  std::size_t start;  // first token of the marker
};

// The part-marker patterns ending at token e-1, most specific first. A match with nothing
// before it still ends the search.
std::optional<Found> find_part_marker(std::span<const std::string> k, std::size_t e) {
  // The longest form goes first: for "film cd 1 of 2", testing the bare "1 of 2" earlier would
  // leave "cd" behind in the title.
  if (e >= 4 && is_marker_word(k[e - 4]) && k[e - 2] == "of") {
    const auto n = separated_part_number(k[e - 4], k[e - 3]);
    const auto m = small_number(k[e - 1], 2, 99);
    // A number above the total, as in "3 of 2", is not a part marker.
    if (n && m && *n <= *m) return Found{*n, e - 4};
  }
  if (e >= 3 && k[e - 2] == "of") {
    if (const auto m = small_number(k[e - 1], 2, 99)) {
      if (const auto n = glued_part_number(k[e - 3]); n && *n <= *m) return Found{*n, e - 3};
      if (const auto n = small_number(k[e - 3], 1, 99); n && *n <= *m) return Found{*n, e - 3};
    }
  }
  if (e >= 1) {
    const std::string_view t = k[e - 1];
    // Handles "1of2" as one token. A word such as "office" has no number before its "of" and falls
    // through.
    const std::size_t of = t.find("of");
    if (of != std::string_view::npos) {
      const auto n = small_number(t.substr(0, of), 1, 99);
      const auto m = small_number(t.substr(of + 2), 2, 99);
      if (n && m && *n <= *m) return Found{*n, e - 1};
    }
  }
  if (e >= 2 && is_marker_word(k[e - 2])) {
    if (const auto n = separated_part_number(k[e - 2], k[e - 1])) return Found{*n, e - 2};
  }
  if (e >= 1) {
    if (const auto n = glued_part_number(k[e - 1])) return Found{*n, e - 1};
  }
  return std::nullopt;
}

struct Suffix {
  std::uint32_t number;
  // Keeps "2" and "b" apart, since both have number 2.
  bool letter;
};

std::optional<Suffix> suffix_number(std::string_view t) noexcept {
  // Accepts 10 to 99. A leading zero is refused here, unlike after a marker word: "cd 01" is part
  // 1, but a bare "01" is no suffix.
  if (t.size() == 2 && t[0] >= '1' && t[0] <= '9' && is_digit(t[1])) {
    return Suffix{static_cast<std::uint32_t>((t[0] - '0') * 10 + (t[1] - '0')), false};
  }
  if (t.size() == 1 && t[0] >= '1' && t[0] <= '9') {
    return Suffix{static_cast<std::uint32_t>(t[0] - '0'), false};
  }
  if (t.size() == 1 && t[0] >= 'a' && t[0] <= 'd') {
    return Suffix{static_cast<std::uint32_t>(t[0] - 'a' + 1), true};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> separated_part_number(std::string_view word, std::string_view token) {
  const std::size_t chars = char_count(token);
  if (chars < 1 || chars > 3) return std::nullopt;
  if (all_digits(token)) {
    const auto v = small_number(token, 1, 99);
    if (!v || is_dvd_type(word, *v)) return std::nullopt;
    return v;
  }
  if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'd') {
    return static_cast<std::uint32_t>(token[0] - 'a' + 1);
  }
  return std::nullopt;
}

// All that follows the prefix must be the number, so "part2" gives 2 while "partner" and "cd1a"
// give nothing.
std::optional<std::uint32_t> glued_part_number(std::string_view token) {
  for (const auto prefix : kGluedPrefixes) {
    if (!token.starts_with(prefix)) continue;
    if (const auto v = small_number(token.substr(prefix.size()), 1, 99)) return v;
  }
  if (token.starts_with("dvd")) {
    const auto v = small_number(token.substr(3), 1, 99);
    if (v && !is_dvd_type("dvd", *v)) return v;
  }
  return std::nullopt;
}

NameAnalysis analyze_name(std::string_view name, bool strip_site_prefix) {
  NameAnalysis out;

  const std::string rule = candidates::rule_name(name);
  std::string source;
  if (auto split = candidates::split_extension(rule)) {
    source = std::move(split->stem);
    out.ext = std::move(split->ext);
  } else {
    source = rule;
  }
  // Has to happen before the text is cut into tokens, because token offsets and the spans given to
  // clean_title both count within this source.
  if (strip_site_prefix) source = title::strip_site_prefix(source, false);

  const std::vector<tokenize::Token> tokens = tokenize::tokenize(source);
  std::vector<std::string> k;
  k.reserve(tokens.size());
  for (const auto& t : tokens) k.push_back(unicode::key(t.text));

  // Set before the marker tests, so the early returns below still hand back a title and extension.
  out.title = title::clean_title(source);
  const std::size_t e = strip_technical_tail(std::span<const std::string>(k));

  // A marker needs a token before it to name the set. With tokens film, cd, 2, x264 the tail goes
  // first, e is 3 and the marker starts at 1: the key is "film x264", the number 2 and the title
  // tokens are just "film".
  if (const auto found = find_part_marker(k, e); found && found->start > 0) {
    const std::size_t s = found->start;
    out.part = PartMarker{join_except(k, s, e), found->number};
    out.base_title =
        title::clean_title(source, title::CharSpan{tokens[s].start, tokens[e - 1].end});
    out.title_tokens.assign(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(s));
    return out;
  }

  if (e < 2) return out;
  const auto number = suffix_number(k[e - 1]);
  if (!number) return out;
  const tokenize::Token& t = tokens[e - 1];
  if (t.start == 0) return out;
  // Token offsets count characters, not bytes, so the text is decoded before the one in front of
  // the suffix is looked up. The check for start 0 above keeps that index in range.
  const std::u32string chars = unicode::decode_utf8(source);
  const char32_t before = chars[t.start - 1];
  if (before != U'-' && before != U'.' && before != U'_') return out;

  const std::string_view p = k[e - 2];
  if (!unicode::is_ascii(p)) return out;
  // The code is one token such as "abc123", or letters and digits in two, such as abc, 123. Years
  // are excluded in the second form, so show, 2019, 2 does not make 2 a part number.
  const bool code =
      is_release_code_letters_digits(p) || (p.size() >= 3 && all_digits(p) && !is_year(p) &&
                                            e >= 3 && k[e - 3].size() >= 2 && all_lower(k[e - 3]));
  if (!code) return out;

  out.suffix = SuffixMarker{join_except(k, e - 1, e), number->number, number->letter};
  out.base_title = title::clean_title(source, title::CharSpan{t.start, t.end});
  out.title_tokens.assign(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(e - 1));
  return out;
}

}  // namespace keel::core::rules::markers
