#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "keel/core/text_ops.hpp"

namespace keel::core {

/// A short text from a small vocabulary (codec and container names, profiles, pixel formats,
/// MIME types) in one pointer. A large library repeats the same few dozen such texts in every
/// title's records, and a `std::string` takes 32 bytes (plus a heap block past 15 characters)
/// for each copy; these share one process-wide copy of each text.
///
/// The shared table is bounded: texts longer than `kMaxPooledSize` and texts met after the
/// table holds `kMaxPooledTexts` are kept by the value itself, as a copy of its own, so odd
/// texts from a file cannot grow it. Table entries are never freed or changed, so values are
/// read without a lock from any thread. Reads like the `std::string` it replaces.
class PooledText : public TextOps<PooledText> {
 public:
  static constexpr std::size_t kMaxPooledSize = 64;
  static constexpr std::size_t kMaxPooledTexts = 4096;

  PooledText() noexcept = default;
  PooledText(std::string_view text);
  PooledText(const std::string& text) : PooledText(std::string_view(text)) {}
  PooledText(const char* text) : PooledText(std::string_view(text)) {}
  PooledText(const PooledText& other);
  PooledText(PooledText&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  PooledText& operator=(const PooledText& other);
  PooledText& operator=(PooledText&& other) noexcept;
  ~PooledText() { release(); }

  const std::string& str() const noexcept {
    return bits_ == 0 ? empty_text() : *reinterpret_cast<const std::string*>(bits_ & ~kOwned);
  }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }
  std::string_view view() const noexcept { return str(); }
  bool empty() const noexcept { return bits_ == 0; }
  std::size_t size() const noexcept { return str().size(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }

  /// Whether the text is the shared table's copy (for tests of the bound).
  bool pooled() const noexcept { return bits_ != 0 && (bits_ & kOwned) == 0; }

  friend bool operator==(const PooledText& a, const PooledText& b) noexcept {
    return a.bits_ == b.bits_ || a.view() == b.view();
  }

 private:
  static constexpr std::uintptr_t kOwned = 1;
  static const std::string& empty_text() noexcept;
  void release() noexcept;

  // 0: the empty text; otherwise a std::string*, the low bit set when this value owns it.
  std::uintptr_t bits_ = 0;
};

}  // namespace keel::core
