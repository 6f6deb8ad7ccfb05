#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace keel::core::library {

/// The identity of a tracked file: the canonical folder key of its folder and its file name.
/// Compares byte-wise, `dir` first.
struct FileKey {
  std::string dir;
  std::string name;

  friend bool operator==(const FileKey&, const FileKey&) = default;
  friend std::strong_ordering operator<=>(const FileKey& a, const FileKey& b) noexcept {
    if (auto c = a.dir.compare(b.dir); c != 0) return c <=> 0;
    return a.name.compare(b.name) <=> 0;
  }
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const noexcept {
    const std::size_t h = std::hash<std::string>{}(k.dir);
    return h ^ (std::hash<std::string>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace keel::core::library
