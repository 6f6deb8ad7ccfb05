#pragma once

// Item and part identifiers: "i_" or "p_" followed by 16 lowercase base32 characters.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"

namespace keel::core::dto {

namespace ids {

inline constexpr std::string_view kItemPrefix = "i_";
inline constexpr std::string_view kPartPrefix = "p_";
/// Length in bytes of every identifier text.
inline constexpr std::size_t kIdLength = 18;

/// True when `text` is exactly 18 bytes: `prefix` (two bytes) followed by 16 characters of
/// a-z and 2-7. Works on bytes; never allocates.
bool is_valid_id(std::string_view text, std::string_view prefix) noexcept;

}  // namespace ids

namespace detail {

struct ItemIdTag {
  static constexpr std::string_view prefix = ids::kItemPrefix;
  static constexpr std::string_view type_name = "ItemId";
  static constexpr std::string_view refusal = "not a valid id (expected i_<16 base32>): ";
};

struct PartIdTag {
  static constexpr std::string_view prefix = ids::kPartPrefix;
  static constexpr std::string_view type_name = "PartId";
  static constexpr std::string_view refusal = "not a valid id (expected p_<16 base32>): ";
};

}  // namespace detail

/// An immutable identifier that always holds a valid text, kept in place (no heap copy: a large
/// library holds several copies of every id). Equality, ordering and hashing are those of the
/// text (byte order).
template <class Tag>
class BasicId {
 public:
  /// The prefix followed by `hash16`, when that is a valid identifier; never pads or lowers.
  static std::optional<BasicId> from_hash16(std::string_view hash16) {
    if (Tag::prefix.size() + hash16.size() != ids::kIdLength) return std::nullopt;
    BasicId id;
    std::memcpy(id.text_.data(), Tag::prefix.data(), Tag::prefix.size());
    std::memcpy(id.text_.data() + Tag::prefix.size(), hash16.data(), hash16.size());
    if (!ids::is_valid_id(id.view(), Tag::prefix)) return std::nullopt;
    return id;
  }

  /// A copy of `text` when it is a valid identifier of this kind; no trimming or case folding.
  static std::optional<BasicId> parse(std::string_view text) {
    if (!ids::is_valid_id(text, Tag::prefix)) return std::nullopt;
    BasicId id;
    std::memcpy(id.text_.data(), text.data(), ids::kIdLength);
    return id;
  }

  /// Like `parse`, but a refusal carries the fixed message followed by the text as received
  /// (the message JSON readers report for a bad id, also for map keys).
  static tl::expected<BasicId, std::string> checked(std::string_view text) {
    if (auto id = parse(text)) return *id;
    std::string msg(Tag::refusal);
    msg.append(text);
    return tl::unexpected(std::move(msg));
  }

  /// Reads a JSON string and checks it; a value that is not a string is a type error.
  static tl::expected<BasicId, std::string> from_json(const json::Value& value) {
    if (!value.is_string()) return tl::unexpected(json::invalid_type(value, "a string"));
    return checked(value.template get_ref<const std::string&>());
  }

  /// A new string of the text; `view()` reads it without a copy (and never binds a view to
  /// this temporary).
  std::string text() const { return std::string(view()); }
  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }

  /// "ItemId(\"i_...\")"; an id's text never needs escaping.
  std::string debug_string() const {
    std::string out(Tag::type_name);
    out.append("(\"").append(view()).append("\")");
    return out;
  }

  friend bool operator==(const BasicId&, const BasicId&) = default;
  friend std::strong_ordering operator<=>(const BasicId& a, const BasicId& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const BasicId& id) { return os << id.view(); }

 private:
  BasicId() = default;

  std::array<char, ids::kIdLength> text_;
};

using ItemId = BasicId<detail::ItemIdTag>;
using PartId = BasicId<detail::PartIdTag>;

/// JSON form: the identifier's text as a string.
template <class Tag>
json::Value to_json(const BasicId<Tag>& id) {
  return json::Value(id.text());
}

}  // namespace keel::core::dto

template <class Tag>
struct std::hash<keel::core::dto::BasicId<Tag>> {
  std::size_t operator()(const keel::core::dto::BasicId<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};

/// Display form: exactly the identifier's text.
template <class Tag>
struct fmt::formatter<keel::core::dto::BasicId<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const keel::core::dto::BasicId<Tag>& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.view(), ctx);
  }
};
