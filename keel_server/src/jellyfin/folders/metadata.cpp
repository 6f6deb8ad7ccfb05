/*
 * Builds the metadata records for titles, shows and seasons that the folder view hands out. A
 * title's record starts from the scanned item and its play position, then takes on the stored
 * track choice, the favorite and rating marks, the episode and show fields, online details and
 * finally local artwork and details. Later steps overwrite earlier ones, so their order decides
 * which source wins. Show and season records sum up their episodes first and then go through
 * similar layers. Times are kept in milliseconds in the library and given out in seconds, while
 * durations and offsets are in milliseconds.
 */
#include "keel/server/jellyfin/folders/metadata.hpp"

#include <algorithm>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/server/jellyfin/folders/images.hpp"
#include "keel/server/tvmaze/facts.hpp"

namespace keel::server::jellyfin::folders {

namespace {

using core::dto::ItemRecord;
using plex::Stream;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = core::ascii::to_upper(c);
  return out;
}

// The result is optional because the checked conversion may refuse a value; the duration or offset
// then stays unset.
std::optional<std::uint64_t> millis(double seconds) {
  return core::num::checked_from_f64<std::uint64_t>(seconds * 1000.0);
}

// Takes what follows the last dot in lower case, so "Film.Part.MKV" gives "mkv". A name without a
// dot counts as "mp4", and a name ending in a dot gives an empty string.
std::string container_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "mp4";
  return core::ascii::lowered(file_name.substr(dot + 1));
}

