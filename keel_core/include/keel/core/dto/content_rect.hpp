#pragma once

// The rectangle of the actual picture inside a frame, as fractions of the frame's width
// (x, w) and height (y, h).

#include <string>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"

namespace keel::core::dto {

struct ContentRect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;

  /// Strict reading: an object with all of "x", "y", "w", "h" (other keys ignored), or an
  /// array of exactly those four numbers in that order.
  static tl::expected<ContentRect, std::string> from_json(const json::Value& value);

  friend bool operator==(const ContentRect&, const ContentRect&) = default;
};

/// {"x":..,"y":..,"w":..,"h":..}; a non-finite number is written as null.
json::Value to_json(const ContentRect& rect);

}  // namespace keel::core::dto
