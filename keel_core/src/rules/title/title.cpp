/*
 * Turns file and folder names into display titles, and word lists into keys for comparing them.
 * Cleaning works on code points in a fixed order: cut, dots and underscores, spaces, brackets,
 * then words and dashes, where each step relies on what the one before left behind. When nothing
 * readable remains, or the bytes are not valid UTF-8, the caller gets its input back unchanged.
 * Folder titles combine the pieces: the site prefix is stripped, the rest is tokenized and
 * compared with the members' words, and only a match is cleaned and returned.
 */
#include "keel/core/rules/title.hpp"

#include <algorithm>
#include <vector>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/tokenize.hpp"
#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::title {

namespace {

bool is_space_like(char32_t c) noexcept { return c == U' ' || c == U'\u00A0' || c == U'\u3000'; }

bool is_dash(char32_t c) noexcept {
  return c == U'-' || c == U'\u2010' || c == U'\u2011' || c == U'\u2013' || c == U'\u2014';
}

// Used to widen a cut to the left, to look back for an opening bracket, and to decide that a
// stripped name has nothing left.
bool is_trim(char32_t c) noexcept {
  return is_space_like(c) || is_dash(c) || c == U'.' || c == U'_';
}

bool is_opening(char32_t c) noexcept {
  switch (c) {
    case U'(':
    case U'[':
    case U'{':
    case U'\uFF08':
    case U'\u3010':
    case U'\uFF3B':
    case U'\uFF5B':
      return true;
    default:
      return false;
  }
}

// The opener of a closing bracket, or 0 for any other character.
char32_t opener_of(char32_t c) noexcept {
  switch (c) {
    case U')':
      return U'(';
    case U']':
      return U'[';
    case U'}':
      return U'{';
    case U'\uFF09':
      return U'\uFF08';
    case U'\u3011':
      return U'\u3010';
    case U'\uFF3D':
      return U'\uFF3B';
    case U'\uFF5D':
      return U'\uFF5B';
    default:
      return 0;
  }
}

// The empty check matters because all_of is true for an empty range.
bool is_dash_word(std::u32string_view w) noexcept {
  return !w.empty() && std::all_of(w.begin(), w.end(), is_dash);
}

constexpr auto is_ascii_letter = ascii::is_letter;
constexpr auto is_ascii_digit = ascii::is_digit;

bool allowed_in_label(char32_t c) noexcept {
  // Drops control characters, the plain space and the no-break space. Whatever the switch does not
  // list passes, non-ASCII letters included.
  if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || c == 0xA0) return false;
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U'*':
    case U'.':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'@':
    case U'[':
    case U'\\':
    case U']':
    case U'_':
    case U'{':
    case U'|':
    case U'}':
    case U'\u2010':
    case U'\u2011':
    case U'\u2013':
    case U'\u2014':
    case U'\u3000':
    case U'\u3010':
    case U'\u3011':
    case U'\uFF08':
    case U'\uFF09':
    case U'\uFF3B':
    case U'\uFF3D':
    case U'\uFF5B':
    case U'\uFF5D':
      return false;
    default:
      return true;
  }
}

// "www.example.com": two or more labels of 1 to 63 allowed characters, none beginning or ending
// with "-", the last one 2 to 24 ASCII letters.
bool is_site_address(std::u32string_view s) {
  std::vector<std::u32string_view> labels;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = s.find(U'.', from);
    // Two dots in a row, or a dot at either end, give an empty label, which the loop below
    // rejects.
    labels.push_back(
        s.substr(from, dot == std::u32string_view::npos ? std::u32string_view::npos : dot - from));
    if (dot == std::u32string_view::npos) break;
    from = dot + 1;
  }
  if (labels.size() < 2) return false;
  for (const auto label : labels) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == U'-' || label.back() == U'-') return false;
    if (!std::all_of(label.begin(), label.end(), allowed_in_label)) return false;
  }
  const auto last = labels.back();
  return last.size() >= 2 && last.size() <= 24 &&
         std::all_of(last.begin(), last.end(), is_ascii_letter);
}

