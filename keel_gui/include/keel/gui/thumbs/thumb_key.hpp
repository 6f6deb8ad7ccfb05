#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keel::gui::thumbs {

/// The key of the window's thumbnail texture cache: a picture, a tag and a variant. Paths are
/// compared component by component, so "a//b" and "a/b/" name the same picture as "a/b"; a
/// path that starts at the root differs from a relative one.
struct ThumbKey {
  std::filesystem::path path;
  std::string tag;
  std::uint8_t variant = 0;

  friend bool operator==(const ThumbKey& a, const ThumbKey& b);
};

/// Hashes a key consistently with its equality (over the path's components, the tag and the
/// variant).
struct ThumbKeyHash {
  std::size_t operator()(const ThumbKey& key) const noexcept;
};

/// A cache entry that holds a texture, as the painter weighs it for release.
struct EvictionCandidate {
  std::uint64_t last_use = 0;
  ThumbKey key;
};

/// One candidate per entry of `cache` (a map from `ThumbKey`) that holds a texture, in the
/// map's own order. `stamp(value)` gives the entry's last-use stamp, or none when it holds no
/// texture.
template <class Map, class Stamp>
std::vector<EvictionCandidate> eviction_candidates(const Map& cache, Stamp stamp) {
  std::vector<EvictionCandidate> out;
  for (const auto& [key, value] : cache) {
    if (const std::optional<std::uint64_t> used = stamp(value)) out.push_back({*used, key});
  }
  return out;
}

}  // namespace keel::gui::thumbs
