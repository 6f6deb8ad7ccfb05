#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>

/// The one table type for enumerations with wire or log texts. An enumeration whose values run
/// 0 .. N-1 in declaration order gets its table by specialising `EnumTexts` in keel::core:
///
///   template <>
///   struct EnumTexts<Theme> {
///     static constexpr EnumTable<Theme, 3> table{"Theme", {"system", "light", "dark"}};
///   };
///
/// and then `to_text`, `from_text`, `parse_enum`, `debug_name` and `all_values` serve it.
namespace keel::core {

/// "unknown variant `text`, expected one of `a`, `b`, ..." (the JSON readers' wording).
std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> allowed);

/// The texts of one enumeration, indexed by value: `texts` are its wire (or log) texts,
/// `names` the names its debug form shows (empty when it has none).
template <class E, std::size_t N>
struct EnumTable {
  static_assert(std::is_enum_v<E>);

  /// The enumeration's name, as messages and debug forms show it.
  std::string_view type_name;
  std::array<std::string_view, N> texts;
  std::array<std::string_view, N> names{};

  static constexpr std::size_t size() noexcept { return N; }

  /// The text of `v`; empty for a value outside the table.
  constexpr std::string_view text(E v) const noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < N ? texts[i] : std::string_view();
  }
  /// The debug name of `v`, or its text when the table has no names.
  constexpr std::string_view name(E v) const noexcept {
    const auto i = static_cast<std::size_t>(v);
    if (i >= N) return {};
    return names[i].empty() ? texts[i] : names[i];
  }
  /// The value whose text is exactly `t` (case-sensitive).
  constexpr std::optional<E> parse(std::string_view t) const noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == t) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  /// Like `parse`; a refusal carries "unknown variant `t`, expected one of ...".
  tl::expected<E, std::string> parse_or_error(std::string_view t) const {
    if (auto v = parse(t)) return *v;
    return tl::unexpected(unknown_variant_text(t, texts));
  }
  /// Every value, in declaration order.
  constexpr std::array<E, N> values() const noexcept {
    std::array<E, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<E>(i);
    return out;
  }
};

/// Where an enumeration's table lives; specialise with `static constexpr EnumTable<E, N> table`.
template <class E>
struct EnumTexts;

/// An enumeration with a text table.
template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumTexts<E>::table;
};

template <TextEnum E>
constexpr const auto& enum_table() noexcept {
  return EnumTexts<E>::table;
}

/// The wire (or log) text of a value.
template <TextEnum E>
constexpr std::string_view to_text(E value) noexcept {
  return EnumTexts<E>::table.text(value);
}

/// The name the debug form shows ("NotFound").
template <TextEnum E>
constexpr std::string_view debug_name(E value) noexcept {
  return EnumTexts<E>::table.name(value);
}

/// The value whose text is exactly `text` (case-sensitive), or nothing.
template <TextEnum E>
constexpr std::optional<E> from_text(std::string_view text) noexcept {
  return EnumTexts<E>::table.parse(text);
}

/// The value whose text is exactly `text`, or "unknown variant `text`, expected one of ...".
template <TextEnum E>
tl::expected<E, std::string> parse_enum(std::string_view text) {
  return EnumTexts<E>::table.parse_or_error(text);
}

/// All values in declaration order.
template <TextEnum E>
constexpr auto all_values() noexcept {
  return EnumTexts<E>::table.values();
}

}  // namespace keel::core
