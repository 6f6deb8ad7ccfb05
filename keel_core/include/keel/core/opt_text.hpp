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
  OptText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  OptText(const char* text) : OptText(std::string(text)) {}
  OptText(std::string_view text) : OptText(std::string(text)) {}
  OptText(const std::optional<std::string>& text)
      : text_(text ? std::make_unique<std::string>(*text) : nullptr) {}
  OptText(std::optional<std::string>&& text)
      : text_(text ? std::make_unique<std::string>(std::move(*text)) : nullptr) {}
  OptText(const OptText& other)
      : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  OptText(OptText&&) noexcept = default;
  OptText& operator=(const OptText& other) {
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  OptText& operator=(OptText&&) noexcept = default;
  OptText& operator=(std::nullopt_t) noexcept {
    text_.reset();
    return *this;
  }
  ~OptText() = default;

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const noexcept { return *text_; }
  std::string& operator*() noexcept { return *text_; }
  const std::string* operator->() const noexcept { return text_.get(); }
  std::string* operator->() noexcept { return text_.get(); }
  /// Throws std::bad_optional_access when absent.
  const std::string& value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  std::string value_or(std::string_view fallback) const {
    return text_ ? *text_ : std::string(fallback);
  }
  void reset() noexcept { text_.reset(); }
  template <class... Args>
  std::string& emplace(Args&&... args) {
    text_ = std::make_unique<std::string>(std::forward<Args>(args)...);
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
  std::unique_ptr<std::string> text_;
};

}  // namespace keel::core
