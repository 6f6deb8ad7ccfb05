/*
 * Describes how a title's first part can be played: its tracks as Jellyfin stream records, and a
 * source record with the address to play it from. A track's Index is its position in the list that
 * media_streams builds: video if there is one, then audio, then subtitles. plex_stream,
 * audio_ordinal and burn_choice turn such an index back into a Plex id or an ordinal, so they
 * depend on that order. media_source picks one of three ways, the direct file, a copy stream or
 * enhanced HLS, and the enhanced way also changes which subtitles are listed.
 */
#include "keel/server/jellyfin/dto/media_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "keel/core/ascii.hpp"
#include "keel/server/jellyfin/dto/fragments.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/tracks.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::jellyfin::dto {

namespace {

using plex::Metadata;
using plex::Stream;
using plex::map::SubtitleTrack;

// Looks at the first media entry alone. A true result also guarantees that
// media.front().parts.front() exists, which pgs_ordinal relies on.
bool one_part(const Metadata& title) {
  return !title.media.empty() && title.media.front().parts.size() == 1;
}

bool is_ass(std::string_view codec) { return codec == "ass" || codec == "ssa"; }

bool contains(const std::vector<std::uint32_t>& set, std::uint32_t index) {
  return std::find(set.begin(), set.end(), index) != set.end();
}

// The subtitle tracks an enhanced stream carries as HLS text.
std::vector<std::uint32_t> hls_text_set(const Metadata& title,
                                        const std::vector<SubtitleTrack>& tracks,
                                        bool ass_as_webvtt) {
  std::vector<std::uint32_t> out;
  // A title in several parts gets no HLS text, so its text tracks are delivered as external files
  // instead.
  if (!one_part(title)) return out;
  for (const auto& t : tracks) {
    // ASS joins the HLS set just when the caller accepts it as WebVTT. Otherwise
    // subtitle_media_streams sends it as a file of its own.
    if (t.text && (!is_ass(t.codec) || ass_as_webvtt)) out.push_back(t.index);
  }
  return out;
}

std::pair<std::string_view, std::string_view> video_range(const Stream& s) {
  const std::string_view trc = s.color_trc ? std::string_view(*s.color_trc) : "";
  // Without Dolby Vision the transfer function alone decides: smpte2084 is the HDR10 curve,
  // arib-std-b67 is HLG, and anything else counts as SDR.
  if (!s.dovi_present.value_or(false)) {
    if (trc == "smpte2084") return {"HDR", "HDR10"};
    if (trc == "arib-std-b67") return {"HDR", "HLG"};
    return {"SDR", "SDR"};
  }
  const auto compat = s.dovi_bl_compat_id;
  // Profile 5 is tested before the compatibility id because its picture has no plain fallback for
  // other players, whatever that id says.
  if (s.dovi_profile == 5) return {"HDR", "DOVI"};
  // The compatibility id names the fallback picture: profile 8 with id 4 ends as DOVIWithHLG.
  // Profile 7 counts as HDR10 whatever its id.
  if (compat == 1 || compat == 6 || s.dovi_profile == 7) return {"HDR", "DOVIWithHDR10"};
  if (compat == 2) return {"HDR", "DOVIWithSDR"};
  if (compat == 4) return {"HDR", "DOVIWithHLG"};
  // Reached when the id is none of 1, 2, 4 and 6; the transfer function then stands in for it.
  if (trc == "arib-std-b67") return {"HDR", "DOVIWithHLG"};
  if (trc == "smpte2084") return {"HDR", "DOVIWithHDR10"};
  return {"HDR", "DOVI"};
}

Record video_stream(const Stream& s) {
  // Index 0 is fixed here, which holds because media_streams puts the video first. It is the one
  // video listed, so it is also the default.
  Record r = stream_base(0, "Video");
  r["Codec"] = s.codec.value_or("");
  r["IsDefault"] = true;
  const auto [range, type] = video_range(s);
  r["VideoRange"] = range;
  r["VideoRangeType"] = type;
  r["IsInterlaced"] = s.scan_type == "interlaced";
  if (s.width) r["Width"] = *s.width;
  if (s.height) r["Height"] = *s.height;
  if (s.bit_depth) r["BitDepth"] = *s.bit_depth;
  if (s.frame_rate) {
    r["RealFrameRate"] = finite_or_null(*s.frame_rate);
    r["AverageFrameRate"] = finite_or_null(*s.frame_rate);
  }
  if (s.display_title) r["DisplayTitle"] = *s.display_title;
  return r;
}

// The first listed track whose record says it is the default, by its "Index".
std::optional<std::uint64_t> first_default(const std::vector<Record>& streams,
                                           std::string_view type) {
  for (const auto& s : streams) {
    // The record is const and cannot grow a missing key, so Type, IsDefault and Index have to be
    // there; stream_base puts them in.
    if (s["Type"] == type && s["IsDefault"] == true) return s["Index"].get<std::uint64_t>();
  }
  return std::nullopt;
}

// Gives the place in the list, which the planner and audio_choice work with. With no default
// track, or no tracks, it is 0.
std::uint32_t default_audio_position(const std::vector<plex::map::AudioTrack>& tracks) {
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].is_default) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

