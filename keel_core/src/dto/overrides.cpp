/*
 * Turns loosely typed JSON into a set of user choices and back. RawOverrides::from_object collects
 * the known members as they are, and Overrides::normalize then converts each one by itself, so a
 * misfit value becomes "not set" without harming its neighbours. Only a value that is not an
 * object makes try_from fail. to_json writes unset choices as null, which the reading side treats
 * like a missing key.
 */
#include "keel/core/dto/overrides.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "keel/core/text.hpp"

namespace keel::core::dto {
namespace {

using json::Value;

// Text that reads as Layout::Unknown counts as no choice, so Unknown is not kept as an override.
std::optional<Layout> layout_of(const std::optional<Value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto layout = from_text<Layout>(v->get_ref<const std::string&>());
  if (layout == Layout::Unknown) return std::nullopt;
  return layout;
}

std::optional<Projection> projection_of(const std::optional<Value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto projection = from_text<Projection>(v->get_ref<const std::string&>());
  if (projection == Projection::Unknown) return std::nullopt;
  return projection;
}

std::optional<bool> bool_of(const std::optional<Value>& v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Keeps only true: a stored false means the same as no entry. bool_of differs, since a false there
// is a choice of its own.
std::optional<bool> true_of(const std::optional<Value>& v) {
  if (!v || !v->is_boolean() || !v->get<bool>()) return std::nullopt;
  return true;
}

std::optional<std::uint16_t> fov_of(const std::optional<Value>& v) {
  // Integers only: 180.0 or 1.8e2 is a float and is dropped like any other misfit.
  if (!v) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint16_t>::max();
  // Unsigned is tested first because is_number_integer also holds for unsigned numbers, and a huge
  // one read as int64 could turn negative. 65535 is kept; 65536 and -1 are dropped.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > kMax) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n > kMax) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> title_of(const std::optional<Value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return normalize_title(v->get_ref<const std::string&>());
}

// Folds a missing key and an explicit null into one case and returns a copy, so the raw set does
// not depend on the object's lifetime.
std::optional<Value> member(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

template <class T, class F>
void debug_member(std::string& out, const char* name, const std::optional<T>& v, F&& show) {
  out.append(name).append(": ");
  if (v) {
    out.append("Some(");
    show(*v);
    out.append(")");
  } else {
    out.append("None");
  }
}

}  // namespace

// Returns the trimmed title, or none if it is not acceptable: "  Film  " gives "Film", while blank
// text gives none.
std::optional<std::string> normalize_title(std::string_view text) {
  // Must come before the lossy decoding, which would otherwise replace broken bytes and let the
  // altered text through.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  const std::u32string chars = text::decode_utf8_lossy(text);
  const std::u32string_view title = text::trim_white_space(std::u32string_view(chars));
  // The limit counts code points after trimming, not bytes, so surrounding white space does not
  // use it up.
  if (title.empty() || title.size() > kMaxTitleChars) return std::nullopt;
  // A title is one line: anything that breaks the line or hides text refuses it as a whole,
  // rather than silently changing what the user typed.
  for (char32_t c : title) {
    if (text::is_hidden_or_control(c)) return std::nullopt;
  }
  return text::encode_utf8(title);
}

// Looks up the seven known keys and ignores others; their types are not judged until normalize.
std::optional<RawOverrides> RawOverrides::from_object(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  RawOverrides raw;
  raw.layout = member(value, "layout");
  raw.swap_eyes = member(value, "swap_eyes");
  raw.projection = member(value, "projection");
  raw.fov_deg = member(value, "fov_deg");
  raw.title = member(value, "title");
  raw.split = member(value, "split");
  raw.force_remux = member(value, "force_remux");
  return raw;
}

Overrides Overrides::normalize(const RawOverrides& raw) {
  Overrides o;
  o.layout = layout_of(raw.layout);
  o.swap_eyes = bool_of(raw.swap_eyes);
  o.projection = projection_of(raw.projection);
  o.fov_deg = fov_of(raw.fov_deg);
  o.title = title_of(raw.title);
  o.split = true_of(raw.split);
  o.force_remux = true_of(raw.force_remux);
  return o;
}

tl::expected<Overrides, std::string> Overrides::try_from(const Value& value) {
  auto raw = RawOverrides::from_object(value);
  if (!raw) return tl::unexpected(std::string(kOverridesNotObject));
  return normalize(*raw);
}

// For example, {"split": false} normalizes to an empty set, but {"swap_eyes": false} does not. A
// new choice has to be added here as well, or a set holding only that one would count as empty.
bool Overrides::empty() const noexcept {
  return !layout && !swap_eyes && !projection && !fov_deg && !title && !split && !force_remux;
}

// Shows all members in a fixed order, set ones as in "split: Some(true)" and unset ones as "split:
// None". The title is quoted by json::debug_quote.
std::string Overrides::debug_string() const {
  std::string out = "Overrides { ";
  const auto text = [&](auto e) { out.append(to_text(e)); };
  const auto boolean = [&](bool b) { out.append(b ? "true" : "false"); };
  debug_member(out, "layout", layout, text);
  out.append(", ");
  debug_member(out, "swap_eyes", swap_eyes, boolean);
  out.append(", ");
  debug_member(out, "projection", projection, text);
  out.append(", ");
  debug_member(out, "fov_deg", fov_deg, [&](std::uint16_t n) { out.append(std::to_string(n)); });
  out.append(", ");
  debug_member(out, "title", title,
               [&](const std::string& t) { out.append(json::debug_quote(t)); });
  out.append(", ");
  debug_member(out, "split", split, boolean);
  out.append(", ");
  debug_member(out, "force_remux", force_remux, boolean);
  out.append(" }");
  return out;
}

Value to_json(const Overrides& o) {
  Value out = Value::object();
  out["layout"] = o.layout ? to_json(*o.layout) : Value(nullptr);
  out["swap_eyes"] = json::or_null(o.swap_eyes);
  out["projection"] = o.projection ? to_json(*o.projection) : Value(nullptr);
  // Written as an unsigned integer, a form fov_of accepts; a float would be dropped on reading.
  out["fov_deg"] = o.fov_deg ? Value(static_cast<std::uint32_t>(*o.fov_deg)) : Value(nullptr);
  out["title"] = json::or_null(o.title);
  out["split"] = json::or_null(o.split);
  out["force_remux"] = json::or_null(o.force_remux);
  return out;
}

}  // namespace keel::core::dto
