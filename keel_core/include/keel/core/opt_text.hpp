#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace keel::core {

/// An optional text in one pointer, for record members that are usually absent: a
/// `std::optional<std::string>` takes 40 bytes whether it holds a text or not, and a large
/// library keeps several of them per title. Reads and compares like the optional it replaces;
/// copies copy the text.
class OptText {
 public:
  OptText() noexcept = default;
  OptText(std::nullopt_t) noexcept {}
  OptText(std::string text) : text_(make(std::move(text))) {}
  OptText(const char* text) : OptText(std::string(text)) {}
  OptText(std::string_view text) : OptText(std::string(text)) {}
  OptText(const std::optional<std::string>& text) : text_(text ? make(*text) : nullptr) {}
  OptText(std::optional<std::string>&& text) : text_(text ? make(std::move(*text)) : nullptr) {}
  OptText(const OptText& other) : text_(other.text_ ? make(*other.text_) : nullptr) {}
  OptText(OptText&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  OptText& operator=(const OptText& other) {
    if (this != &other) {
      std::string* copy = other.text_ ? make(*other.text_) : nullptr;
      reset();
      text_ = copy;
    }
    return *this;
  }
  OptText& operator=(OptText&& other) noexcept {
    if (this != &other) {
      reset();
      text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
  }
  OptText& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  ~OptText() { reset(); }

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const noexcept { return *text_; }
  std::string& operator*() { return own(); }
  const std::string* operator->() const noexcept { return text_; }
  std::string* operator->() { return text_ ? &own() : nullptr; }
  /// Throws std::bad_optional_access when absent.
  const std::string& value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  std::string value_or(std::string_view fallback) const {
    return text_ ? *text_ : std::string(fallback);
  }
  void reset() noexcept {
    if (text_ != shared_empty()) delete text_;
    text_ = nullptr;
  }
  template <class... Args>
  std::string& emplace(Args&&... args) {
    std::string* made = new std::string(std::forward<Args>(args)...);
    reset();
    text_ = made;
    return *text_;
  }
  /// A copy as the optional it stands for. Explicit: a function that takes an optional and
  /// hands back a pointer into it would otherwise point into a temporary.
  explicit operator std::optional<std::string>() const {
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }

  friend bool operator==(const OptText& a, const OptText& b) noexcept {
    return a.text_ == b.text_ || (a.text_ && b.text_ && *a.text_ == *b.text_);
  }
  friend bool operator==(const OptText& a, std::nullopt_t) noexcept { return !a.text_; }
  friend bool operator==(const OptText& a, const std::optional<std::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!b || *a.text_ == *b);
  }
  friend bool operator==(const OptText& a, std::string_view b) noexcept {
    return a.text_ && *a.text_ == b;
  }
  friend bool operator==(const OptText& a, const std::string& b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const OptText& a, const char* b) noexcept {
    return a == std::string_view(b);
  }
  /// For test failure messages.
  friend void PrintTo(const OptText& t, std::ostream* os) {
    if (t) {
      *os << '"' << *t << '"';
    } else {
      *os << "(nullopt)";
    }
  }

 private:
  // A present empty text (a record's "the usual value") takes no block: it points at one
  // shared empty string, never written; changing it through `*` or `->` makes a block first.
  static std::string* shared_empty() noexcept {
    static std::string empty;
    return &empty;
  }
  static std::string* make(std::string text) {
    return text.empty() ? shared_empty() : new std::string(std::move(text));
  }
  std::string& own() {
    if (text_ == shared_empty()) text_ = new std::string();
    return *text_;
  }

  // Owned, except the shared empty string.
  std::string* text_ = nullptr;
};

}  // namespace keel::core