// Gives the track's own index instead of its place in the list; the copy stream's address uses
// this one.
std::uint32_t default_audio_index(const std::vector<plex::map::AudioTrack>& tracks) {
  for (const auto& t : tracks) {
    if (t.is_default) return t.index;
  }
  return 0;
}

std::string three_decimals(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

}  // namespace

// The members each stream record starts with. Callers then overwrite what they know, so a kind of
// track that sets nothing more still has the full set.
Record stream_base(std::uint32_t index, std::string_view type) {
  // Member by member: an initializer list would copy every value once more.
  Record r = Record::object();
  r.emplace("AudioSpatialFormat", "None");
  r.emplace("Index", index);
  r.emplace("IsDefault", false);
  r.emplace("IsExternal", false);
  r.emplace("IsForced", false);
  r.emplace("IsHearingImpaired", false);
  r.emplace("IsInterlaced", false);
  r.emplace("IsTextSubtitleStream", false);
  r.emplace("SupportsExternalStream", false);
  r.emplace("Type", type);
  r.emplace("VideoRange", "Unknown");
  r.emplace("VideoRangeType", "Unknown");
  return r;
}

MediaStreamList subtitle_media_streams(const Metadata& title, std::string_view item_id,
                                       std::uint32_t first_index, bool enhanced,
                                       bool ass_as_webvtt) {
  MediaStreamList out;
  const plex::Part* part = plex::map::first_part(title);
  if (part == nullptr) return out;
  const auto tracks = plex::map::subtitle_tracks(title);
  const auto streams = plex::map::subtitle_streams(*part);
  const auto hls = hls_text_set(title, tracks, ass_as_webvtt);
  const auto live_ass = plex::map::ass_tracks(title);

  // Tracks and streams are read side by side: entry i of both is taken as the same subtitle, and
  // the shorter list ends the loop.
  for (std::size_t i = 0; i < tracks.size() && i < streams.size(); ++i) {
    const SubtitleTrack& t = tracks[i];
    const Stream& s = *streams[i];
    const bool pgs = enhanced && !t.text && pgs_ordinal(title, t.index).has_value();
    // An enhanced stream can carry text, or burn in PGS pictures embedded in a title of one part.
    // Other picture subtitles cannot be shown, so they are not offered.
    if (enhanced && !t.text && !pgs) continue;

    // Numbered by what has been kept, not by i, so skipped tracks leave no gaps: with first_index
    // 3 and the second of three tracks dropped, the others become 3 and 4.
    Record r =
        stream_base(first_index + static_cast<std::uint32_t>(out.streams.size()), "Subtitle");
    r["IsDefault"] = t.is_default;
    r["IsForced"] = t.forced;
    r["DisplayTitle"] = t.label;
    r["Title"] = t.label;
    if (t.language) r["Language"] = *t.language;
    r["IsTextSubtitleStream"] = t.text;
    r["SupportsExternalStream"] = t.text;

    // For a plain file, text is external when Plex has a separate key for it. For an enhanced
    // stream, it is external when the HLS set does not carry it.
    const bool external = t.text && (enhanced ? !contains(hls, t.index) : s.key.has_value());
    if (external) {
      const bool ass = is_ass(s.codec.value_or(""));
      // Tracks listed by ass_tracks use the Live.ass name. Of the rest, ASS keeps its format and
      // all other text is offered as WebVTT.
      const std::string file =
          contains(live_ass, t.index) ? "Live.ass" : std::string("Stream.") + (ass ? "ass" : "vtt");
      r["Codec"] = ass ? "ass" : "webvtt";
      r["DeliveryMethod"] = "External";
      r["IsExternal"] = true;
      // The address uses the track's own index, which can differ from the Index in the record.
      r["DeliveryUrl"] = "/Videos/" + std::string(item_id) + "/" + std::string(item_id) +
                         "/Subtitles/" + std::to_string(t.index) + "/0/" + file;
    } else if (!enhanced) {
      // Here the client plays the file itself, so the track stays inside it under its real codec.
      r["Codec"] = s.codec.value_or("");
      r["DeliveryMethod"] = "Embed";
      r["IsExternal"] = false;
    } else if (t.text) {
      r["Codec"] = "webvtt";
      r["DeliveryMethod"] = "Hls";
      r["IsExternal"] = false;
    } else {
      // What is left is PGS in an enhanced stream. Encode tells the client that the subtitle is
      // drawn into the picture.
      r["Codec"] = "pgssub";
      r["DeliveryMethod"] = "Encode";
      r["IsExternal"] = false;
    }
    // Both lists grow together. plex_stream uses one index for both, so an entry missing from
    // either would shift all later ids.
    out.streams.push_back(std::move(r));
    out.plex_ids.push_back(s.id);
  }
  return out;
}

