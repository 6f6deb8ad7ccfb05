/*
 * Reads a Plex library item and its small attached records from JSON, using one key table per
 * record and the shared read_record. Metadata is the large one; its media list leads on to the
 * parts and streams that the video and track mappings use. Each table is separate, so a key such
 * as `type` or `id` may appear in several and fill a different member in each. Because a table's
 * order is also the array form's order, inserting a key in the middle moves every later key by one
 * place.
 */
#include "keel/server/plex/model/metadata.hpp"

#include "record_reader.hpp"

namespace keel::server::plex {

namespace {

using model::detail::Field;
using model::detail::field;

// Keys in field order: the order of the array form too.
constexpr std::array<Field<Tag>, 4> kTagFields{{
    {"id", field<&Tag::id>},
    {"tag", field<&Tag::tag>},
    {"role", field<&Tag::role>},
    {"thumb", field<&Tag::thumb>},
}};

// The inner `id` key belongs to the Guid record and is unrelated to the `Guid` key that fills the
// item's guids.
constexpr std::array<Field<Guid>, 1> kGuidFields{{{"id", field<&Guid::id>}}};

// These are the item's separate `Image` records; the `image` key of a Score is another value.
constexpr std::array<Field<Image>, 2> kImageFields{{
    {"type", field<&Image::type>},
    {"url", field<&Image::url>},
}};

// `final` is only a contextual keyword in C++, so unlike `default` or `protected` it can serve as
// a member name unchanged.
constexpr std::array<Field<Marker>, 4> kMarkerFields{{
    {"type", field<&Marker::type>},
    {"startTimeOffset", field<&Marker::start_time_offset>},
    {"endTimeOffset", field<&Marker::end_time_offset>},
    {"final", field<&Marker::final>},
}};

// Scores arrive under the capitalised `Rating` key, apart from the item's own `userRating` and
// `audienceRating`.
constexpr std::array<Field<Score>, 3> kScoreFields{{
    {"image", field<&Score::image>},
    {"value", field<&Score::value>},
    {"type", field<&Score::type>},
}};

// `favorite` and `tvmaze_url` have no key and no place.
constexpr std::array<Field<Metadata>, 47> kMetadataFields{{
    {"ratingKey", field<&Metadata::rating_key>},
    {"type", field<&Metadata::type>},
    {"title", field<&Metadata::title>},
    {"titleSort", field<&Metadata::title_sort>},
    {"year", field<&Metadata::year>},
    {"summary", field<&Metadata::summary>},
    {"thumb", field<&Metadata::thumb>},
    {"art", field<&Metadata::art>},
    {"parentTitle", field<&Metadata::parent_title>},
    {"parentThumb", field<&Metadata::parent_thumb>},
    {"parentIndex", field<&Metadata::parent_index>},
    {"grandparentTitle", field<&Metadata::grandparent_title>},
    {"grandparentThumb", field<&Metadata::grandparent_thumb>},
    {"grandparentArt", field<&Metadata::grandparent_art>},
    {"theme", field<&Metadata::theme>},
    {"parentTheme", field<&Metadata::parent_theme>},
    {"grandparentTheme", field<&Metadata::grandparent_theme>},
    {"parentRatingKey", field<&Metadata::parent_rating_key>},
    {"grandparentRatingKey", field<&Metadata::grandparent_rating_key>},
    {"addedAt", field<&Metadata::added_at>},
    {"lastViewedAt", field<&Metadata::last_viewed_at>},
    {"originallyAvailableAt", field<&Metadata::originally_available_at>},
    {"childCount", field<&Metadata::child_count>},
    {"index", field<&Metadata::index>},
    {"duration", field<&Metadata::duration>},
    {"viewOffset", field<&Metadata::view_offset>},
    {"viewCount", field<&Metadata::view_count>},
    {"leafCount", field<&Metadata::leaf_count>},
    {"viewedLeafCount", field<&Metadata::viewed_leaf_count>},
    {"userRating", field<&Metadata::user_rating>},
    {"librarySectionID", field<&Metadata::library_section_id>},
    {"playlistItemID", field<&Metadata::playlist_item_id>},
    {"playlistType", field<&Metadata::playlist_type>},
    {"studio", field<&Metadata::studio>},
    {"contentRating", field<&Metadata::content_rating>},
    {"audienceRating", field<&Metadata::audience_rating>},
    {"Rating", field<&Metadata::ratings>},
    {"Guid", field<&Metadata::guids>},
    {"Country", field<&Metadata::countries>},
    {"tagline", field<&Metadata::tagline>},
    {"Role", field<&Metadata::roles>},
    {"Director", field<&Metadata::directors>},
    {"Writer", field<&Metadata::writers>},
    {"Genre", field<&Metadata::genres>},
    {"Media", field<&Metadata::media>},
    {"Marker", field<&Metadata::markers>},
    {"Image", field<&Metadata::images>},
}};

}  // namespace

// All overloads share one signature and differ in the type of `out`, so overload resolution picks
// the table. A new record type needs its own overload as well as a table.
bool read(core::json::Reader& r, Tag& out, std::string_view f) {
  return model::detail::read_record(r, out, "Tag", kTagFields, f);
}
bool read(core::json::Reader& r, Guid& out, std::string_view f) {
  return model::detail::read_record(r, out, "Guid", kGuidFields, f);
}
bool read(core::json::Reader& r, Image& out, std::string_view f) {
  return model::detail::read_record(r, out, "Image", kImageFields, f);
}
bool read(core::json::Reader& r, Marker& out, std::string_view f) {
  return model::detail::read_record(r, out, "Marker", kMarkerFields, f);
}
bool read(core::json::Reader& r, Score& out, std::string_view f) {
  return model::detail::read_record(r, out, "Score", kScoreFields, f);
}
// The record name given here must match the table's type by hand; the compiler checks the table
// against `out`, but not the text.
bool read(core::json::Reader& r, Metadata& out, std::string_view f) {
  return model::detail::read_record(r, out, "Metadata", kMetadataFields, f);
}

}  // namespace keel::server::plex
