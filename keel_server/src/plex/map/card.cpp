/*
 * Maps Plex metadata to the small values shown to a client: cards, intro and credits markers,
 * preview facts and theme paths. A card is assembled from helpers that each pick or derive one
 * field, and the to_json overloads then write absent optionals as null. The functions share no
 * state and work from their arguments alone. Facts that are missing or unusable mostly give an
 * empty optional, so callers can tell "unknown" from zero.
 */
#include "keel/server/plex/map/card.hpp"

#include <algorithm>
#include <compare>

#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::plex::map {

namespace {

constexpr std::string_view kMetadataPrefix = "/library/metadata/";
// " · ": a space, U+00B7 and a space.
constexpr std::string_view kDot = " \xC2\xB7 ";

std::optional<std::string> subtitle_of(const Metadata& m, bool plain) {
  if (m.type == "season") {
    if (!m.leaf_count) return std::nullopt;
    if (*m.leaf_count == 1) return "1 episode";
    return std::to_string(*m.leaf_count) + " episodes";
  }
  if (m.type == "episode") {
    std::optional<std::string> se;
    // Season 2, episode 5 gives "S2 · E5", and without a season number just "E5". A season number
    // alone gives nothing.
    if (m.index && m.parent_index) {
      se = "S" + std::to_string(*m.parent_index) + std::string(kDot) + "E" +
           std::to_string(*m.index);
    } else if (m.index) {
      se = "E" + std::to_string(*m.index);
    }
    // A plain card leaves out the series title; otherwise it goes in front, or stands alone when
    // there is no episode number.
    if (plain || !m.grandparent_title) return se;
    if (!se) return *m.grandparent_title;
    return *m.grandparent_title + std::string(kDot) + *se;
  }
  // A release date of 1970-01-01 suppresses the year, whatever year is given.
  if (m.year && m.originally_available_at != "1970-01-01") return std::to_string(*m.year);
  return std::nullopt;
}

bool watched_of(const Metadata& m) {
  if (m.type == "season" || m.type == "show") {
    // An empty season or show does not count as watched, and a viewed count above the total still
    // does.
    return m.leaf_count && m.viewed_leaf_count && *m.leaf_count != 0 &&
           *m.viewed_leaf_count >= *m.leaf_count;
  }
  return m.view_count && *m.view_count != 0;
}

/// The rating key below "/library/metadata/" in `path`, or empty when the path is not there.
std::string_view metadata_key(std::string_view path) {
  if (!path.starts_with(kMetadataPrefix)) return {};
  std::string_view rest = path.substr(kMetadataPrefix.size());
  // "/library/metadata/42/theme/7" gives "42"; with no further slash the whole rest is taken. The
  // view points into the caller's string.
  return rest.substr(0, rest.find('/'));
}

}  // namespace

PlexCard card(const Metadata& m, bool plain) {
  PlexCard c;
  c.id = m.rating_key;
  c.type = m.type;
  c.title = m.title;
  c.subtitle = subtitle_of(m, plain);
  c.poster = poster_of(m, plain);
  // A zero offset leaves progress unset instead of 0, and the duration test avoids dividing by
  // zero. An offset of 1500000 in 6000000 gives 0.25, and one past the end is capped at 1.
  if (m.view_offset && m.duration && *m.view_offset != 0 && *m.duration != 0) {
    c.progress =
        std::min(1.0, static_cast<double>(*m.view_offset) / static_cast<double>(*m.duration));
  }
  c.watched = watched_of(m);
  if (m.duration && *m.duration != 0) c.duration_sec = static_cast<double>(*m.duration) / 1000.0;
  return c;
}

std::vector<PlexMarker> collect_markers(const std::vector<Marker>& list) {
  std::vector<PlexMarker> out;
  for (const auto& m : list) {
    if (m.type != "intro" && m.type != "credits") continue;
    // Markers of zero or negative length are dropped.
    if (!(m.start_time_offset < m.end_time_offset)) continue;
    out.push_back(PlexMarker{m.type, static_cast<double>(m.start_time_offset) / 1000.0,
                             static_cast<double>(m.end_time_offset) / 1000.0,
                             m.final.value_or(false)});
  }
  return out;
}