MediaStreamList media_streams(const Metadata& title, bool enhanced, bool ass_as_webvtt) {
  MediaStreamList out;
  const plex::Part* part = plex::map::first_part(title);
  if (part == nullptr) return out;
  // With no video stream the audio starts at index 0; audio_ordinal allows for the same case.
  if (const Stream* video = plex::map::first_video_stream(*part)) {
    out.streams.push_back(video_stream(*video));
    out.plex_ids.push_back(video->id);
  }
  const auto tracks = plex::map::audio_tracks(title);
  const auto streams = plex::map::audio_streams(*part);
  for (std::size_t i = 0; i < tracks.size() && i < streams.size(); ++i) {
    const auto& t = tracks[i];
    const Stream& s = *streams[i];
    Record r = stream_base(static_cast<std::uint32_t>(out.streams.size()), "Audio");
    r["Codec"] = s.codec.value_or("");
    r["IsDefault"] = t.is_default;
    r["DisplayTitle"] = t.label;
    if (t.language) r["Language"] = *t.language;
    if (s.channels) r["Channels"] = *s.channels;
    out.streams.push_back(std::move(r));
    out.plex_ids.push_back(s.id);
  }
  // The subtitles continue the numbering from the current size, so they have to be added after
  // video and audio.
  auto subtitles = subtitle_media_streams(title, item_id(title.rating_key),
                                          static_cast<std::uint32_t>(out.streams.size()), enhanced,
                                          ass_as_webvtt);
  std::move(subtitles.streams.begin(), subtitles.streams.end(), std::back_inserter(out.streams));
  out.plex_ids.insert(out.plex_ids.end(), subtitles.plex_ids.begin(), subtitles.plex_ids.end());
  return out;
}

