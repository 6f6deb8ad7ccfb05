#pragma once

#include <string>
#include <string_view>

namespace portwick {

/// The link token from the server, set once at start and only read afterwards.
class Token {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}

  /// Whether `candidate` is the token exactly (same length, same bytes). The bytes are compared
  /// in constant time, so the time taken tells nothing of how much of a guess was right.
  bool matches(std::string_view candidate) const noexcept;

 private:
  std::string text_;
};

}  // namespace portwick
