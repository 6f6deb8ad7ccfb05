/*
 * Builds the Jellyfin-shaped records a client reads from titles already parsed into
 * plex::Metadata. item() is the main path: it writes the shared members itself, then hands the
 * same growing record to the add_* helpers, and for movies and episodes ends in add_playable,
 * which asks media_source for the stream details. Optional values are mostly left out when missing
 * instead of being sent as null. Ids come from item_id and its sibling helpers, so records built
 * separately for one title refer to each other by the same text. No state is kept between calls.
 */
#include "keel/server/jellyfin/dto/item.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "keel/server/jellyfin/dto/fragments.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/plex/map/card.hpp"
#include "keel/server/plex/map/remembered.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::jellyfin::dto {

namespace {

using plex::Metadata;

// Plex's way of saying "no date".
constexpr std::string_view kNoDate = "1970-01-01";
constexpr std::size_t kMaxActors = 40;
constexpr std::size_t kMaxDirectors = 8;
constexpr std::size_t kMaxWriters = 8;

// The Jellyfin words for one Plex type. The views point at string literals in type_texts, so a
// copy stays valid for the whole run.
struct TypeTexts {
  std::string_view type;
  std::string_view media_type;
  bool folder;
};

// An unlisted type falls through to a plain Video that is not a folder. A playlist is the one
// folder whose media type is Video; the other folders say Unknown.
TypeTexts type_texts(std::string_view plex_type) {
  if (plex_type == "movie") return {"Movie", "Video", false};
  if (plex_type == "show") return {"Series", "Unknown", true};
  if (plex_type == "season") return {"Season", "Unknown", true};
  if (plex_type == "episode") return {"Episode", "Video", false};
  if (plex_type == "playlist") return {"Playlist", "Video", true};
  if (plex_type == "collection") return {"BoxSet", "Unknown", true};
  return {"Video", "Unknown", false};
}

// User data for entries without a watch state, as made by named() and library(). The same id fills
// Key and ItemId, just as user_data() does for titles.
Record blank_user_data(std::string_view id) {
  return Record{{"PlaybackPositionTicks", 0},
                {"PlayCount", 0},
                {"IsFavorite", false},
                {"Played", false},
                {"Key", id},
                {"ItemId", id}};
}

void add_people(Record& r, const Metadata& title) {
  Record people = Record::array();
  const auto add = [&](const std::vector<plex::Tag>& list, std::size_t limit, plex::PersonKind kind,
                       std::string_view type) {
    // The limit counts places in the list, not people written: a tag without an id is skipped but
    // still uses up a place. If 3 of the first 40 cast tags lack an id, 37 actors come out,
    // however long the list is.
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
      const plex::Tag& p = list[i];
      if (!p.id) continue;
      // The id is made from the Plex id and the kind together, so the kind passed in has to match
      // the list being read.
      Record e{{"Name", p.tag}, {"Id", person_id(plex::person_key(*p.id, kind))}, {"Type", type}};
      if (p.role && !p.role->empty()) e["Role"] = *p.role;
      // Plex's picture path is not passed on; this fixed tag just tells the client that a picture
      // exists. named() uses the same tag.
      if (p.thumb) e["PrimaryImageTag"] = "p";
      people.push_back(std::move(e));
    }
  };
  // Cast, directors and writers share one array in this order, each with its own limit.
  add(title.roles, kMaxActors, plex::PersonKind::Cast, "Actor");
  add(title.directors, kMaxDirectors, plex::PersonKind::Director, "Director");
  add(title.writers, kMaxWriters, plex::PersonKind::Writer, "Writer");
  if (!people.empty()) r["People"] = std::move(people);
}

// Every genre is listed; one without a numeric id gets the id of 0 (a filter by its name
// reads it the same way).
void add_genres(Record& r, const Metadata& title) {
  if (title.genres.empty()) return;
  Record names = Record::array();
  for (const auto& g : title.genres) names.push_back(g.tag);
  r["Genres"] = std::move(names);
  r["GenreItems"] = to_record(genre_items(title));
}

