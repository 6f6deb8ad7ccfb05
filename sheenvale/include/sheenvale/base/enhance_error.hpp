#pragma once

#include <string>
#include <utility>

namespace sheenvale {

/// The worker's error value: `description` is a finished sentence meant for the user, with any
/// platform status in parentheses or after a colon.
struct EnhanceError {
  std::string description;

  explicit EnhanceError(std::string text) : description(std::move(text)) {}
  const std::string& text() const noexcept { return description; }
  bool operator==(const EnhanceError&) const = default;
};

}  // namespace sheenvale
