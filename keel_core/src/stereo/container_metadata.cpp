/*
 * Turns one stream object of an ffprobe report into stereo and projection facts, and converts
 * those facts to and from JSON. Both ffprobe overloads run the same template, which picks one
 * stereo and one spherical side data entry, falls back to the stream's tags for stereo alone, and
 * yields nothing when neither fact is found. A value that is present but not recognised becomes
 * Other, while an absent one leaves the field empty. The two text tables serve both directions of
 * the enum conversion, so their order is tied to the enums.
 */
#include "keel/core/stereo/container_metadata.hpp"

#include <array>
#include <cmath>

namespace keel::core::rules {
namespace {

// The position of a text is the numeric value of its enumerator, because the conversions below
// cast between index and enum. Reordering or inserting a text without the same change to the enum
// would silently relabel values.
constexpr std::array<std::string_view, 7> kStereoTexts = {
    "mono",    "sbs_left_first", "sbs_right_first", "ou_left_first", "ou_right_first",
    "mv_hevc", "other"};
constexpr std::array<std::string_view, 8> kProjectionTexts = {
    "flat", "equirect_180", "equirect_360", "fisheye", "eac", "cubemap", "mesh", "other"};

// The index of the match is cast to the enum. The comparison is exact, so case and spaces count,
// and an unlisted text gives nullopt rather than Other.
template <class E, std::size_t N>
std::optional<E> from_text(const std::array<std::string_view, N>& texts, std::string_view t) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == t) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Drops the space character but keeps tabs and letter case, so "side by side" and "sidebyside"
// compare equal afterwards while "Side by side" does not.
std::string without_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// A missing key and a value of the wrong type are treated alike, so callers need no separate type
// check.
template <class J>
std::optional<std::string> text_member(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  // The template keyword is required because the type of *it depends on J; without it the < would
  // be parsed as a comparison.
  return it->template get<std::string>();
}

// A missing or non-numeric bound counts as 0, which means that nothing was cropped on that side.
template <class J>
double number_or_zero(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0.0;
  return it->template get<double>();
}

// Accepts a boolean or a number equal to 1; another number, a string or a null counts as not
// inverted.
template <class J>
bool is_inverted(const J& side) {
  auto it = side.find("inverted");
  if (it == side.end()) return false;
  if (it->is_boolean()) return it->template get<bool>();
  if (it->is_number()) return it->template get<double>() == 1.0;
  return false;
}

// The inverted flag swaps which eye comes first and has an effect on the two packed layouts alone.
// An unlisted type ends as Other, so a side data entry yields a value in every case.
template <class J>
ContainerStereo stereo_of_side_data(const J& side) {
  const bool inverted = is_inverted(side);
  const std::string type = without_spaces(text_member(side, "type").value_or(""));
  if (type == "2D") return ContainerStereo::Mono;
  if (type == "sidebyside") {
    return inverted ? ContainerStereo::SbsRightFirst : ContainerStereo::SbsLeftFirst;
  }
  if (type == "topandbottom") {
    return inverted ? ContainerStereo::OuRightFirst : ContainerStereo::OuLeftFirst;
  }
  return ContainerStereo::Other;
}

// Keeps "says nothing" apart from "says something unknown": a missing tags object, or a missing or
// null stereo_mode, gives nullopt, while a non-string or unlisted value gives Other.
template <class J>
std::optional<ContainerStereo> stereo_of_tags(const J& stream) {
  auto tags = stream.find("tags");
  if (tags == stream.end() || !tags->is_object()) return std::nullopt;
  auto mode = tags->find("stereo_mode");
  if (mode == tags->end() || mode->is_null()) return std::nullopt;
  if (!mode->is_string()) return ContainerStereo::Other;
  const auto text = mode->template get<std::string>();
  if (text == "left_right") return ContainerStereo::SbsLeftFirst;
  if (text == "right_left") return ContainerStereo::SbsRightFirst;
  if (text == "top_bottom") return ContainerStereo::OuLeftFirst;
  if (text == "bottom_top") return ContainerStereo::OuRightFirst;
  if (text == "mono") return ContainerStereo::Mono;
  return ContainerStereo::Other;
}

// The angle is set for the two equirectangular projections, as 180 or 360, and stays empty for the
// others.
struct ProjectionFact {
  ContainerProjection projection;
  std::optional<std::uint16_t> fov_deg;
};

// Recovers the angle the frame covers from its crop bounds. The full size is the frame plus the
// bounds, and the frame's share of it scales 360 degrees across and 180 down. A width of 3840 with
// 1920 cropped on each side gives full_w = 7680 and 3840 * 360 / 7680 = 180, so without vertical
// bounds the result is Equirect180.
template <class J>
ProjectionFact tiled_equirect(const J& side, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {ContainerProjection::Other, std::nullopt};
  // Bounds come from the file: all in double, so no sum can wrap, and a zero or negative full
  // size gives a non-finite or negative angle that fails the tests below.
  const double w = width;
  const double h = height;
  const double full_w =
      w + number_or_zero(side, "bound_left") + number_or_zero(side, "bound_right");
  const double full_h =
      h + number_or_zero(side, "bound_top") + number_or_zero(side, "bound_bottom");
  const double horizontal = w * 360.0 / full_w;
  const double vertical = h * 180.0 / full_h;
  // The negated <= also rejects a not-a-number angle, which a plain > 3.0 would let through. With
  // a height of 1000, bounds adding 10 give 178.2 and pass, while bounds adding 20 give 176.5 and
  // fail.
  if (!(std::abs(vertical - 180.0) <= 3.0)) return {ContainerProjection::Other, std::nullopt};
  if (std::abs(horizontal - 180.0) <= 3.0) return {ContainerProjection::Equirect180, 180};
  if (std::abs(horizontal - 360.0) <= 3.0) return {ContainerProjection::Equirect360, 360};
  return {ContainerProjection::Other, std::nullopt};
}

// The frame size matters for the tiled form alone; a plain equirectangular entry is taken as a
// full 360 degrees without a look at its bounds.
template <class J>
ProjectionFact projection_of_side_data(const J& side, std::uint32_t width, std::uint32_t height) {
  const std::string p = without_spaces(text_member(side, "projection").value_or(""));
  if (p == "equirectangular") return {ContainerProjection::Equirect360, 360};
  if (p == "cubemap") return {ContainerProjection::Cubemap, std::nullopt};
  if (p == "tiledequirectangular") return tiled_equirect(side, width, height);
  return {ContainerProjection::Other, std::nullopt};
}

template <class J>
std::optional<ContainerMetadata> from_stream(const J& stream, std::uint32_t width,
                                             std::uint32_t height) {
  if (!stream.is_object()) return std::nullopt;

  // Both point at elements inside stream, so they must not be kept beyond this call.
  const J* stereo3d = nullptr;
  const J* spherical = nullptr;
  auto list = stream.find("side_data_list");
  if (list != stream.end() && list->is_array()) {
    for (const auto& el : *list) {
      if (!el.is_object()) continue;
      auto type = text_member(el, "side_data_type");
      if (!type) continue;
      const std::string t = without_spaces(*type);
      // The null checks keep the first entry of each kind; later duplicates are ignored.
      if (t == "Stereo3D" && stereo3d == nullptr) stereo3d = &el;
      if (t == "SphericalMapping" && spherical == nullptr) spherical = &el;
    }
  }

  ContainerMetadata m;
  // Tags are read only when there is no Stereo3D entry. An entry of unknown type still wins with
  // Other, even if the tags name a layout.
  m.container_stereo =
      stereo3d ? std::optional(stereo_of_side_data(*stereo3d)) : stereo_of_tags(stream);
  if (spherical) {
    const auto fact = projection_of_side_data(*spherical, width, height);
    m.container_projection = fact.projection;
    m.container_fov_deg = fact.fov_deg;
  }
  // The angle needs no test of its own, since it is set only together with a projection.
  if (!m.container_stereo && !m.container_projection) return std::nullopt;
  return m;
}

}  // namespace

