#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/json_reader.hpp"
#include "keel/server/plex/model/media.hpp"

/// One Plex title (movie, show, season, episode, playlist, ...) with its tags, outside ids,
/// pictures, markers and scores: the program's common description of a remote title.
namespace keel::server::plex {

/// An entry of the "Country", "Role", "Director", "Writer" and "Genre" lists ("struct Tag").
struct Tag {
  std::optional<std::uint64_t> id;   ///< "id"
  std::string tag;                   ///< "tag": the country, genre or person
  std::optional<std::string> role;   ///< "role": the part a cast member plays
  std::optional<std::string> thumb;  ///< "thumb": the person's picture

  friend bool operator==(const Tag&, const Tag&) = default;
};

/// An identifier at an outside source, "imdb://tt0000001" ("struct Guid").
struct Guid {
  std::string id;  ///< "id"

  friend bool operator==(const Guid&, const Guid&) = default;
};

/// A picture of the title by role ("struct Image").
struct Image {
  std::string type;  ///< "type", e.g. "clearLogo"
  std::string url;   ///< "url": Plex path of the picture

  friend bool operator==(const Image&, const Image&) = default;
};

/// An intro or credits marker ("struct Marker"); offsets in milliseconds from the start.
struct Marker {
  std::string type;                     ///< "type": "intro", "credits", ...
  std::uint64_t start_time_offset = 0;  ///< "startTimeOffset"
  std::uint64_t end_time_offset = 0;    ///< "endTimeOffset"
  std::optional<bool> final;            ///< "final"

  friend bool operator==(const Marker&, const Marker&) = default;
};

/// A rating of an outside source ("struct Score").
struct Score {
  std::string image;  ///< "image": source "://" picture name
  double value = 0;   ///< "value"
  std::string type;   ///< "type", e.g. "critic"

  friend bool operator==(const Score&, const Score&) = default;
};

/// One title ("struct Metadata"). Times are seconds since 1970-01-01 UTC, durations and
/// offsets milliseconds.
struct Metadata {
  std::string rating_key;                              ///< "ratingKey"
  std::string type;                                    ///< "type"
  std::string title;                                   ///< "title"
  std::optional<std::string> title_sort;               ///< "titleSort"
  std::optional<std::uint32_t> year;                   ///< "year"
  std::optional<std::string> summary;                  ///< "summary"
  std::optional<std::string> thumb;                    ///< "thumb"
  std::optional<std::string> art;                      ///< "art"
  std::optional<std::string> parent_title;             ///< "parentTitle"
  std::optional<std::string> parent_thumb;             ///< "parentThumb"
  std::optional<std::uint32_t> parent_index;           ///< "parentIndex"
  std::optional<std::string> grandparent_title;        ///< "grandparentTitle"
  std::optional<std::string> grandparent_thumb;        ///< "grandparentThumb"
  std::optional<std::string> grandparent_art;          ///< "grandparentArt"
  std::optional<std::string> theme;                    ///< "theme"
  std::optional<std::string> parent_theme;             ///< "parentTheme"
  std::optional<std::string> grandparent_theme;        ///< "grandparentTheme"
  std::optional<std::string> parent_rating_key;        ///< "parentRatingKey"
  std::optional<std::string> grandparent_rating_key;   ///< "grandparentRatingKey"
  std::optional<std::int64_t> added_at;                ///< "addedAt"
  std::optional<std::int64_t> last_viewed_at;          ///< "lastViewedAt"
  std::optional<std::string> originally_available_at;  ///< "originallyAvailableAt"
  std::optional<std::uint32_t> child_count;            ///< "childCount"
  std::optional<std::uint32_t> index;                  ///< "index"
  std::optional<std::uint64_t> duration;               ///< "duration"
  std::optional<std::uint64_t> view_offset;            ///< "viewOffset"
  std::optional<std::uint32_t> view_count;             ///< "viewCount"
  std::optional<std::uint32_t> leaf_count;             ///< "leafCount"
  std::optional<std::uint32_t> viewed_leaf_count;      ///< "viewedLeafCount"
  std::optional<double> user_rating;                   ///< "userRating"
  std::optional<std::uint64_t> library_section_id;     ///< "librarySectionID"
  std::optional<std::uint64_t> playlist_item_id;       ///< "playlistItemID"
  std::optional<std::string> playlist_type;            ///< "playlistType"
  std::optional<std::string> studio;                   ///< "studio"
  std::optional<std::string> content_rating;           ///< "contentRating"
  std::optional<double> audience_rating;               ///< "audienceRating"
  std::vector<Score> ratings;                          ///< "Rating"
  std::vector<Guid> guids;                             ///< "Guid"
  std::vector<Tag> countries;                          ///< "Country"
  std::optional<std::string> tagline;                  ///< "tagline"
  std::vector<Tag> roles;                              ///< "Role"
  std::vector<Tag> directors;                          ///< "Director"
  std::vector<Tag> writers;                            ///< "Writer"
  std::vector<Tag> genres;                             ///< "Genre"
  std::vector<Media> media;                            ///< "Media"
  std::vector<Marker> markers;                         ///< "Marker"
  std::vector<Image> images;                           ///< "Image"

  // Filled by others, never by reading.
  /// The user's favourite mark (set from the user's marks or an upstream item).
  bool favorite = false;
  /// Address of the title's TVmaze page.
  std::optional<std::string> tvmaze_url;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

bool read(core::json::Reader& r, Tag& out, std::string_view field = {});
bool read(core::json::Reader& r, Guid& out, std::string_view field = {});
bool read(core::json::Reader& r, Image& out, std::string_view field = {});
bool read(core::json::Reader& r, Marker& out, std::string_view field = {});
bool read(core::json::Reader& r, Score& out, std::string_view field = {});
bool read(core::json::Reader& r, Metadata& out, std::string_view field = {});

}  // namespace keel::server::plex
