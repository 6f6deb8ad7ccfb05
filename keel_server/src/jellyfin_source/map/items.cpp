/*
 * Turns one item object from a Jellyfin server into a plex::Metadata record, with its first media
 * source mapped to one Media that holds one Part. metadata() insists on a GUID id, copies the
 * fields through the lenient readers of values.hpp, then hands the item to map_media(), which
 * passes the stream entries on to streams(). Apart from the id, a value that is missing or of the
 * wrong kind leaves its field empty or at a fallback instead of failing the item. Dates go through
 * unix_seconds(), which calculates in 128 bits and checks the range at the end. No state is kept
 * between calls.
 */
#include "keel/server/jellyfin_source/items.hpp"

#include "jellyfin_source/map/values.hpp"
#include "keel/core/ascii.hpp"
#include "keel/server/jellyfin_source/requests.hpp"

namespace keel::server::jellyfin_source::map {
namespace {

using namespace detail;
using plex::Metadata;

// An absent or unlisted type becomes "folder", so the result is never empty.
std::string type_word(const std::optional<std::string>& t) {
  if (!t) return "folder";
  if (*t == "Movie" || *t == "Video" || *t == "MusicVideo") return "movie";
  if (*t == "Series") return "show";
  if (*t == "Season") return "season";
  if (*t == "Episode") return "episode";
  if (*t == "BoxSet") return "collection";
  if (*t == "Playlist") return "playlist";
  return "folder";
}

// The GUID test comes before key(), so a malformed reference is dropped and never becomes a rating
// key.
std::optional<std::string> key_of(const Value& v) {
  const auto t = text(v);
  if (!t || !is_guid(*t)) return std::nullopt;
  return key(*t);
}

// Looks at the front element alone: [5, "a"] gives nothing, because the number is not skipped.
std::optional<std::string> first_text(const Value& v) {
  if (!v.is_array() || v.empty()) return std::nullopt;
  return text(v.front());
}

// 64-bit FNV-1a over the bytes of the source id, so the same source gets the same part id on every
// run with nothing stored.
std::uint64_t part_id(std::string_view source_id) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : source_id) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // The top bit is forced on, so the id is never zero and is at least 2^63. Stream ids come from
  // non-negative signed indexes and stay below that, so the two cannot collide.
  return h | (1ull << 63);
}

// Whole decimal number with an optional sign, within 64 bits.
std::optional<std::int64_t> whole(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Stops an empty text, a lone sign and a second sign, since just digits may remain here.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned __int128 v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit: v is at most 2^63 before the next step, so v * 10 + 9 cannot wrap
    // in 128 bits however long the text is.
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // The magnitude 2^63 fits with a minus sign only: -9223372036854775808 is the smallest 64-bit
  // value.
  if (!negative && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(v))
                  : static_cast<std::int64_t>(v);
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, wide enough for any 64-bit year.
__int128 days_from_civil(__int128 y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to get the floor: -1 gives era
  // -1 and year 399 within it.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<__int128>(doe) - 719468;
}

// Maps the front source only; without sources out.media stays empty.
void map_media(const Value& item, const std::string& item_id, Metadata& out) {
  const Value& sources = member(item, "MediaSources");
  if (!sources.is_array() || sources.empty()) return;
  const Value& s = sources.front();
  // The fallback also covers an empty id, and the result feeds the part id, the stream URL and the
  // subtitle keys alike.
  const std::string source_id = filled_text(member(s, "Id")).value_or(item_id);
  const auto default_audio = integer(member(s, "DefaultAudioStreamIndex"));
  const auto default_subtitle = integer(member(s, "DefaultSubtitleStreamIndex"));

  plex::Part part;
  if (const Value& list = member(s, "MediaStreams"); list.is_array()) {
    for (const auto& e : list) {
      if (auto st = streams(e, item_id, source_id, default_audio, default_subtitle)) {
        part.streams.push_back(std::move(*st));
      }
    }
  }
  std::optional<std::string> container;
  // A list such as "mov,mp4" is cut to "mov"; without a comma find() gives npos and the whole text
  // stays.
  if (auto c = filled_text(member(s, "Container"))) container = c->substr(0, c->find(','));
  part.id = part_id(source_id);
  // The source id is free text and gets encoded, so "a&b" becomes "a%26b" and adds no query
  // parameter. The item id has already passed the GUID check.
  part.key =
      "jf:/Videos/" + item_id + "/stream?static=true&mediaSourceId=" + encode_component(source_id);
  const Value& protocol = member(s, "Protocol");
  // A path is passed on when the protocol is "File" or is no string; for other protocols part.file
  // stays empty.
  if (!protocol.is_string() || protocol.get<std::string>() == "File") {
    part.file = filled_text(member(s, "Path"));
  }
  part.duration = ticks(member(s, "RunTimeTicks"));
  part.size = size(member(s, "Size"));
  part.container = container;

  plex::Media media;
  media.container = container;
  // The first video stream supplies the codec and frame size. This has to run before part is moved
  // into media.
  for (const auto& st : part.streams) {
    if (st.stream_type == plex::Stream::kVideo) {
      media.video_codec = st.codec;
      media.width = st.width;
      media.height = st.height;
      break;
    }
  }
  media.parts.push_back(std::move(part));
  out.media.push_back(std::move(media));
}

}  // namespace

