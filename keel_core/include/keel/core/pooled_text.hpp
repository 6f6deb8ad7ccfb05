#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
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
  friend class OptPooledText;
  static constexpr std::uintptr_t kOwned = 1;
  // Never a text's address (those are aligned): the "no value" state of `OptPooledText`.
  static constexpr std::uintptr_t kNone = 2;
  static const std::string& empty_text() noexcept;
  void release() noexcept;

  // 0: the empty text; otherwise a std::string*, the low bit set when this value owns it.
  std::uintptr_t bits_ = 0;
};

/// An optional `PooledText` in one word, where `std::optional` takes two: reads like
/// `std::optional<PooledText>`. Probe facts such as a profile or pixel format are mostly present
/// and repeat across a library, so their optional wrapper was half of what they cost.
class OptPooledText {
 public:
  OptPooledText() noexcept { text_.bits_ = PooledText::kNone; }
  OptPooledText(std::nullopt_t) noexcept : OptPooledText() {}
  OptPooledText(PooledText text) noexcept : text_(std::move(text)) {}
  OptPooledText(std::string_view text) : text_(text) {}
  OptPooledText(const std::string& text) : text_(text) {}
  OptPooledText(const char* text) : text_(text) {}
  OptPooledText(const std::optional<std::string>& text) : OptPooledText() {
    if (text) text_ = PooledText(*text);
  }
  OptPooledText(const std::optional<PooledText>& text) : OptPooledText() {
    if (text) text_ = *text;
  }
  OptPooledText(const OptPooledText& other) : text_(other.text_) {}
  OptPooledText(OptPooledText&& other) noexcept : text_(std::move(other.text_)) {
    other.text_.bits_ = PooledText::kNone;
  }
  OptPooledText& operator=(const OptPooledText& other) {
    text_ = other.text_;
    return *this;
  }
  OptPooledText& operator=(OptPooledText&& other) noexcept {
    if (this != &other) {
      text_ = std::move(other.text_);
      other.text_.bits_ = PooledText::kNone;
    }
    return *this;
  }
  OptPooledText& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }

  bool has_value() const noexcept { return text_.bits_ != PooledText::kNone; }
  explicit operator bool() const noexcept { return has_value(); }
  const PooledText& operator*() const noexcept { return text_; }
  const PooledText* operator->() const noexcept { return &text_; }
  const PooledText& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return text_;
  }
  std::string value_or(std::string_view fallback) const {
    return has_value() ? text_.str() : std::string(fallback);
  }
  void reset() noexcept {
    text_.release();
    text_.bits_ = PooledText::kNone;
  }
  explicit operator std::optional<PooledText>() const {
    return has_value() ? std::optional<PooledText>(text_) : std::nullopt;
  }
  operator std::optional<std::string>() const {
    return has_value() ? std::optional<std::string>(text_.str()) : std::nullopt;
  }

  friend bool operator==(const OptPooledText& a, const OptPooledText& b) noexcept {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    return a.text_ == b.text_;
  }
  friend bool operator==(const OptPooledText& a, std::nullopt_t) noexcept { return !a.has_value(); }
  // Exact, so that `std::optional`'s own comparison with a value (absent: never equal) is not
  // the one chosen.
  friend bool operator==(const OptPooledText& a, const std::optional<std::string>& b) noexcept {
    return b ? a == std::string_view(*b) : !a.has_value();
  }
  friend bool operator==(const OptPooledText& a, std::string_view b) noexcept {
    return a.has_value() && a.text_.view() == b;
  }
  friend bool operator==(const OptPooledText& a, const std::string& b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const OptPooledText& a, const char* b) noexcept {
    return a == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const OptPooledText& t) {
    return t.has_value() ? os << t.text_ : os << "none";
  }
  friend void PrintTo(const OptPooledText& t, std::ostream* os) {
    if (t.has_value()) {
      PrintTo(t.text_, os);
    } else {
      *os << "nullopt";
    }
  }

 private:
  PooledText text_;
};

}  // namespace keel::core