std::optional<Record> media_source(const ItemContext& context, const Metadata& title,
                                   const MediaSourceOptions& options) {
  const plex::Part* part = plex::map::first_part(title);
  if (part == nullptr) return std::nullopt;
  const auto audio = plex::map::audio_tracks(title);

  enhancer::Plan plan;
  // A plan given by the caller is used as it is. Otherwise one is made from default naming, device
  // and settings, with enhancement off unless the context sets a level.
  if (options.plan) {
    plan = *options.plan;
  } else {
    const auto facts = platform::TitleFacts::from_plex(title, platform::NamingOptions{});
    plan = enhancer::plan(facts, platform::DeviceProfile{}, core::EnhanceSettings{},
                          context.level.value_or(enhancer::EnhanceLevel::off()), std::nullopt,
                          default_audio_position(audio))
               .plan;
  }
  const enhancer::Recipe* recipe = plan.recipe();
  const bool enhanced = recipe != nullptr;
  const std::string id = item_id(title.rating_key);
  // Needs a play session, because the address below carries it; without one such a title is still
  // offered for direct play.
  const bool copy = options.play_session && !enhanced && needs_sound_conversion(title);
  const bool direct = !enhanced && !copy;

  auto streams = media_streams(title, enhanced, options.ass_as_webvtt);
  if (enhanced) {
    std::optional<double> factor;
    if (recipe->interpolate) {
      // The factor is stored in tenths: 25 means 2.5, which turns 24 frames a second into 60. A
      // factor of exactly 1 leaves the rates alone.
      const double f = recipe->interpolate_tenths / 10.0;
      if (f != 1.0) factor = f;
    } else if (recipe->field_rate) {
      // Showing each field as its own frame doubles the rate, so 25 becomes 50. Interpolation
      // takes precedence over this.
      factor = 2.0;
    }
    if (factor) {
      for (auto& s : streams.streams) {
        if (s["Type"] != "Video") continue;
        for (const char* key : {"RealFrameRate", "AverageFrameRate"}) {
          auto it = s.find(key);
          // A rate may be absent or null, and then there is nothing to scale.
          if (it != s.end() && it->is_number()) *it = finite_or_null(it->get<double>() * *factor);
        }
      }
    }
  }

  const std::string container = plex::map::part_extension(*part);
  Record r = Record::object();
  r["Container"] = container;
  // The defaults must be read before the stream list is moved into the record further down.
  // Without a default track the member is left out.
  if (auto i = first_default(streams.streams, "Audio")) r["DefaultAudioStreamIndex"] = *i;
  if (auto i = first_default(streams.streams, "Subtitle")) r["DefaultSubtitleStreamIndex"] = *i;
  r["Formats"] = Record::array();
  r["GenPtsInput"] = false;
  r["HasSegments"] = false;
  r["Id"] = id;
  r["IgnoreDts"] = false;
  r["IgnoreIndex"] = false;
  r["IsInfiniteStream"] = false;
  r["IsRemote"] = false;
  r["MediaAttachments"] = Record::array();
  r["MediaStreams"] = Record(std::move(streams.streams));
  r["Name"] = title.title;
  r["Protocol"] = "File";
  r["ReadAtNativeFramerate"] = false;
  r["RequiredHttpHeaders"] = Record::object();
  r["RequiresClosing"] = false;
  r["RequiresLooping"] = false;
  r["RequiresOpening"] = false;
  if (part->duration) r["RunTimeTicks"] = ms_ticks(*part->duration);
  if (part->size) r["Size"] = *part->size;
  // Direct play and transcoding exclude each other: exactly one of the two flags is true.
  r["SupportsDirectPlay"] = direct;
  r["SupportsDirectStream"] = false;
  r["SupportsProbing"] = false;
  r["SupportsTranscoding"] = !direct;
  r["TranscodingSubProtocol"] = direct ? "http" : "hls";
  r["Type"] = "Default";
  r["UseMostCompatibleTranscodingProfile"] = false;

  if (direct) {
    r["Path"] = "/Videos/" + id + "/stream." + container;
  } else if (copy) {
    r["TranscodingUrl"] = "/Videos/" + id +
                          "/original/start.m3u8?session=" + *options.play_session +
                          "&audio=" + std::to_string(default_audio_index(audio));
    // Plex's own transcoder takes H.264 of Plex titles only; upstream titles get the copy stream.
    const bool plex_hands_off =
        plex::map::plex_copies_picture(title) && !title.rating_key.starts_with("jf_");
    r["TranscodingContainer"] = plex_hands_off ? "ts" : "mp4";
  } else {
    // A key starting with i_ is used as it is, any other gets a plex- prefix. Key 1234 with slot 2
    // becomes plex-1234~2; slot 0 adds nothing.
    std::string item = title.rating_key.size() >= 2 && title.rating_key.starts_with("i_")
                           ? title.rating_key
                           : "plex-" + title.rating_key;
    if (recipe->slot != 0) item += "~" + std::to_string(recipe->slot);
    const auto tracks = plex::map::subtitle_tracks(title);
    // A master playlist is chosen when there is more than one plain stream to describe: a tv
    // recipe, a ladder of variants, or text subtitles carried in HLS.
    const bool master =
        recipe->tv || !recipe->ladder.empty() ||
        (one_part(title) && !hls_text_set(title, tracks, options.ass_as_webvtt).empty());
    std::string url =
        "/v1/enhanced/" + item + "/" + (master ? "master" : "index") + ".m3u8?" + recipe->query();
    // The extras follow the recipe's own query, hence the leading ampersand. The ASS flag is added
    // just for titles that have such tracks.
    if (options.ass_as_webvtt && !plex::map::ass_tracks(title).empty()) url += "&assvtt=1";
    // Zero or a negative start is the same as none. A start of 90.5 is written as 90.500.
    if (options.start_sec && *options.start_sec > 0) {
      url += "&start=" + three_decimals(*options.start_sec);
    }
    r["TranscodingUrl"] = std::move(url);
    r["TranscodingContainer"] = "mp4";
  }
  return r;
}

