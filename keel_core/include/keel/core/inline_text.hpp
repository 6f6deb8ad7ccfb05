#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keel/core/text_ops.hpp"

namespace keel::core {

/// A text kept inside the value up to `kInline` characters, and on the heap only past that: for
/// a short text each title has its own of (a thumbnail's ETag), where a `std::string` past 15
/// characters takes a heap block as large again as itself. The same 32 bytes as a `std::string`.
/// Reads like the `std::string` it replaces; copies copy the text.
class InlineText : public TextOps<InlineText> {
 public:
  static constexpr std::size_t kInline = 30;

  InlineText() noexcept { set_inline({}); }
  InlineText(std::string_view text);
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const char* text) : InlineText(std::string_view(text)) {}
  InlineText(const InlineText& other) : InlineText(other.view()) {}
  InlineText(InlineText&& other) noexcept;
  InlineText& operator=(const InlineText& other);
  InlineText& operator=(InlineText&& other) noexcept;
  ~InlineText() { release(); }

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }
  std::string str() const { return std::string(view()); }
  const char* c_str() const noexcept { return on_heap() ? heap().data : chars_; }
  const char* data() const noexcept { return c_str(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  /// Whether the text lives in the value (for tests of the bound).
  bool inlined() const noexcept { return !on_heap(); }

  friend bool operator==(const InlineText& a, const InlineText& b) noexcept {
    return a.view() == b.view();
  }

 private:
  struct Heap {
    char* data;
    std::size_t size;
  };
  static constexpr std::uint8_t kOnHeap = 0xFF;

  bool on_heap() const noexcept { return tag_ == kOnHeap; }
  Heap heap() const noexcept;
  void set_inline(std::string_view text) noexcept;
  void release() noexcept;

  // Inline: the characters and their terminating null, the size in `tag_`. On the heap: a
  // `Heap` at the start of `chars_`, and `tag_` is `kOnHeap`.
  alignas(8) char chars_[kInline + 1];
  std::uint8_t tag_;
};

static_assert(sizeof(InlineText) == 32);

}  // namespace keel::core