void add_ratings(Record& r, const Metadata& title) {
  if (title.audience_rating) r["CommunityRating"] = finite_or_null(*title.audience_rating);
  for (const auto& s : title.ratings) {
    // The first Rotten Tomatoes critic score wins and ends the search. A value of 7.9 becomes 79.
    if (s.type == "critic" && s.image.starts_with("rottentomatoes://")) {
      // Plex scores out of 10, Jellyfin out of 100.
      r["CriticRating"] = finite_or_null(std::round(s.value * 10.0));
      break;
    }
  }
  if (!title.ratings.empty()) r["VorelanScores"] = to_record(scores(title));
}

void add_provider_ids(Record& r, const Metadata& title) {
  Record ids = Record::object();
  for (const auto& g : title.guids) {
    const std::string_view text = g.id;
    if (text.find("://") != 4) continue;
    const std::string_view scheme = text.substr(0, 4);
    const char* key = scheme == "imdb"   ? "Imdb"
                      : scheme == "tmdb" ? "Tmdb"
                      : scheme == "tvdb" ? "Tvdb"
                                         : nullptr;
    // A later guid with the same scheme replaces the earlier one.
    if (key != nullptr) ids[key] = std::string(text.substr(7));
  }
  if (!ids.empty()) r["ProviderIds"] = std::move(ids);
}

// ImageTags and BackdropImageTags are written even when they are empty. A path that yields an
// empty tag counts as no picture.
void add_images(Record& r, const Metadata& title, std::string_view type) {
  Record tags = Record::object();
  if (title.thumb && !image_tag(*title.thumb).empty()) {
    tags["Primary"] = image_tag(*title.thumb);
    if (type == "episode") tags["Thumb"] = image_tag(*title.thumb);
  }
  if (auto logo = plex::map::clear_logo(title)) {
    const std::string_view tag = image_tag(logo->first);
    if (!tag.empty()) {
      // clear_logo returns the key of the logo's owner beside its path. The title's own logo goes
      // into ImageTags; a logo from another title is named with that owner's id, so the client can
      // ask for the picture there.
      if (logo->second == title.rating_key) {
        tags["Logo"] = tag;
      } else {
        r["ParentLogoItemId"] = item_id(logo->second);
        r["ParentLogoImageTag"] = tag;
      }
    }
  }
  r["ImageTags"] = std::move(tags);
  Record backdrops = Record::array();
  if (title.art && !image_tag(*title.art).empty()) backdrops.push_back(image_tag(*title.art));
  r["BackdropImageTags"] = std::move(backdrops);
}

// The meaning of parent and grandparent depends on the type: for an episode they are the season
// and the series, for a season the parent is the series itself.
void add_type_members(Record& r, const Metadata& title) {
  const std::string_view type = title.type;
  const bool folder_key = is_folder_key(title.rating_key);
  if (type == "episode") {
    if (title.parent_index) r["ParentIndexNumber"] = *title.parent_index;
    if (title.grandparent_title) r["SeriesName"] = *title.grandparent_title;
    if (title.parent_title) r["SeasonName"] = *title.parent_title;
    if (title.grandparent_rating_key) {
      const std::string series = item_id(*title.grandparent_rating_key);
      r["SeriesId"] = series;
      const std::string_view poster =
          title.grandparent_thumb ? image_tag(*title.grandparent_thumb) : "";
      if (!poster.empty()) r["SeriesPrimaryImageTag"] = poster;
      const std::string_view backdrop =
          title.grandparent_art ? image_tag(*title.grandparent_art) : "";
      if (!backdrop.empty()) {
        r["ParentBackdropItemId"] = series;
        r["ParentBackdropImageTags"] = Record::array({backdrop});
      }
    }
    // An episode's direct parent is its season, so without a season key it gets no ParentId even
    // when the series is known.
    if (title.parent_rating_key) {
      const std::string season = item_id(*title.parent_rating_key);
      r["SeasonId"] = season;
      r["ParentId"] = season;
    }
  } else if (type == "season") {
    if (title.parent_title) r["SeriesName"] = *title.parent_title;
    if (title.parent_rating_key) {
      const std::string series = item_id(*title.parent_rating_key);
      r["SeriesId"] = series;
      r["ParentId"] = series;
      const std::string_view poster = title.parent_thumb ? image_tag(*title.parent_thumb) : "";
      if (!poster.empty()) r["SeriesPrimaryImageTag"] = poster;
    }
    // A season's children are its episodes, so the leaf count serves as the child count. A show
    // has both levels: seasons as children and episodes as leaves.
    if (title.leaf_count) r["ChildCount"] = *title.leaf_count;
  } else if (type == "show") {
    if (folder_key) r["ParentId"] = kShowsLibraryId;
    if (title.child_count) r["ChildCount"] = *title.child_count;
    if (title.leaf_count) r["RecursiveItemCount"] = *title.leaf_count;
  } else if (type == "movie") {
    if (folder_key) r["ParentId"] = kFolderLibraryId;
  } else if (type == "playlist") {
    if (title.leaf_count) r["ChildCount"] = *title.leaf_count;
  } else if (type == "collection") {
    if (title.child_count) r["ChildCount"] = *title.child_count;
  }
}