// enhanced must be the value the client's list was built with, since it decides which subtitles
// are listed. The ASS flag may be fixed at false: it changes how a subtitle is delivered, not
// whether it is listed.
std::optional<std::pair<std::uint64_t, bool>> plex_stream(const Metadata& title, bool enhanced,
                                                          std::uint32_t index) {
  const auto list = media_streams(title, enhanced, false);
  if (index >= list.streams.size()) return std::nullopt;
  return std::make_pair(list.plex_ids[index], list.streams[index]["Type"] == "Subtitle");
}

std::optional<std::uint32_t> audio_ordinal(const Metadata& title, std::uint32_t index) {
  const plex::Part* part = plex::map::first_part(title);
  const bool has_video = part != nullptr && plex::map::first_video_stream(*part) != nullptr;
  // Index 0 is the video. Returning here also keeps the unsigned subtraction below from wrapping
  // around.
  if (has_video && index == 0) return std::nullopt;
  // With a video and two audio tracks, index 1 gives 0 and 2 gives 1; index 3 gives 2, which is
  // past the end and returns nothing.
  const std::uint32_t ordinal = has_video ? index - 1 : index;
  if (ordinal >= plex::map::audio_tracks(title).size()) return std::nullopt;
  return ordinal;
}

// An index that is not an audio track is ignored and the default is used, so there is a result in
// every case.
std::uint32_t audio_choice(const Metadata& title, std::optional<std::uint32_t> asked) {
  if (asked) {
    if (auto ordinal = audio_ordinal(title, *asked)) return *ordinal;
  }
  return default_audio_position(plex::map::audio_tracks(title));
}

