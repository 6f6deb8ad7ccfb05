#pragma once

// A user's per-title choices. Read leniently: a member that does not fit is dropped, only a
// value that is not a JSON object is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/dto/enums.hpp"
#include "keel/core/json.hpp"

namespace keel::core::dto {

/// The unchecked input: each member holds the input's JSON value under that key, or nothing
/// when the key was missing or null.
struct RawOverrides {
  std::optional<json::Value> layout;
  std::optional<json::Value> swap_eyes;
  std::optional<json::Value> projection;
  std::optional<json::Value> fov_deg;
  std::optional<json::Value> title;
  std::optional<json::Value> split;
  std::optional<json::Value> force_remux;

  /// Takes the seven members out of a JSON object (other keys ignored, null counts as
  /// missing); nothing when `value` is not an object.
  static std::optional<RawOverrides> from_object(const json::Value& value);
};

/// Per-title overrides. After `normalize`, layout and projection are never Unknown, split and
/// force_remux are never false, and title passes `is_acceptable_title`.
struct Overrides {
  std::optional<Layout> layout;
  std::optional<bool> swap_eyes;
  std::optional<Projection> projection;
  std::optional<std::uint16_t> fov_deg;
  std::optional<std::string> title;
  std::optional<bool> split;
  std::optional<bool> force_remux;

  /// The normalising step: keeps each member only when its value fits (see the member rules
  /// in overrides.cpp); never fails.
  static Overrides normalize(const RawOverrides& raw);

  /// Lenient reading of a request body or stored value. The only refusal is a value that is
  /// not an object: "an overrides record is a JSON object".
  static tl::expected<Overrides, std::string> try_from(const json::Value& value);

  /// True when the user made no choice at all.
  bool empty() const noexcept;

  /// "Overrides { layout: ..., swap_eyes: ..., ... }" with the seven members in order.
  std::string debug_string() const;

  friend bool operator==(const Overrides&, const Overrides&) = default;
};

/// The fixed refusal of `Overrides::try_from`.
inline constexpr std::string_view kOverridesNotObject = "an overrides record is a JSON object";

/// Longest accepted title, in Unicode characters.
inline constexpr std::size_t kMaxTitleChars = 256;

/// The title as it is kept: trimmed of Unicode white space, or nothing when it is empty, longer
/// than 256 characters, not valid UTF-8, or holds a character of `text::is_hidden_or_control`
/// (controls, bidirectional controls, line and paragraph separators, zero-width characters and
/// direction marks, the byte order mark).
std::optional<std::string> normalize_title(std::string_view text);

/// JSON form: all seven keys in order; an empty member is null.
json::Value to_json(const Overrides& overrides);

}  // namespace keel::core::dto