// "ABC123": 1 to 32 ASCII letters and digits, at least one digit.
bool is_loose_code(std::u32string_view s) {
  if (s.empty() || s.size() > 32) return false;
  bool digit = false;
  for (char32_t c : s) {
    if (is_ascii_digit(c)) {
      digit = true;
    } else if (!is_ascii_letter(c)) {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::string clean_title(std::string_view stem, std::optional<CharSpan> cut) {
  if (!unicode::is_valid_utf8(stem)) return std::string(stem);
  std::u32string chars = unicode::decode_utf8(stem);
  // Taken before the cut, because the cut inserts a space of its own and would make a dotted name
  // look like a spaced one.
  const bool had_space = std::any_of(chars.begin(), chars.end(), is_space_like);

  if (cut) {
    // The span counts code points, not bytes. Clamping the end first and the start to that end
    // keeps s <= e, so e - s cannot wrap.
    const std::size_t e = std::min(cut->end, chars.size());
    std::size_t s = std::min(cut->start, e);
    while (s > 0 && is_trim(chars[s - 1])) --s;
    // The single space keeps the text on both sides apart. For "Show - 01 End" with 7 to 9 cut, s
    // walks back to 4 and the result is "Show", a space and " End"; the word step later merges the
    // two spaces.
    chars.replace(s, e - s, 1, U' ');
  }

  // Dots and underscores stand for spaces only in a name that had none: "My.Show_v1.5" becomes "My
  // Show v1.5", while "Mr. X_1" keeps both marks.
  if (!had_space) {
    // The decimal test looks at the text before this step's replacements.
    const std::u32string before = chars;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] == U'_') {
        chars[i] = U' ';
      } else if (chars[i] == U'.' && !tokenize::is_decimal_point(before, i)) {
        chars[i] = U' ';
      }
    }
  }

  // From here on U' ' is the only space, so the later steps test for nothing else.
  for (char32_t& c : chars) {
    if (is_space_like(c)) c = U' ';
  }

  // Empty bracket pairs, possibly holding separators, become one space.
  std::u32string unbracketed;
  unbracketed.reserve(chars.size());
  for (char32_t c : chars) {
    const char32_t opener = opener_of(c);
    if (opener == 0) {
      unbracketed.push_back(c);
      continue;
    }
    // Looks back over separators for the matching opener; everything from it onwards is replaced.
    // In "([ - ])" the inner pair becomes a space first, and the outer pair then counts as empty
    // too.
    std::size_t j = unbracketed.size();
    while (j > 0 && is_trim(unbracketed[j - 1])) --j;
    if (j > 0 && unbracketed[j - 1] == opener) {
      unbracketed.resize(j - 1);
      unbracketed.push_back(U' ');
    } else {
      unbracketed.push_back(c);
    }
  }

  // Spaces just inside brackets go.
  std::u32string tight;
  tight.reserve(unbracketed.size());
  for (std::size_t i = 0; i < unbracketed.size(); ++i) {
    const char32_t c = unbracketed[i];
    if (c == U' ') {
      if (!tight.empty() && is_opening(tight.back())) continue;
      std::size_t k = i;
      while (k < unbracketed.size() && unbracketed[k] == U' ') ++k;
      // In a run of spaces before a closer, each one finds the same closer and is dropped, so "( a
      // )" becomes "(a)".
      if (k < unbracketed.size() && opener_of(unbracketed[k]) != 0) continue;
    }
    tight.push_back(c);
  }

  // The words are views into `tight`, which must stay unchanged until `out` is built.
  std::vector<std::u32string_view> words;
  const std::u32string_view text = tight;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t sp = text.find(U' ', i);
    const std::size_t end = sp == std::u32string_view::npos ? text.size() : sp;
    if (end > i) {
      const auto w = text.substr(i, end - i);
      // Dash-only words: none at the start, and only the first of a run.
      if (!(is_dash_word(w) && (words.empty() || is_dash_word(words.back())))) words.push_back(w);
    }
    i = end + 1;
  }
  while (!words.empty() && is_dash_word(words.back())) words.pop_back();

  // A name made only of dashes or spaces has no words, so it is returned as it came.
  if (words.empty()) return std::string(stem);
  std::u32string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(U' ');
    out.append(words[i]);
  }
  return unicode::encode_utf8(out);
}

// Removes leading "site@" parts one after another. With `loose`, a code between the first two "@"
// is enough, whatever stands before it: "x@AB12@Name" becomes "Name". A leading "@" ends the
// search.
std::string strip_site_prefix(std::string_view name, bool loose) {
  if (!unicode::is_valid_utf8(name)) return std::string(name);
  const std::u32string chars = unicode::decode_utf8(name);
  std::u32string_view t = chars;
  while (true) {
    const std::size_t at = t.find(U'@');
    if (at == std::u32string_view::npos || at == 0) break;
    if (is_site_address(t.substr(0, at))) {
      t.remove_prefix(at + 1);
      continue;
    }
    if (loose) {
      const std::size_t second = t.find(U'@', at + 1);
      if (second != std::u32string_view::npos && is_loose_code(t.substr(at + 1, second - at - 1))) {
        t.remove_prefix(second + 1);
        continue;
      }
    }
    break;
  }
  // all_of is also true for an empty rest, so a name that is nothing but prefix is kept whole.
  if (std::all_of(t.begin(), t.end(), is_trim)) return std::string(name);
  return unicode::encode_utf8(t);
}

// Words are joined before zeros are dropped, so the way a name was split does not matter: "ep" and
// "007" give "ep7", the same as "ep007". The last digit of a run is kept, so "000" gives "0".
std::string compact_key(std::span<const std::string> words) {
  std::string joined;
  for (const auto& w : words) joined.append(w);
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    if (joined[i] < '0' || joined[i] > '9') {
      out.push_back(joined[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < joined.size() && joined[end] >= '0' && joined[end] <= '9') ++end;
    std::size_t first = i;
    while (first + 1 < end && joined[first] == '0') ++first;
    out.append(joined, first, end - first);
    i = end;
  }
  return out;
}

// The member words are joined as they are, without folding, so they must already be in the form
// unicode::key gives.
std::optional<std::string> folder_title(std::string_view folder_path,
                                        std::span<const std::string> member_words, bool strip) {
  const std::size_t slash = folder_path.rfind('/');
  std::string name(slash == std::string_view::npos ? folder_path : folder_path.substr(slash + 1));
  if (strip) name = strip_site_prefix(name, true);

  std::vector<std::string> keys;
  for (const auto& token : tokenize::tokenize(name)) keys.push_back(unicode::key(token.text));
  const std::string a = compact_key(keys);
  // A name without words would otherwise match an empty member list.
  if (a.empty()) return std::nullopt;
  if (a != compact_key(member_words)) return std::nullopt;
  return clean_title(name);
}

}  // namespace keel::core::rules::title