// Accepts a date alone or a date and time joined by 'T': "1970-01-02T00:00:01.5Z" gives 86401. A
// date without two dashes, or with a part that is no whole number, gives nothing.
std::optional<std::int64_t> unix_seconds(std::string_view s) {
  std::string_view date = s;
  std::string_view time = "00:00:00";
  if (const auto t = s.find('T'); t != std::string_view::npos) {
    date = s.substr(0, t);
    time = s.substr(t + 1);
  }
  const auto d1 = date.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = date.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto year = whole(date.substr(0, d1));
  const auto month = whole(date.substr(d1 + 1, d2 - d1 - 1));
  const auto day = whole(date.substr(d2 + 1));
  // These bounds also make the casts of month and day to unsigned below lossless.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::nullopt;
  }
  while (time.ends_with('Z')) time.remove_suffix(1);
  time = time.substr(0, time.find_first_of(".+"));
  __int128 hms[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto colon = time.find(':');
    // A time part that is missing or unreadable counts as zero, so "10:30" means 10:30:00.
    hms[i] = whole(time.substr(0, colon)).value_or(0);
    if (colon == std::string_view::npos) break;
    time.remove_prefix(colon + 1);
  }
  // A year may be any 64-bit value, so its seconds can exceed 64 bits; the range test needs the
  // true total.
  const __int128 total =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
      hms[0] * 3600 + hms[1] * 60 + hms[2];
  if (total > std::numeric_limits<std::int64_t>::max() ||
      total < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(total);
}

std::optional<Metadata> metadata(const Value& item) {
  if (!item.is_object()) return std::nullopt;
  const auto id = text(member(item, "Id"));
  // The rating key, image paths and stream keys are built from this id, so an item without a valid
  // one is refused.
  if (!id || !is_guid(*id)) return std::nullopt;
  // Lowercased so that the rating key does not depend on how the server spells the GUID.
  const std::string item_id = core::ascii::lowered(*id);
  const Value& user = member(item, "UserData");
  const auto type = text(member(item, "Type"));

  Metadata out;
  out.rating_key = "jf_" + item_id;
  out.type = type_word(type);
  out.title = text(member(item, "Name")).value_or("");
  out.title_sort = filled_text(member(item, "SortName"));
  out.year = count(member(item, "ProductionYear"));
  out.summary = filled_text(member(item, "Overview"));
  if (auto t = text(member(member(item, "ImageTags"), "Primary"))) {
    out.thumb = "/Items/" + item_id + "/Images/Primary/" + *t;
  }
  if (auto t = first_text(member(item, "BackdropImageTags"))) {
    out.art = "/Items/" + item_id + "/Images/Backdrop/" + *t;
  }
  out.parent_title = filled_text(member(item, "SeasonName"));
  out.grandparent_title = filled_text(member(item, "SeriesName"));
  out.parent_rating_key = key_of(member(item, "SeasonId"));
  // A season without a SeasonId takes its series as parent, while an episode gets the series as
  // grandparent below.
  if (!out.parent_rating_key && type == "Season") {
    out.parent_rating_key = key_of(member(item, "SeriesId"));
  }
  if (type == "Episode") out.grandparent_rating_key = key_of(member(item, "SeriesId"));
  out.parent_index = count(member(item, "ParentIndexNumber"));
  out.index = count(member(item, "IndexNumber"));
  out.child_count = count(member(item, "ChildCount"));
  out.leaf_count = count(member(item, "RecursiveItemCount"));
  if (const auto unplayed = count(member(user, "UnplayedItemCount")); out.leaf_count && unplayed) {
    // 10 items with 3 unplayed give 7; if more are unplayed than exist, the result is 0 because
    // the unsigned subtraction would wrap.
    out.viewed_leaf_count = *out.leaf_count > *unplayed ? *out.leaf_count - *unplayed : 0;
  }
  if (auto t = text(member(item, "DateCreated"))) out.added_at = unix_seconds(*t);
  if (auto t = text(member(user, "LastPlayedDate"))) out.last_viewed_at = unix_seconds(*t);
  // The year-month-day part, cut only where a character begins.
  if (auto t = text(member(item, "PremiereDate"));
      t && t->size() >= 10 &&
      (t->size() == 10 || (static_cast<unsigned char>((*t)[10]) & 0xc0) != 0x80)) {
    out.originally_available_at = t->substr(0, 10);
  }
  out.duration = ticks(member(item, "RunTimeTicks"));
  out.view_offset = ticks(member(user, "PlaybackPositionTicks"));
  const auto plays = count(member(user, "PlayCount"));
  // A played item counts at least one view even without a usable PlayCount. An unplayed one keeps
  // a positive count, and otherwise view_count stays empty.
  if (flag(member(user, "Played"))) {
    out.view_count = plays && *plays > 0 ? *plays : 1;
  } else if (plays && *plays > 0) {
    out.view_count = plays;
  }
  out.user_rating = real(member(user, "Rating"));
  out.audience_rating = real(member(item, "CommunityRating"));
  if (const Value& studios = member(item, "Studios"); studios.is_array() && !studios.empty()) {
    out.studio = text(member(studios.front(), "Name"));
  }
  out.content_rating = filled_text(member(item, "OfficialRating"));
  out.tagline = first_text(member(item, "Taglines"));
  if (const Value& genres = member(item, "Genres"); genres.is_array()) {
    for (const auto& g : genres) {
      if (g.is_string()) out.genres.push_back({std::nullopt, g.get<std::string>(), {}, {}});
    }
  }
  map_media(item, item_id, out);
  out.favorite = member(user, "IsFavorite").is_boolean() && member(user, "IsFavorite").get<bool>();
  return out;
}

}  // namespace keel::server::jellyfin_source::map