// Adds what belongs to movies and episodes. With sources false it stops after the picture size and
// the preview facts, which spares the work of planning and listing streams.
void add_playable(Record& r, const ItemContext& context, const Metadata& title,
                  const std::string& id, bool sources) {
  if (auto video = plex::map::video_info(title)) {
    r["Width"] = video->width;
    r["Height"] = video->height;
  }
  r["VideoType"] = "VideoFile";
  if (auto preview = plex::map::preview(title)) {
    // The 1 by 1 tiles mean one thumbnail per image. The interval constant is in seconds and goes
    // out in milliseconds, so 10 would be sent as 10000.
    Record resolution{{"Width", plex::map::kPreviewWidth},
                      {"Height", preview->height},
                      {"TileWidth", 1},
                      {"TileHeight", 1},
                      {"ThumbnailCount", preview->count},
                      {"Interval", plex::map::kPreviewIntervalSec * 1000},
                      {"Bandwidth", 0}};
    // Nested by item id and then by width as text, because JSON keys are strings.
    r["Trickplay"] = Record{{id, Record{{std::to_string(plex::map::kPreviewWidth), resolution}}}};
  }
  if (!sources) return;
  // A title without a playable part has no source, and then neither member is written.
  if (auto source = media_source(context, title, MediaSourceOptions{})) {
    const auto streams = source->find("MediaStreams");
    // The streams appear on the item as well as inside its source. They have to be copied before
    // the source is moved into the array on the next line, since the iterator points into it.
    r["MediaStreams"] = streams != source->end() ? *streams : Record(nullptr);
    r["MediaSources"] = Record::array({std::move(*source)});
  }
}

// Days since 1970-01-01 as a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. Years then start in March, so a leap day comes last
  // in its year and the month arithmetic needs no special case for it.
  z += 719468;
  // An era is 400 years, or 146097 days. Integer division rounds toward zero, so negative values
  // are lowered by 146096 first to round down; this keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, giving a year of the era from 0 to 399. For
  // 1970-01-01 the era is 4, doe 135080, yoe 369 and doy 306.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year; hence the added 1 below. With doy 306, mp is 10, the day 1, the month 1
  // and the year 369 + 1600 + 1 = 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

// item() uses this test to leave out the poster shape, and add_type_members to pick the fixed
// parent library for shows and movies.
bool is_folder_key(std::string_view title_key) noexcept {
  return title_key.starts_with("i_") || title_key.starts_with("fs_") ||
         title_key.starts_with("fn_");
}

std::string_view image_tag(std::string_view path) noexcept {
  // The last path segment is the tag: /library/metadata/12/thumb/1700 gives 1700, and a path
  // ending in a slash gives an empty tag. The result is a view into path, so it must not outlive
  // that text.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool played(const Metadata& title) noexcept {
  // Shows and seasons count as played once the viewed leaves reach the leaf count. Asking for more
  // than 0 leaves keeps an empty show from counting as played, and also guarantees that leaf_count
  // holds a value when it is dereferenced.
  if (title.type == "show" || title.type == "season") {
    return title.leaf_count.value_or(0) > 0 && title.viewed_leaf_count &&
           *title.viewed_leaf_count >= *title.leaf_count;
  }
  return title.view_count.value_or(0) > 0;
}

