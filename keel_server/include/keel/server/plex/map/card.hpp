#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// What lists, players and scrubbers show of a Plex title: cards, intro and credits markers,
/// preview thumbnails, posters and theme music. Pure functions; none fails.
namespace keel::server::plex::map {

/// One title in a list.
struct PlexCard {
  std::string id;
  std::string type;
  std::string title;
  std::optional<std::string> subtitle;
  /// This server's image URL of the poster.
  std::optional<std::string> poster;
  /// From 0 to 1.
  std::optional<double> progress;
  bool watched = false;
  std::optional<double> duration_sec;

  friend bool operator==(const PlexCard&, const PlexCard&) = default;
};

/// An intro or credits stretch, in seconds.
struct PlexMarker {
  std::string type;
  double start_sec = 0;
  double end_sec = 0;
  bool final = false;

  friend bool operator==(const PlexMarker&, const PlexMarker&) = default;
};

/// What serving a title's preview thumbnails needs: the first part's "sd" index, one picture
/// every 5 seconds, 320 pixels wide.
struct PreviewFacts {
  std::uint64_t part_id = 0;
  std::uint64_t count = 0;
  std::uint32_t height = 0;

  friend bool operator==(const PreviewFacts&, const PreviewFacts&) = default;
};

/// Seconds between preview thumbnails, and their width in pixels.
inline constexpr std::uint32_t kPreviewIntervalSec = 5;
inline constexpr std::uint32_t kPreviewWidth = 320;

/// The card of a title. `plain` is set inside a section or below a title, where the show is
/// known; clear on the home row, in search results and for the next title to play.
PlexCard card(const Metadata& title, bool plain);

/// The intro and credits markers whose start lies before their end, in list order.
std::vector<PlexMarker> collect_markers(const std::vector<Marker>& markers);

/// `collect_markers` of the title, ordered by start (equal starts keep their order).
std::vector<PlexMarker> markers(const Metadata& title);

/// The preview facts; absent unless the first part's indexes are exactly "sd", the picture has
/// a size and a duration is known.
std::optional<PreviewFacts> preview(const Metadata& title);

/// "/v1/plex/image?path=" + the percent-encoded Plex path + "&w=300&h=450".
std::string poster_url(std::string_view plex_path);

/// The poster URL of a title: an episode off the show's pages shows the show's poster.
std::optional<std::string> poster_of(const Metadata& title, bool plain);

/// The theme music (path, rating key named in it) of the first of theme, parentTheme and
/// grandparentTheme that is present, when it lies below "/library/metadata/". Views into
/// `title`.
std::optional<std::pair<std::string_view, std::string_view>> theme(const Metadata& title);

/// {"id", "type", "title", "subtitle", "poster", "progress", "watched", "duration_sec"}; absent
/// values as null.
core::json::Value to_json(const PlexCard& card);
/// {"type", "start_sec", "end_sec", "final"}.
core::json::Value to_json(const PlexMarker& marker);

}  // namespace keel::server::plex::map
