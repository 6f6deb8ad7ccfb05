#pragma once

// Natural ordering of names: runs of ASCII digits compare as numbers, everything else by its
// loose key (`unicode::fold`), so case, accents, normalization form and leading zeros never
// decide.
//
// The ordering is a strict weak ordering, not a total one: "007" and "7", "Emile" and "émile"
// are equivalent. Callers that need a total order add their own tie-breaker.
//
// For sorting, fold every name once and compare the folded texts:
//
//   std::vector<NaturalKey> keys(titles.begin(), titles.end());
//   std::ranges::sort(keys);  // or compare NaturalKey members inside a record comparator
//
// instead of calling `natural_cmp`, which folds both arguments on every call.

#include <compare>
#include <string>
#include <string_view>

namespace keel::core::rules::order {

/// The natural ordering of two texts: `fold` both, then `natural_cmp_folded`. Two pure ASCII
/// texts are compared in place, without allocating.
std::weak_ordering natural_cmp(std::string_view a, std::string_view b);

/// The natural ordering of two texts that already are `unicode::fold` keys. Never allocates.
std::weak_ordering natural_cmp_folded(std::string_view a, std::string_view b) noexcept;

/// A text's precomputed natural sort key: the text folded once. Comparing two keys gives
/// exactly `natural_cmp` of the original texts; `==` means equivalent in that order (not equal
/// texts).
class NaturalKey {
 public:
  NaturalKey() = default;
  /// Folds `text` (see `unicode::fold`).
  explicit NaturalKey(std::string_view text);

  /// The folded text.
  const std::string& folded() const noexcept { return folded_; }

  friend std::weak_ordering operator<=>(const NaturalKey& a, const NaturalKey& b) noexcept {
    return natural_cmp_folded(a.folded_, b.folded_);
  }
  friend bool operator==(const NaturalKey& a, const NaturalKey& b) noexcept {
    return natural_cmp_folded(a.folded_, b.folded_) == 0;
  }

 private:
  std::string folded_;
};

}  // namespace keel::core::rules::order
