#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/enhancer/level.hpp"
#include "keel/server/plex/map/tracks.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

/// Subtitles of enhanced streams as HLS: the master playlist with one WebVTT rendition per
/// text track, the subtitle playlists, and WebVTT segments of 30 seconds of the title's time.
namespace keel::server::api::subtitle_hls {

inline constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
inline constexpr std::string_view kSegmentType = "text/vtt; charset=utf-8";
inline constexpr std::uint64_t kPlainBandwidth = 60000000;
inline constexpr double kSegmentSeconds = 30.0;
/// No playlist lists more segments (83 hours of 30 s); longer durations are cut to this.
inline constexpr std::uint64_t kMaxSegments = 10000;

/// One subtitle stream inside a folder title's file, as the file lister reports it.
struct FileTrack {
  std::string codec;
  std::optional<std::string> language;
  std::optional<std::string> title;
  bool is_default = false;
  bool forced = false;
};

/// Lists the subtitle streams inside a folder title's file; the folder door above this area
/// provides it (ffprobe, cached per file version). Never fails: an unreadable file lists none.
class FileTracks {
 public:
  virtual ~FileTracks() = default;
  virtual boost::asio::awaitable<std::vector<FileTrack>> list(
      const ApiState& state, const core::dto::ItemRecord& item) = 0;
};

/// Whether the stream is made by FFmpeg on the processor: the first query entry that begins
/// with "cpu=" is exactly "cpu=1". The one rule of the master, subtitle playlist and segment
/// routes.
bool processor_switch(std::string_view query) noexcept;

/// The number with exactly three decimals ("23.976", "0.001").
std::string three_decimals(double v);

/// The raw query of a request URI (the text after the first "?", empty without one).
std::string_view query_of(std::string_view request_uri) noexcept;

/// The value after "key=" of the first entry beginning with it; none when no entry does.
std::optional<std::string_view> first_value(std::string_view query, std::string_view key) noexcept;

/// The ASS-as-WebVTT switch: some query entry is exactly "assvtt=1".
bool ass_as_vtt(std::string_view request_uri) noexcept;

/// The key after "plex-" (a Plex rating key of 1 to 20 digits or "jf_" + a GUID), the slot
/// suffix removed; 404 "no such title" for anything else.
tl::expected<std::string, ApiError> rating_key(std::string_view item);

/// The key of a sidecar stream of a library title: this and the number of its subtitle record.
inline constexpr std::string_view kSidecarKey = "sidecar:";

/// The library title as Plex-shaped metadata: the file's own streams (`file_tracks`, in file
/// order), then, for a one-part title, its sidecar files (keyed `kSidecarKey` + the number of
/// their subtitle record); duration and picture from the item's records.
server::plex::Metadata library_title(const core::dto::ItemRecord& item,
                                     const std::vector<FileTrack>& file_tracks);

/// The title of an item text: a Plex or upstream title for "plex-" items, else the library
/// title with the streams of its file. 400 "malformed item id", 404 "no such title", the Plex
/// errors.
boost::asio::awaitable<tl::expected<server::plex::Metadata, ApiError>> title(const ApiState& state,
                                                                             std::string item);

/// The Plex (or upstream) title of a rating key; 404 "Plex has no such title" or the mapped
/// Plex error.
boost::asio::awaitable<tl::expected<server::plex::Metadata, ApiError>> plex_title(
    const ApiState& state, std::string key);

/// Text tracks (and, with `keep_ass`, ASS and SSA tracks) in their order.
std::vector<server::plex::map::SubtitleTrack> drop_ass_tracks(
    std::vector<server::plex::map::SubtitleTrack> tracks, bool keep_ass);

/// The tracks a title offers as renditions: none unless its first media has exactly one part.
std::vector<server::plex::map::SubtitleTrack> offered_tracks(const server::plex::Metadata& title,
                                                             bool keep_ass);

/// The text with every double quote removed.
std::string quote_free(std::string_view text);

/// An attribute value fit for a quoted playlist attribute: control characters (and line
/// separators) become blanks.
std::string playlist_safe(std::string_view text);

/// The plain master playlist: one variant of `attributes`, one rendition per track.
std::string master_playlist(const std::vector<server::plex::map::SubtitleTrack>& tracks,
                            std::string_view query, std::string_view attributes);

/// The query of one ladder variant: the entries but maxh, start and ladder, then maxh, abr and
/// seg=4.
std::string rung_query(std::string_view query, std::uint32_t height, std::uint32_t kbps);

/// One rung of the bit-rate ladder text.
struct LadderRung {
  std::uint32_t kbps = 0;
  std::uint32_t height = 0;
};

/// The rungs of a ladder text that read, in order.
std::vector<LadderRung> parse_ladder(std::string_view text);

/// The source picture of the ladder form.
struct SourcePicture {
  double width = 1920;
  double height = 1080;
  std::optional<double> fps;
  /// The source's pictures are PQ (HDR10).
  bool pq = false;
  /// The processor's FFmpeg can tone-map PQ to SDR; without it a PQ source stays PQ.
  bool tone_maps = true;
  /// False when the source is known to have no sound track.
  bool sound = true;
};

/// Whether a title's first video stream is PQ ("colorTrc" smpte2084).
bool pq_title(const server::plex::Metadata& title);
/// Whether a title's first part lists its streams, a picture among them, and no sound.
bool silent_title(const server::plex::Metadata& title);

/// The ladder master playlist.
std::string ladder_playlist(const std::vector<server::plex::map::SubtitleTrack>& tracks,
                            std::string_view query, const std::vector<LadderRung>& rungs,
                            const SourcePicture& picture);

/// A picture size in pixels.
struct PictureSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

/// What the worker's status says of the stream it makes for an item.
struct WorkerMade {
  /// The picture it reads ("width", "height").
  std::optional<PictureSize> source;
  /// The picture it makes ("out_width", "out_height").
  std::optional<PictureSize> output;
  /// The frame rate it makes ("fps").
  std::optional<double> fps;
  /// Whether it adds HDR ("hdr_used").
  std::optional<bool> hdr;
  /// Whether the status says what sound it carries ("sound": its summary, or null for none).
  bool sound_known = false;
  /// The CODECS name of that sound; none where it carries none or the name is not known.
  std::optional<std::string> sound;
};

/// The CODECS name of the sound a worker's summary ("eac3 6 ch at 48000 Hz, copied",
/// "... to AAC stereo", "... to E-AC-3 5.1") describes; none when it cannot be told.
std::optional<std::string> sound_codec(std::string_view summary);

/// The worker's status body read for `item` (the item text without its slot suffix): none
/// unless it is a JSON object whose "item" is that text. Sizes count only when both sides are
/// positive whole numbers.
std::optional<WorkerMade> worker_made(std::string_view status_body, std::string_view item);

/// The attributes of the plain master's variant for a worker stream: RESOLUTION, CODECS,
/// FRAME-RATE and VIDEO-RANGE of what the worker makes. Its status decides where it speaks;
/// else the enhancer's level: in-between pictures ("fi") only where it interpolates, added HDR
/// ("hdr=1") only where it adds HDR, a bigger picture only where it upscales (a shader level
/// when the query asks "up=1": at most twice the source and 2160 lines; else "maxh"). A kept
/// PQ source ("src=pq") is PQ. CODECS is HEVC Main 10 (level 150 above 1080 lines) with AAC
/// (FLAC for "snd=flac"), and left out for AV1 and passed-through sound.
std::string worker_attributes(std::string_view query, const enhancer::EnhanceLevel& level,
                              const std::optional<SourcePicture>& source,
                              const std::optional<WorkerMade>& made);

/// The rung of a processor stream's plain master: the query's "maxh" and "abr" when both hold
/// numbers, else the source's 16:9 height held to 1080 lines (at least 540) at the single
/// rung's rate for that height.
LadderRung processor_rung(std::string_view query, const SourcePicture& picture);

/// The plain master of a processor stream ("cpu=1"): the ladder form of the one
/// `processor_rung`, whose variant names the rung the processor road needs, with the picture
/// size, codecs and frame rate FFmpeg makes.
std::string processor_playlist(const std::vector<server::plex::map::SubtitleTrack>& tracks,
                               std::string_view query, const SourcePicture& picture);

/// 200 with the content type, Cache-Control "no-cache" and the body.
transport::http::Response text_response(std::string_view content_type, std::string body);

/// GET /v1/enhanced/{item_id}/master.m3u8.
boost::asio::awaitable<transport::http::Response> master(const ApiState& state, std::string item,
                                                         std::string request_uri);

/// The subtitle playlist of track `t` for `seconds` of title (clamped; at most
/// `kMaxSegments` segments).
std::string track_playlist(std::uint32_t track, std::string_view query, double seconds);

/// The worker's subtitle playlist with its ordinal's segment lines renamed to `index`.
std::string renumbered(std::string_view text, std::uint64_t ordinal, std::uint32_t index);

/// One WebVTT cue; times in seconds of the title.
struct Cue {
  /// Empty, or a blank and the cue settings.
  std::string settings;
  std::string text;
  double start = 0;
  double end = 0;

