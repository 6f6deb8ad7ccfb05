#include "keel/core/rules/natural_order.hpp"

#include <cstddef>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::order {

namespace {

using ascii::is_digit;

struct Identity {
  unsigned char operator()(char c) const noexcept { return static_cast<unsigned char>(c); }
};

// ASCII folding done on the fly: for pure ASCII, `fold` is exactly this mapping.
struct AsciiLower {
  unsigned char operator()(char c) const noexcept {
    return static_cast<unsigned char>(ascii::to_lower(c));
  }
};

// Compares two texts run by run. `map` turns each byte into the byte of the folded text; it
// never maps a digit to a non-digit or back, so runs are the same before and after mapping.
template <class Map>
std::weak_ordering compare_runs(std::string_view a, std::string_view b, Map map) noexcept {
  std::size_t i = 0, j = 0;
  const std::size_t na = a.size(), nb = b.size();
  while (true) {
    if (i == na) return j == nb ? std::weak_ordering::equivalent : std::weak_ordering::less;
    if (j == nb) return std::weak_ordering::greater;
    const bool da = is_digit(a[i]);
    const bool db = is_digit(b[j]);
    if (da != db) return da ? std::weak_ordering::less : std::weak_ordering::greater;
    if (!da) {
      // Two text runs, byte by byte; a run that ends first (at a digit or the end) is less.
      while (true) {
        const bool end_a = i == na || is_digit(a[i]);
        const bool end_b = j == nb || is_digit(b[j]);
        if (end_a || end_b) {
          if (end_a && end_b) break;
          return end_a ? std::weak_ordering::less : std::weak_ordering::greater;
        }
        const unsigned char ca = map(a[i]);
        const unsigned char cb = map(b[j]);
        if (ca != cb) return ca < cb ? std::weak_ordering::less : std::weak_ordering::greater;
        ++i;
        ++j;
      }
      continue;
    }
    // Two digit runs: leading zeros never count, then more digits is more, then digit by
    // digit. No conversion, so any length works.
    while (i < na && a[i] == '0') ++i;
    while (j < nb && b[j] == '0') ++j;
    std::size_t ea = i, eb = j;
    while (ea < na && is_digit(a[ea])) ++ea;
    while (eb < nb && is_digit(b[eb])) ++eb;
    const std::size_t la = ea - i, lb = eb - j;
    if (la != lb) return la < lb ? std::weak_ordering::less : std::weak_ordering::greater;
    for (; i < ea; ++i, ++j) {
      if (a[i] != b[j]) return a[i] < b[j] ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    j = eb;
  }
}

}  // namespace

std::weak_ordering natural_cmp_folded(std::string_view a, std::string_view b) noexcept {
  return compare_runs(a, b, Identity{});
}

std::weak_ordering natural_cmp(std::string_view a, std::string_view b) {
  if (unicode::is_ascii(a) && unicode::is_ascii(b)) return compare_runs(a, b, AsciiLower{});
  return natural_cmp_folded(unicode::fold(a), unicode::fold(b));
}

NaturalKey::NaturalKey(std::string_view text) : folded_(unicode::fold(text)) {}

}  // namespace keel::core::rules::order