// at() throws std::out_of_range for an enum value beyond the table instead of reading past its
// end.
std::string_view to_text(ContainerStereo v) { return kStereoTexts.at(static_cast<std::size_t>(v)); }

std::string_view to_text(ContainerProjection v) {
  return kProjectionTexts.at(static_cast<std::size_t>(v));
}

std::optional<ContainerStereo> container_stereo_from_text(std::string_view text) {
  return from_text<ContainerStereo>(kStereoTexts, text);
}

std::optional<ContainerProjection> container_projection_from_text(std::string_view text) {
  return from_text<ContainerProjection>(kProjectionTexts, text);
}

// An empty fact is written as null rather than left out, so the object carries all three keys.
json::Value to_json(const ContainerMetadata& m) {
  json::Value j = json::Value::object();
  j["container_stereo"] =
      m.container_stereo ? json::Value(to_text(*m.container_stereo)) : json::Value(nullptr);
  j["container_projection"] =
      m.container_projection ? json::Value(to_text(*m.container_projection)) : json::Value(nullptr);
  j["container_fov_deg"] = json::or_null(m.container_fov_deg);
  return j;
}

// A failed read returns the reader's error text and drops the partly filled m.
tl::expected<ContainerMetadata, std::string> container_metadata_from_json(const json::Value& j) {
  constexpr std::size_t kFields = 3;
  // Every field may be missing from the object form, but the array form must be complete.
  if (j.is_array() && j.size() < kFields) {
    return tl::make_unexpected(
        json::invalid_length(j.size(), "struct ContainerMetadata with 3 elements"));
  }
  const auto stereo = [](const json::Value& v) -> tl::expected<ContainerStereo, std::string> {
    // The table index is cast straight to the enum, so reading depends on the same text order as
    // to_text.
    return json::get_enum(v, kStereoTexts).map([](std::size_t i) {
      return static_cast<ContainerStereo>(i);
    });
  };
  const auto projection =
      [](const json::Value& v) -> tl::expected<ContainerProjection, std::string> {
    return json::get_enum(v, kProjectionTexts).map([](std::size_t i) {
      return static_cast<ContainerProjection>(i);
    });
  };
  ContainerMetadata m;
  auto ok =
      json::ObjectReader("ContainerMetadata")
          .optional("container_stereo", json::into_optional(m.container_stereo, stereo))
          .optional("container_projection", json::into_optional(m.container_projection, projection))
          .optional("container_fov_deg", json::into_optional(m.container_fov_deg, json::get_u16))
          .reject_duplicates()
          .read(j);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return m;
}

namespace stereo {

std::optional<ContainerMetadata> container_metadata_from_ffprobe(const nlohmann::json& stream,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height) {
  return from_stream(stream, width, height);
}

std::optional<ContainerMetadata> container_metadata_from_ffprobe(const json::Value& stream,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height) {
  return from_stream(stream, width, height);
}

}  // namespace stereo
}  // namespace keel::core::rules