  friend bool operator==(const Cue&, const Cue&) = default;
};

/// Seconds of "hh:mm:ss.mmm", "mm:ss.mmm", "ss.mmm" (any number of parts); none when a part
/// does not read.
std::optional<double> parse_timestamp(std::string_view text);
/// The cue of one block; none for blocks without a timing line or with unreadable times.
std::optional<Cue> parse_cue(std::string_view block);
/// The cues of a WebVTT text, in text order.
std::vector<Cue> parse_vtt(std::string_view text);
/// The cues whose start lies in [from, to).
std::vector<Cue> cues_starting_in(const std::vector<Cue>& cues, double from, double to);
/// "hh:mm:ss.mmm"; negative and NaN times as 0.
std::string vtt_time(double seconds);
/// The segment text: the header with its timestamp map, then the cues. `mpegts` is the
/// stream's media time (90 kHz) of the title's time 0, where the cue times are counted from;
/// `shift` is how far the stream moved the title's pictures back onto their frame slots
/// (`core::frame_slot::timestamp_map`), which the cues follow.
std::string segment_vtt(const std::vector<Cue>& cues, std::uint64_t mpegts = 0, double shift = 0);

/// The whole text of track `index` of a title in `format`. A library title's own (embedded)
/// tracks are extracted here from its file, one title at a time, and kept in the hub's cache
/// per file version; every other track comes from `api::plex::subtitle_text`.
boost::asio::awaitable<tl::expected<std::shared_ptr<const std::string>, ApiError>> track_text(
    const ApiState& state, std::string title_key, const server::plex::Metadata& title,
    std::uint64_t index, plex::SubtitleFormat format);

/// GET /v1/enhanced/{item_id}/subs/{file}.
boost::asio::awaitable<transport::http::Response> track(const ApiState& state, std::string item,
                                                        std::string file, std::string request_uri);
/// GET /v1/enhanced/{item_id}/subs/{track}/{file}.
boost::asio::awaitable<transport::http::Response> segment(const ApiState& state, std::string item,
                                                          std::uint32_t track_index,
                                                          std::string file,
                                                          std::string request_uri);

/// The route handlers of the three paths.
boost::asio::awaitable<transport::http::Response> get_master(const ApiState& state,
                                                             transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> get_track(const ApiState& state,
                                                            transport::http::Request& req);
boost::asio::awaitable<transport::http::Response> get_segment(const ApiState& state,
                                                              transport::http::Request& req);

}  // namespace keel::server::api::subtitle_hls
