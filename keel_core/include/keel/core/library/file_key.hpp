#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "keel/core/shared_text.hpp"

namespace keel::core::library {

/// The identity of a tracked file: the canonical folder key of its folder and its file name.
/// Compares byte-wise, `dir` first. The texts are shared: a folder's files share one copy of
/// its path, and a file's name is shared with its part record.
struct FileKey {
  SharedText dir;
  SharedText name;

  friend bool operator==(const FileKey&, const FileKey&) = default;
  friend std::strong_ordering operator<=>(const FileKey& a, const FileKey& b) noexcept {
    if (auto c = a.dir.view().compare(b.dir.view()); c != 0) return c <=> 0;
    return a.name.view().compare(b.name.view()) <=> 0;
  }
};

/// A key's two texts without owning them, for lookups that must not build a `FileKey`.
struct FileKeyView {
  std::string_view dir;
  std::string_view name;
};

/// Hashes a `FileKey` and a `FileKeyView` of the same texts alike.
struct FileKeyHash {
  using is_transparent = void;
  std::size_t operator()(FileKeyView k) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(k.dir);
    return h ^
           (std::hash<std::string_view>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const FileKey& k) const noexcept {
    return (*this)(FileKeyView{k.dir, k.name});
  }
};

struct FileKeyEqual {
  using is_transparent = void;
  static FileKeyView view(const FileKey& k) noexcept { return {k.dir, k.name}; }
  static FileKeyView view(FileKeyView k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const FileKeyView x = view(a);
    const FileKeyView y = view(b);
    return x.dir == y.dir && x.name == y.name;
  }
};

}  // namespace keel::core::library
