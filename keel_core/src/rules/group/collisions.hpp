#pragma once

// The one rule that makes identifiers unique when names alone would give two holders the same
// one (folders that differ only by case share a folder key): the holders of an identifier are
// ordered by folder, then file name, byte by byte; the first keeps it and the holder at
// position k gets the identifier made with disambiguator k. A holder that must keep what it
// holds (an item left as it was while new ones join it, as after a split) stands first. Should
// the identifier for k be held already, the next free k is taken, so the result is always
// unique.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/shared_text.hpp"

namespace keel::core::rules::group::detail {

/// One holder of an identifier: where the identifier lives and what orders its holders.
template <class Id>
struct IdSlot {
  Id* id;
  const SharedText* dir;
  const SharedText* name;
  /// Keeps its identifier whoever else holds it; at most one holder of an identifier keeps.
  bool keep = false;
};

/// Disambiguates every identifier held by more than one slot. `remake(slot_index, k)` gives
/// the identifier of that slot with disambiguator k (k >= 1). Runs in O(n log n).
template <class Id, class Remake>
void resolve_collisions(std::vector<IdSlot<Id>>& slots, Remake&& remake) {
  // Identifiers have a fixed length: sorting copies of their bytes stays in cache, where
  // sorting through the slots would chase three pointers per comparison.
  struct Key {
    std::array<char, dto::ids::kIdLength> text;
    std::size_t slot;
  };
  const std::size_t n = slots.size();
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view t = slots[i].id->view();
    if (t.size() != dto::ids::kIdLength) throw std::logic_error("identifier of unusual length");
    std::copy(t.begin(), t.end(), keys[i].text.begin());
    keys[i].slot = i;
  }
  auto view_of = [](const Key& k) { return std::string_view(k.text.data(), k.text.size()); };
  std::sort(keys.begin(), keys.end(),
            [&](const Key& a, const Key& b) { return view_of(a) < view_of(b); });

  // Runs of one identifier, its holders ordered by folder, then file name.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end) in `keys`, size > 1
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && keys[j].text == keys[i].text) ++j;
    if (j - i > 1) {
      std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i),
                keys.begin() + static_cast<std::ptrdiff_t>(j), [&](const Key& a, const Key& b) {
                  const IdSlot<Id>& x = slots[a.slot];
                  const IdSlot<Id>& y = slots[b.slot];
                  if (x.keep != y.keep) return x.keep;
                  if (const int c = x.dir->compare(*y.dir); c != 0) return c < 0;
                  return x.name->compare(*y.name) < 0;
                });
      runs.emplace_back(i, j);
    }
    i = j;
  }
  if (runs.empty()) return;

  // Every identifier in `keys` stays held by the first of its run; new ones go to `assigned`.
  std::set<std::string, std::less<>> assigned;
  auto taken = [&](std::string_view text) {
    const auto it =
        std::lower_bound(keys.begin(), keys.end(), text,
                         [&](const Key& k, std::string_view t) { return view_of(k) < t; });
    if (it != keys.end() && view_of(*it) == text) return true;
    return assigned.find(text) != assigned.end();
  };

  for (const auto& [begin, end] : runs) {
    for (std::size_t pos = begin + 1; pos < end; ++pos) {
      const std::size_t slot = keys[pos].slot;
      if (pos - begin > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("too many holders of one identifier");
      }
      auto k = static_cast<std::uint32_t>(pos - begin);
      Id fresh = remake(slot, k);
      while (taken(fresh.view())) {
        if (k == std::numeric_limits<std::uint32_t>::max()) {
          throw std::length_error("too many holders of one identifier");
        }
        fresh = remake(slot, ++k);
      }
      assigned.emplace(fresh.text());
      *slots[slot].id = std::move(fresh);
    }
  }
}

}  // namespace keel::core::rules::group::detail