std::optional<std::uint32_t> burn_choice(const Metadata& title, std::optional<std::int64_t> asked) {
  const auto tracks = plex::map::subtitle_tracks(title);
  const SubtitleTrack* chosen = nullptr;
  if (asked) {
    const auto list = media_streams(title, true, false);
    const auto first = std::find_if(list.streams.begin(), list.streams.end(),
                                    [](const Record& s) { return s["Type"] == "Subtitle"; });
    if (first == list.streams.end()) return std::nullopt;
    const auto position = static_cast<std::int64_t>(first - list.streams.begin());
    // Covers indexes that name a video or audio track, and negative ones such as -1.
    if (*asked < position) return std::nullopt;
    std::int64_t skip = *asked - position;
    for (const auto& t : tracks) {
      // Must skip the same tracks as subtitle_media_streams does for an enhanced stream, or the
      // count drifts. If subtitles start at 3 and 4 is asked for, skip is 1 and the second listed
      // track is chosen.
      if (!t.text && !pgs_ordinal(title, t.index)) continue;
      if (skip-- == 0) {
        chosen = &t;
        break;
      }
    }
  } else {
    const auto it = std::find_if(tracks.begin(), tracks.end(),
                                 [](const SubtitleTrack& t) { return t.is_default; });
    if (it != tracks.end()) chosen = &*it;
  }
  // Text is delivered as a track and is not drawn into the picture, so choosing it, or nothing,
  // means no burning.
  if (chosen == nullptr || chosen->text) return std::nullopt;
  return pgs_ordinal(title, chosen->index);
}

std::optional<std::uint32_t> pgs_ordinal(const Metadata& title, std::uint32_t track_index) {
  if (!one_part(title)) return std::nullopt;
  const auto streams = plex::map::subtitle_streams(title.media.front().parts.front());
  if (track_index >= streams.size()) return std::nullopt;
  const Stream& s = *streams[track_index];
  const std::string_view codec = s.codec ? std::string_view(*s.codec) : "";
  // A stream with its own key lies outside the media file and has no place among the embedded
  // ones. The codec must match one of the three PGS spellings exactly.
  if (s.key || (codec != "hdmv_pgs_subtitle" && codec != "pgssub" && codec != "pgs")) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(plex::map::embedded_ordinal(streams, track_index));
}

bool needs_sound_conversion(const Metadata& title) {
  const auto video = plex::map::video_info(title);
  if (!video) return false;
  const std::string picture = core::ascii::lowered(video->codec);
  // The picture has to be one of these four codecs to be copied as it is; with any other, the
  // sound is not looked at.
  if (picture != "av1" && picture != "vp9" && picture != "h264" && picture != "hevc") {
    return false;
  }
  const plex::Part* part = plex::map::first_part(title);
  if (part == nullptr) return false;
  const auto streams = plex::map::audio_streams(*part);
  const Stream* chosen = nullptr;
  for (const Stream* s : streams) {
    if (s->selected.value_or(false)) {
      chosen = s;
      break;
    }
  }
  // The track is picked in steps: the one selected in Plex, then the default, then the first.
  if (chosen == nullptr) {
    for (const Stream* s : streams) {
      if (s->is_default.value_or(false)) {
        chosen = s;
        break;
      }
    }
  }
  if (chosen == nullptr && !streams.empty()) chosen = streams.front();
  // No audio, or no stated codec, is treated as aac and so needs no conversion. HEVC with eac3
  // gives true, H.264 with aac gives false.
  const std::string sound =
      chosen != nullptr && chosen->codec ? core::ascii::lowered(*chosen->codec) : "aac";
  return sound != "aac" && sound != "mp3" && sound != "opus" && sound != "flac" &&
         sound != "vorbis";
}

void put_device_steps(Record& record, std::uint32_t upscale, std::optional<bool> lift) {
  // Without a lift value, or with a record that is not an object, nothing is added, and upscale
  // goes unreported as well.
  if (!lift || !record.is_object()) return;
  record["VorelanDevice"] = Record{{"Lift", *lift}, {"Upscale", upscale}};
}

}  // namespace keel::server::jellyfin::dto
