#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/server/plex/model/container.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The orders Plex titles are listed in: the client's sort choices for section listings and
/// their Plex "sort" parameter, the local order of a Plex sort text, title order without
/// leading articles, newest watched first and seasons and episodes by number. The sorts are
/// stable and work in place; none fails.
namespace keel::server::plex {

/// A client's sort choice for a section listing.
struct SectionSort {
  enum class Key {
    Added,
    Title,
    Year,
    Critic,
    Audience,
    Rating,
    Content,
    Duration,
    Progress,
    Plays,
    Watched,
    Unwatched,
    Episode,
    Resolution,
    Bitrate,
    Random,
  };
  Key key = Key::Added;

  /// No text gives "added"; a text must be one of the 16 names exactly ("released" is "year");
  /// anything else is refused with none.
  static std::optional<SectionSort> parse(std::optional<std::string_view> text);

  /// The value of Plex's "sort" parameter: the key's fields, each with ":desc" when
  /// descending, then "titleSort"; "titleSort" alone for "title" and "random" alone for
  /// "random".
  static std::string plex_in(SectionSort sort, bool descending);

  friend bool operator==(const SectionSort&, const SectionSort&) = default;
};

/// A local order read from a Plex sort text.
struct PlexOrder {
  std::weak_ordering (*compare)(const Metadata&, const Metadata&) = nullptr;
  bool descending = false;
  /// Titles equal under `compare` go by title, always ascending.
  bool tie_by_title = false;
};

/// A library section offered to clients.
struct VideoSection {
  std::string key;
  std::string title;
  std::string type;
  bool home_video = false;

  friend bool operator==(const VideoSection&, const VideoSection&) = default;
};

/// The sections of type "movie" or "show", in order; home video when the agent ends in ".none"
/// or contains "personalmedia".
std::vector<VideoSection> video_sections(const std::vector<Directory>& sections);

namespace order {

/// The order of the first field of a Plex sort text ("addedAt:desc,titleSort" sorts by
/// addedAt, newest first); none for a field outside year, addedAt, duration, titleSort,
/// viewCount, lastViewedAt and originallyAvailableAt. Titles without the field come first
/// (last when descending).
std::optional<PlexOrder> comparator(std::string_view sort);

/// Stable sort of `titles` by `order`.
void sort(std::vector<Metadata>& titles, const PlexOrder& order);

/// The text without leading White_Space and without a leading "the ", "a " or "an " (any ASCII
/// case) that is followed by more than white space. A view into `text`.
std::string_view without_article(std::string_view text);

/// Natural order of the sort texts (titleSort unless blank, else title) without their
/// articles, then of the whole sort texts.
std::weak_ordering by_title(const Metadata& a, const Metadata& b);

/// The watched titles (with lastViewedAt) newest first, in the places watched titles held;
/// the others stay where they are.
void most_recent_first(std::vector<Metadata>& titles);

/// Seasons and episodes by season number, then episode number (titles without a number after
/// those with one), then by title.
void by_number(std::vector<Metadata>& titles);

}  // namespace order
}  // namespace keel::server::plex
