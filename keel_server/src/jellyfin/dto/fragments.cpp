#include "keel/server/jellyfin/dto/fragments.hpp"

#include <cmath>
#include <limits>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"

namespace keel::server::jellyfin::dto {

std::int64_t ticks(double seconds) noexcept {
  return core::num::saturating_f64_to_i64(std::round(seconds * 10'000'000.0));
}

std::int64_t ms_ticks(std::uint64_t ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return ms > kMax / 10'000 ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(ms * 10'000);
}

std::string tagged_id(std::string_view tag, std::uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(tag);
  char digits[24];
  for (int i = 23; i >= 0; --i) {
    digits[i] = kHex[value & 0xF];
    value >>= 4;
  }
  out.append(digits, sizeof digits);
  return out;
}

core::json::Value genre_items(const plex::Metadata& title) {
  core::json::Value out = core::json::Value::array();
  for (const auto& g : title.genres) {
    core::json::Value o = core::json::Value::object();
    o["Name"] = g.tag;
    o["Id"] = tagged_id(kGenreTag, g.id.value_or(0));
    out.push_back(std::move(o));
  }
  return out;
}

core::json::Value scores(const plex::Metadata& title) {
  core::json::Value out = core::json::Value::array();
  for (const auto& s : title.ratings) {
    const std::string_view image = s.image;
    core::json::Value o = core::json::Value::object();
    o["Source"] = std::string(image.substr(0, image.find("://")));
    o["Kind"] = s.type;
    o["Value"] = core::json::finite_or_null(s.value);
    o["Image"] = s.image;
    out.push_back(std::move(o));
  }
  return out;
}

core::json::Value segment_items(const plex::Metadata& title, std::string_view item_id) {
  return segment_items(plex::map::markers(title), title.rating_key, item_id);
}

core::json::Value segment_items(const std::vector<plex::map::PlexMarker>& markers,
                                std::string_view rating_key, std::string_view item_id) {
  const std::uint64_t key = core::num::parse_u64(rating_key).value_or(0);
  core::json::Value out = core::json::Value::array();
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const auto& m = markers[i];
    core::json::Value o = core::json::Value::object();
    // Unsigned wrap-around is intended for huge keys.
    o["Id"] = tagged_id(kSegmentTag, key * 16 + static_cast<std::uint64_t>(i));
    o["ItemId"] = std::string(item_id);
    o["Type"] = m.type == "intro" ? "Intro" : "Outro";
    o["StartTicks"] = ticks(m.start_sec);
    o["EndTicks"] = ticks(m.end_sec);
    out.push_back(std::move(o));
  }
  return out;
}

std::string without_dashes(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string server_id_digits(std::string_view identity) {
  std::string out;
  for (char c : identity) {
    if (out.size() == 16) break;
    if (core::ascii::is_hex_digit(c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> folders_to_read(std::set<std::string> folders,
                                         const std::function<bool(const std::string&)>& recorded) {
  std::vector<std::string> out;
  while (!folders.empty()) {
    auto node = folders.extract(folders.begin());
    if (!recorded(node.value())) out.push_back(std::move(node.value()));
  }
  return out;
}

}  // namespace keel::server::jellyfin::dto