std::vector<PlexMarker> markers(const Metadata& title) {
  auto out = collect_markers(title.markers);
  // The stable sort keeps Plex's order for markers with equal starts, and strong_order gives
  // doubles the total order that a sort requires.
  std::stable_sort(out.begin(), out.end(), [](const PlexMarker& a, const PlexMarker& b) {
    return std::strong_order(a.start_sec, b.start_sec) < 0;
  });
  return out;
}

std::optional<PreviewFacts> preview(const Metadata& title) {
  const Part* part = first_part(title);
  if (!part || part->indexes != "sd") return std::nullopt;
  const auto info = video_info(title);
  if (!info || info->width == 0 || info->height == 0) return std::nullopt;
  // The part's own duration wins over the title's, because the preview belongs to that part.
  const auto duration = part->duration ? part->duration : title.duration;
  if (!duration) return std::nullopt;
  PreviewFacts f;
  f.part_id = part->id;
  // One picture per 5000 ms, rounded up: 12000 ms gives 2 + 1 = 3. Testing the remainder avoids an
  // addition that could overflow.
  f.count = *duration / 5000 + (*duration % 5000 != 0 ? 1 : 0);
  // The product is formed in 64 bits. The height is then rounded down to an even number, at least
  // 2: 135 becomes 134, and 1 becomes 2.
  const std::uint64_t h = std::uint64_t{info->height} * kPreviewWidth / info->width;
  f.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(h & ~std::uint64_t{1}, 2));
  return f;
}

std::string poster_url(std::string_view plex_path) {
  return "/v1/plex/image?path=" + percent_encode(plex_path) + "&w=300&h=450";
}

std::optional<std::string> poster_of(const Metadata& m, bool plain) {
  const std::optional<std::string>* chosen = &m.thumb;
  if (m.type == "season") {
    chosen = m.thumb ? &m.thumb : &m.parent_thumb;
  } else if (m.type == "episode" && !plain) {
    // An episode shows the series poster first, then the season's, then its own still; a plain one
    // goes straight to its own.
    chosen = m.grandparent_thumb ? &m.grandparent_thumb
             : m.parent_thumb    ? &m.parent_thumb
                                 : &m.thumb;
  }
  if (!*chosen) return std::nullopt;
  return poster_url(**chosen);
}

std::optional<std::pair<std::string_view, std::string_view>> theme(const Metadata& m) {
  const std::optional<std::string>& first =
      m.theme ? m.theme : (m.parent_theme ? m.parent_theme : m.grandparent_theme);
  // The prefix alone is 18 characters, so anything up to 17 cannot hold a key. The first theme
  // present is final: if it is unusable, the parents are not tried. Both returned views point into
  // m, which must outlive them.
  if (!first || first->size() <= 17) return std::nullopt;
  const std::string_view key = metadata_key(*first);
  if (key.empty()) return std::nullopt;
  return std::pair<std::string_view, std::string_view>{*first, key};
}

core::json::Value to_json(const PlexCard& c) {
  core::json::Value o = core::json::Value::object();
  o["id"] = c.id;
  o["type"] = c.type;
  o["title"] = c.title;
  o["subtitle"] = core::json::or_null(c.subtitle);
  o["poster"] = core::json::or_null(c.poster);
  o["progress"] = core::json::finite_or_null(c.progress);
  o["watched"] = c.watched;
  o["duration_sec"] = core::json::finite_or_null(c.duration_sec);
  return o;
}

core::json::Value to_json(const PlexMarker& m) {
  core::json::Value o = core::json::Value::object();
  o["type"] = m.type;
  o["start_sec"] = core::json::finite_or_null(m.start_sec);
  o["end_sec"] = core::json::finite_or_null(m.end_sec);
  o["final"] = m.final;
  return o;
}

}  // namespace keel::server::plex::map