Record user_data(const Metadata& title) {
  const std::string id = item_id(title.rating_key);
  Record r = Record::object();
  r["PlaybackPositionTicks"] = title.view_offset ? ms_ticks(*title.view_offset) : 0;
  r["PlayCount"] = title.view_count.value_or(0);
  r["IsFavorite"] = title.favorite;
  r["Played"] = played(title);
  r["Key"] = id;
  r["ItemId"] = id;
  // A rating of 0 or less is taken as not rated. From 7 up it is also a like and up to 3 a
  // dislike; anything between, such as 5, leaves Likes out.
  if (title.user_rating && *title.user_rating > 0) {
    const double rating = *title.user_rating;
    r["Rating"] = finite_or_null(rating);
    if (rating >= 7) r["Likes"] = true;
    if (rating <= 3) r["Likes"] = false;
  }
  if (title.last_viewed_at) r["LastPlayedDate"] = iso8601(*title.last_viewed_at);
  // The duration is a divisor and must not be 0. An offset of 30000 in a duration of 120000 gives
  // 25.
  if (title.view_offset && title.duration && *title.view_offset != 0 && *title.duration != 0) {
    r["PlayedPercentage"] =
        static_cast<double>(*title.view_offset) * 100.0 / static_cast<double>(*title.duration);
  }
  if (title.leaf_count && title.viewed_leaf_count) {
    // Compared before subtracting, so the count cannot drop below zero: 10 leaves with 4 viewed
    // give 6, with 12 viewed they give 0.
    r["UnplayedItemCount"] = *title.leaf_count > *title.viewed_leaf_count
                                 ? *title.leaf_count - *title.viewed_leaf_count
                                 : 0u;
  }
  return r;
}

Record item(const ItemContext& context, const Metadata& title, bool sources) {
  const TypeTexts texts = type_texts(title.type);
  const std::string id = item_id(title.rating_key);
  // A missing date differs from the placeholder too, so dated is true for it and the year is still
  // written. The placeholder itself suppresses both the year and the premiere date.
  const bool dated = title.originally_available_at != kNoDate;

  Record r = Record::object();
  r["Name"] = title.title;
  r["ServerId"] = context.server_id;
  r["Id"] = id;
  r["Type"] = texts.type;
  r["MediaType"] = texts.media_type;
  r["IsFolder"] = texts.folder;
  if (texts.folder) r["DisplayPreferencesId"] = id;
  r["LocationType"] = "FileSystem";
  r["UserData"] = user_data(title);
  if (title.year && dated) r["ProductionYear"] = *title.year;
  if (title.summary) r["Overview"] = *title.summary;
  if (title.duration) r["RunTimeTicks"] = ms_ticks(*title.duration);
  if (title.originally_available_at && dated) {
    r["PremiereDate"] = *title.originally_available_at + "T00:00:00.0000000Z";
  }
  if (title.added_at) r["DateCreated"] = iso8601(*title.added_at);
  if (title.index) r["IndexNumber"] = *title.index;
  if (title.playlist_item_id) r["PlaylistItemId"] = std::to_string(*title.playlist_item_id);
  add_people(r, title);
  add_genres(r, title);
  if (title.studio && !title.studio->empty()) {
    r["Studios"] =
        Record::array({Record{{"Name", *title.studio}, {"Id", studio_id(*title.studio)}}});
  }
  if (title.content_rating && !title.content_rating->empty()) {
    r["OfficialRating"] = *title.content_rating;
  }
  add_ratings(r, title);
  add_provider_ids(r, title);
  // Collected first, so that a title whose countries are all blank gets no member at all.
  Record countries = Record::array();
  for (const auto& c : title.countries) {
    if (!c.tag.empty()) countries.push_back(c.tag);
  }
  if (!countries.empty()) r["ProductionLocations"] = std::move(countries);
  if (title.tagline && !title.tagline->empty()) r["Taglines"] = Record::array({*title.tagline});
  add_images(r, title, title.type);
  const bool episode = title.type == "episode";
  // Episodes get a wide 16:9 shape whatever their key. Other titles get the 2:3 poster shape,
  // except those with a folder key, where no shape is stated.
  if (episode || !is_folder_key(title.rating_key)) {
    r["PrimaryImageAspectRatio"] = episode ? 16.0 / 9.0 : 2.0 / 3.0;
  }
  if (title.tvmaze_url) {
    r["ExternalUrls"] = Record::array({Record{{"Name", "TVmaze"}, {"Url", *title.tvmaze_url}}});
  }
  add_type_members(r, title);
  // For other types sources has no effect, as no stream details are written for them.
  if (title.type == "movie" || episode) add_playable(r, context, title, id, sources);
  return r;
}

