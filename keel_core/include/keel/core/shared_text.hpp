#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "keel/core/text_ops.hpp"

namespace keel::core {

/// An immutable text in one pointer whose copies share one heap block (the characters and a
/// count of the copies). For texts a large library keeps several copies of per title: a file's
/// path in the model and in the snapshot's media source, its ETag in the part record and the
/// media source, a folder's path in each of its files' keys. A `std::string` takes 32 bytes
/// and a heap block of its own for every copy.
///
/// Copies and releases are safe from any thread (the count is atomic); the text never changes.
/// Reads as a `std::string_view`, and converts to a `std::string` copy where one is asked for.
/// Always null-terminated.
class SharedText : public TextOps<SharedText> {
 public:
  SharedText() noexcept = default;
  SharedText(std::string_view text);
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  /// A path's text, as the catalogue keeps paths.
  SharedText(const std::filesystem::path& path) : SharedText(std::string_view(path.native())) {}
  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    swap(copy);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedText() { release(); }

  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }

  std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view() : std::string_view(block_->chars, block_->size);
  }
  operator std::string_view() const noexcept { return view(); }
  /// A copy, where a `std::string` is asked for.
  operator std::string() const { return str(); }
  /// The text as a path, where one is asked for.
  operator std::filesystem::path() const { return std::filesystem::path(view()); }
  std::string str() const { return std::string(view()); }
  bool empty() const noexcept { return block_ == nullptr; }
  std::size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  const char* data() const noexcept { return c_str(); }
  const char* c_str() const noexcept { return block_ == nullptr ? "" : block_->chars; }
  // The reading members of `std::string_view`, so that code reads it as the string it replaces.
  char front() const noexcept { return view().front(); }
  char back() const noexcept { return view().back(); }
  int compare(std::string_view other) const noexcept { return view().compare(other); }
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  std::size_t find(std::string_view part, std::size_t from = 0) const noexcept {
    return view().find(part, from);
  }
  std::size_t rfind(std::string_view part,
                    std::size_t from = std::string_view::npos) const noexcept {
    return view().rfind(part, from);
  }
  std::string_view substr(std::size_t from, std::size_t count = std::string_view::npos) const {
    return view().substr(from, count);
  }
  /// Whether the two share one block (for tests of the sharing).
  bool shares_with(const SharedText& other) const noexcept { return block_ == other.block_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, const std::filesystem::path& b) noexcept {
    return a.view() == std::string_view(b.native());
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    char chars[1];
  };

  void retain() noexcept {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  // Null for the empty text.
  Block* block_ = nullptr;
};

}  // namespace keel::core

template <>
struct std::hash<keel::core::SharedText> {
  std::size_t operator()(const keel::core::SharedText& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};