std::vector<Stream> streams_of(const ItemRecord& item, std::span<const SubtitleTrack> extra) {
  std::vector<Stream> out;
  // Ids are one-based positions in the output, so this must run before the push_back of the same
  // stream. With one video and two audio tracks, the first subtitle gets id 4. apply_choice looks
  // up stored choices by these ids, so changing the order of the blocks below changes what a
  // stored choice points to.
  const auto next_id = [&] { return static_cast<std::uint64_t>(out.size() + 1); };
  if (item.video) {
    const auto& v = *item.video;
    Stream s;
    s.id = next_id();
    s.stream_type = Stream::kVideo;
    s.codec = v.codec;
    s.display_title = resolution_label(v.width, v.height) + " " + upper(v.codec);
    s.width = v.width;
    s.height = v.height;
    if (v.fps > 0.0) s.frame_rate = v.fps;
    s.bit_depth = v.bit_depth;
    s.profile = v.profile;
    if (v.interlaced) s.scan_type = "interlaced";
    if (v.hdr == core::dto::HdrFormat::Hdr10) s.color_trc = "smpte2084";
    if (v.hdr == core::dto::HdrFormat::Hlg) s.color_trc = "arib-std-b67";
    if (v.hdr == core::dto::HdrFormat::DolbyVision) s.dovi_present = true;
    out.push_back(std::move(s));
  }
  for (const auto& a : item.audio) {
    Stream s;
    s.id = next_id();
    s.stream_type = Stream::kAudio;
    s.codec = a.codec;
    s.language_code = a.language;
    s.channels = a.channels;
    s.display_title = upper(a.codec) + " " + std::to_string(a.channels) + "ch";
    out.push_back(std::move(s));
  }
  for (const auto& t : extra) {
    Stream s;
    s.id = next_id();
    s.stream_type = Stream::kSubtitle;
    s.codec = t.codec;
    s.language_code = t.language;
    s.is_default = t.is_default;
    s.forced = t.forced;
    // The title is preferred and the language is the fallback. With neither, the display title
    // stays unset.
    if (const auto& name = t.title ? t.title : t.language) {
      s.display_title = *name + " (" + upper(t.codec) + ")";
    }
    out.push_back(std::move(s));
  }
  // Sidecar subtitles are listed just for items with a single part. They come last, so they do not
  // shift the ids of the tracks before them.
  if (item.parts.size() == 1) {
    for (const auto& sub : item.parts.front().subtitles) {
      Stream s;
      s.id = next_id();
      s.stream_type = Stream::kSubtitle;
      s.key = "sidecar:" + std::to_string(sub.index);
      s.codec = sub.format;
      s.language_code = sub.language;
      s.display_title = sub.language.value_or("File") + " (" + upper(sub.format) + ")";
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Expects the streams already numbered by streams_of and marks the chosen ones as selected. A
// subtitle choice has three states: absent leaves the streams as they are, zero means subtitles
// off, and another value names a stream id.
void apply_choice(plex::Metadata& record, const core::library::TrackChoice& choice) {
  if (record.media.empty() || record.media.front().parts.empty()) return;
  auto& streams = record.media.front().parts.front().streams;
  const auto select = [&](std::uint64_t id, std::uint8_t type) {
    for (auto& s : streams) {
      // The type is compared as well as the id, so a stored audio choice cannot select a subtitle
      // that happens to have that number. An id that matches nothing changes nothing.
      if (s.id == id && s.stream_type == type) s.selected = true;
    }
  };
  if (choice.subtitle && *choice.subtitle != 0) {
    select(*choice.subtitle, Stream::kSubtitle);
  } else if (choice.subtitle) {
    // With subtitles off, the default and forced flags are cleared too, so that no subtitle track
    // is still flagged for automatic use.
    for (auto& s : streams) {
      if (s.stream_type != Stream::kSubtitle) continue;
      s.is_default.reset();
      s.forced.reset();
    }
  }
  if (choice.audio) select(*choice.audio, Stream::kAudio);
}

// Looks marks up by rating key, so the key must be set before the call. The same lookup serves
// title, show and season keys. Without a stored rating, user_rating is left alone.
void apply_marks(const Door& door, plex::Metadata& record) {
  record.favorite = door.marks.favorites.contains(record.rating_key);
  if (const auto it = door.marks.ratings.find(record.rating_key); it != door.marks.ratings.end()) {
    record.user_rating = it->second;
  }
}

/// Episode counts and times over a list of episode ids.
struct Tally {
  std::uint32_t leaves = 0;
  std::uint32_t viewed = 0;
  // Empty until an episode with a stored position is met, which keeps "never played" apart from
  // time zero.
  std::optional<std::int64_t> last_viewed;
  std::int64_t added = 0;
};

// Adds to the given tally instead of resetting it, so show_meta can run it over one season after
// another.
void tally(const Door& door, const std::vector<std::string>& ids, Tally& t) {
  for (const auto& id : ids) {
    ++t.leaves;
    if (const auto* p = door.position_of(id)) {
      // For the first position found, value_or supplies that position's own time, so the maximum
      // is simply that time. Unfinished episodes count towards the last viewing, but not towards
      // the viewed count.
      t.last_viewed = std::max(t.last_viewed.value_or(p->updated_ms / 1000), p->updated_ms / 1000);
      if (p->finished) ++t.viewed;
    }
    if (const auto* title = door.library->title(id))
      t.added = std::max(t.added, title->added_ms / 1000);
  }
}

}  // namespace

std::string resolution_label(std::uint32_t width, std::uint32_t height) {
  // The width is turned into the height of a 16:9 picture, and the larger of the two heights
  // decides. A cropped 1920x800 film gives 1920 * 9 / 16 = 1080 and is labelled "1080p" although
  // it has 800 lines. The product is taken in 64 bits so that it cannot wrap.
  const std::uint64_t nine = std::uint64_t{width} * 9;
  // A width whose 9-fold does not fit 32 bits counts as very large.
  const std::uint64_t wide = nine > 0xffffffffu ? ~std::uint64_t{0} : nine / 16;
  const std::uint64_t l = std::max<std::uint64_t>(height, wide);
  if (l >= 2000) return "4K";
  if (l >= 1400) return "1440p";
  if (l >= 1000) return "1080p";
  if (l >= 700) return "720p";
  if (l >= 560) return "576p";
  return "480p";
}

std::string season_title(std::uint32_t season) {
  return season == 0 ? "Specials" : "Season " + std::to_string(season);
}

plex::Metadata metadata(const ItemRecord& item, std::span<const SubtitleTrack> extra,
                        const core::dto::ProgressRecord* position) {
  plex::Metadata m;
  m.rating_key = item.id.text();
  m.type = "movie";
  m.title = item.title;
  m.added_at = item.added_ms / 1000;
  if (item.duration_sec) m.duration = millis(*item.duration_sec);

  plex::Media media;
  // There is one entry per part, but just the first is filled in. An item without parts still gets
  // a media entry with an empty part list, which apply_choice checks for.
  media.parts.resize(item.parts.size());
  if (!item.parts.empty()) {
    auto& first = media.parts.front();
    first.file = core::dto::media_path_of(item, item.parts.front());
    first.container = container_of(item.parts.front().file_name);
    first.size = item.total_bytes;
    first.duration = m.duration;
    first.streams = streams_of(item, extra);
  }
  m.media.push_back(std::move(media));

  if (position != nullptr) {
    m.last_viewed_at = position->updated_ms / 1000;
    // A resume offset is given for a started, unfinished title. A finished one gets a view count
    // instead, even if its stored position is above zero.
    if (!position->finished && position->position_sec > 0.0) {
      m.view_offset = millis(position->position_sec);
    }
    if (position->finished) m.view_count = 1;
  }
  return m;
}

// The title from the show folder's own details wins, then the online name, then the name worked
// out from folders and files.
std::string show_title(const Door& door, const shows::FolderShow& show) {
  if (const auto folder = show_art(door, show)) {
    if (const auto details = folder->show_details(); details && details->title) {
      return *details->title;
    }
  }
  if (door.tvmaze) {
    if (const auto online = door.tvmaze->show(show.key)) return online->name;
  }
  return show.name;
}

plex::Metadata Door::meta(const ItemRecord& title, std::span<const SubtitleTrack> extra) const {
  const std::string& id = title.id.text();
  const auto* position = position_of(id);
  auto record = metadata(title, extra, position);
  record.thumb = thumb_tag(*library, title);
  if (const auto it = marks.tracks.find(id); it != marks.tracks.end()) {
    apply_choice(record, it->second);
  }
  apply_marks(*this, record);

  const auto* episode = library->shows.episode(id);
  // The show index is checked before use; if it is out of range, the record stays a movie.
  if (episode != nullptr && episode->show < library->shows.shows.size()) {
    const auto& show = library->shows.shows[episode->show];
    record.type = "episode";
    record.title = episode->title;
    record.index = episode->episode;
    record.parent_index = episode->season;
    record.parent_title = season_title(episode->season);
    record.parent_rating_key = shows::season_key_of(show.key, episode->season);
    record.grandparent_title = show_title(*this, show);
    record.grandparent_rating_key = show.key;
    record.grandparent_thumb = show_poster_tag(*this, show);
    record.grandparent_art = show_backdrop_tag(*this, show);
    if (tvmaze) {
      if (const auto online = tvmaze->show(show.key)) {
        tvmaze::apply_episode(record, *online, episode->season, episode->episode);
        // Set again after apply_episode, so the order of preference in show_title and
        // show_poster_tag holds whatever that call wrote.
        record.grandparent_title = show_title(*this, show);
        record.grandparent_thumb = show_poster_tag(*this, show);
      }
    }
  }

  // Local details and pictures come last and therefore win over online data. A missing poster or
  // backdrop leaves the earlier value in place.
  if (const auto found = title_art(art.get(), *library, title)) {
    if (const auto details = found->folder->title_details(found->stem)) {
      art::apply_details(record, *details);
    }
    if (auto poster = found->folder->title_poster(found->stem)) record.thumb = art_tag(*poster);
    if (auto backdrop = found->folder->title_backdrop(found->stem)) {
      record.art = art_tag(*backdrop);
    }
  }
  return record;
}

plex::Metadata Door::show_meta(const shows::FolderShow& show) const {
  Tally t;
  for (const auto& [n, ids] : show.seasons) tally(*this, ids, t);
  plex::Metadata m;
  m.rating_key = show.key;
  m.type = "show";
  m.title = show.name;
  m.year = show.year;
  m.added_at = t.added;
  m.last_viewed_at = t.last_viewed;
  m.leaf_count = t.leaves;
  m.viewed_leaf_count = t.viewed;
  // Specials count as a season here, since they are an entry in the same map.
  m.child_count = static_cast<std::uint32_t>(show.seasons.size());
  m.thumb = show_poster_tag(*this, show);
  apply_marks(*this, m);
  if (tvmaze) {
    if (const auto online = tvmaze->show(show.key)) {
      tvmaze::apply_show(m, *online);
      // The poster tag is read again for the same reason as in Door::meta: it must stand after the
      // online details are applied.
      m.thumb = show_poster_tag(*this, show);
    }
  }
  if (const auto folder = show_art(*this, show)) {
    if (const auto details = folder->show_details()) art::apply_details(m, *details);
    if (auto backdrop = show_backdrop_tag(*this, show)) m.art = std::move(backdrop);
  }
  return m;
}

// A season the show does not have still yields a record, with zero counts and no last viewing.
// Callers that need it to exist must check first, as Shows::season does.
plex::Metadata Door::season_meta(const shows::FolderShow& show, std::uint32_t season) const {
  Tally t;
  if (const auto it = show.seasons.find(season); it != show.seasons.end()) {
    tally(*this, it->second, t);
  }
  plex::Metadata m;
  m.rating_key = shows::season_key_of(show.key, season);
  m.type = "season";
  m.title = season_title(season);
  m.index = season;
  m.added_at = t.added;
  m.last_viewed_at = t.last_viewed;
  m.leaf_count = t.leaves;
  m.viewed_leaf_count = t.viewed;
  m.parent_title = show_title(*this, show);
  m.parent_rating_key = show.key;
  m.parent_thumb = show_poster_tag(*this, show);
  m.thumb = season_poster_tag(*this, show, season);
  apply_marks(*this, m);
  return m;
}

}  // namespace keel::server::jellyfin::folders