// For things known by just an id and a name. Every type but Person is marked as a folder, so a new
// type that cannot be opened needs its own case here.
Record named(std::string_view server_id, std::string_view id, std::string_view name,
             std::string_view type, bool has_picture) {
  Record images = Record::object();
  if (has_picture) images["Primary"] = "p";
  return Record{{"Name", name},
                {"ServerId", server_id},
                {"Id", id},
                {"Type", type},
                {"MediaType", "Unknown"},
                {"IsFolder", type != "Person"},
                {"LocationType", "FileSystem"},
                {"DisplayPreferencesId", id},
                {"ImageTags", std::move(images)},
                {"BackdropImageTags", Record::array()},
                {"UserData", blank_user_data(id)}};
}

// home_video affects VorelanLibraryKind alone, where it wins over the show test; CollectionType
// stays tvshows or movies.
Record library(std::string_view server_id, std::string_view section_key,
               std::string_view section_title, std::string_view type, bool home_video) {
  const std::string id = library_id(section_key);
  const bool shows = type == "show";
  return Record{{"Name", section_title},
                {"ServerId", server_id},
                {"Id", id},
                {"DisplayPreferencesId", id},
                {"Type", "CollectionFolder"},
                {"CollectionType", shows ? "tvshows" : "movies"},
                {"VorelanLibraryKind", home_video ? "homevideos"
                                       : shows    ? "tvshows"
                                                  : "movies"},
                {"MediaType", "Unknown"},
                {"IsFolder", true},
                {"LocationType", "FileSystem"},
                {"ImageTags", Record::object()},
                {"BackdropImageTags", Record::array()},
                {"UserData", blank_user_data(id)}};
}

// total is the caller's count for the whole result, not the size of this page: 50 items starting
// at 100 may come with a total of 1200.
Record query_result(std::vector<Record> items, std::uint64_t total, std::uint64_t start) {
  Record r = Record::object();
  r["Items"] = Record(std::move(items));
  r["TotalRecordCount"] = total;
  r["StartIndex"] = start;
  return r;
}

Record theme_media(const Metadata& title) {
  const std::string owner = item_id(title.rating_key);
  const auto list = [&](Record items) {
    // Counted before the move below. Braced lists are evaluated left to right, so a size read
    // after the move would be that of an emptied array.
    const auto count = static_cast<std::uint64_t>(items.size());
    return Record{{"Items", std::move(items)},
                  {"TotalRecordCount", count},
                  {"StartIndex", 0},
                  {"OwnerId", owner}};
  };
  // Holds one theme song at most. The video and soundtrack lists are sent empty but in the same
  // shape, all with the same owner.
  Record songs = Record::array();
  if (auto theme = plex::map::theme(title)) {
    songs.push_back(Record{{"Id", theme_id(theme->second)},
                           {"Name", "Theme"},
                           {"Type", "Audio"},
                           {"MediaType", "Audio"},
                           {"IsFolder", false}});
  }
  return Record{{"ThemeVideosResult", list(Record::array())},
                {"ThemeSongsResult", list(std::move(songs))},
                {"SoundtrackSongsResult", list(Record::array())}};
}

Record segments(const Metadata& title) {
  Record items = to_record(segment_items(title, item_id(title.rating_key)));
  // Taken before the move, for the same reason as in theme_media.
  const auto count = static_cast<std::uint64_t>(items.size());
  return Record{{"Items", std::move(items)}, {"TotalRecordCount", count}, {"StartIndex", 0}};
}

std::string iso8601(std::int64_t unix_seconds) {
  // Floor division, so times before 1970 land on the day they belong to.
  std::int64_t days = unix_seconds / 86400;
  // The remainder has the sign of the input. For -1 it is -1 on day 0, corrected to 86399 on day
  // -1, which is 1969-12-31T23:59:59.
  std::int64_t rest = unix_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  // The input is in whole seconds, so the seven fraction digits are fixed. 90061 is day 1 with
  // 3661 seconds left, giving 1970-01-02T01:01:01.0000000Z.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.0000000Z",
                static_cast<long long>(year), month, day, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

}  // namespace keel::server::jellyfin::dto
