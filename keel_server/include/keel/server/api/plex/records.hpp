#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/enum_text.hpp"
#include "keel/core/json.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/plex/link_code.hpp"
#include "keel/server/plex/map/card.hpp"
#include "keel/server/plex/map/tracks.hpp"
#include "keel/server/plex/map/video.hpp"
#include "keel/server/plex/status.hpp"
#include "keel/transport/http/message.hpp"

/// The records that the /v1/plex endpoints answer with. Every key is always written, in the
/// order given: an absent value is null, an empty list []. Times are seconds.
namespace keel::server::api::plex {

// Records built by the Plex client and its mapping, under the names the API uses.
using server::plex::PlexLinkCode;
using server::plex::PlexServerChoice;
using server::plex::PlexServerView;
using server::plex::PlexStatus;
using server::plex::to_json;
using server::plex::map::AudioTrack;
using server::plex::map::PlexCard;
using server::plex::map::PlexMarker;
using server::plex::map::PlexVideoInfo;
using server::plex::map::SubtitleTrack;
using server::plex::map::to_json;

/// One page of a listing: {"total", "items"}.
struct PlexPage {
  /// For a section the total Plex reports for the whole section; for a search the items.
  std::uint64_t total = 0;
  std::vector<PlexCard> items;

  friend bool operator==(const PlexPage&, const PlexPage&) = default;
};

/// A library section: {"key", "title", "type"}.
struct PlexSection {
  std::string key;
  std::string title;
  /// As Plex gives it ("movie", "show", ...).
  std::string type;

  friend bool operator==(const PlexSection&, const PlexSection&) = default;
};

/// The home screen: {"continue", "sections"}.
struct PlexHomeScreen {
  std::vector<PlexCard> continue_cards;
  std::vector<PlexSection> sections;

  friend bool operator==(const PlexHomeScreen&, const PlexHomeScreen&) = default;
};

/// How a title would play.
enum class EnhanceMode { Enhance, Passthrough, Unavailable };

/// {"mode", "label", "reason"}: a label only with Enhance, a reason only without.
struct PlexEnhance {
  EnhanceMode mode = EnhanceMode::Unavailable;
  std::optional<std::string> label;
  std::optional<std::string> reason;

  friend bool operator==(const PlexEnhance&, const PlexEnhance&) = default;
};

/// The preview thumbnails of a title's first file: {"interval_sec", "count", "width",
/// "height"}.
struct PlexPreview {
  std::uint64_t interval_sec = server::plex::map::kPreviewIntervalSec;
  std::uint64_t count = 0;
  std::uint32_t width = server::plex::map::kPreviewWidth;
  std::uint32_t height = 0;

  /// Interval 5 and width 320 with the facts' count and height.
  static PlexPreview of(const server::plex::map::PreviewFacts& facts);

  friend bool operator==(const PlexPreview&, const PlexPreview&) = default;
};

/// A title's page: {"id", "type", "title", "year", "summary", "poster", "backdrop",
/// "show_title", "season", "episode", "duration_sec", "resume_sec", "watched", "children",
/// "playable", "video", "enhance", "audio", "subtitles", "markers", "preview", "stereo"}.
struct PlexItemDetail {
  std::string id;
  std::string type;
  std::string title;
  std::optional<std::uint32_t> year;
  std::optional<std::string> summary;
  std::optional<std::string> poster;
  std::optional<std::string> backdrop;
  std::optional<std::string> show_title;
  std::optional<std::uint32_t> season;
  std::optional<std::uint32_t> episode;
  std::optional<double> duration_sec;
  std::optional<double> resume_sec;
  bool watched = false;
  /// A show's seasons, a season's episodes, as compact cards.
  std::vector<PlexCard> children;
  bool playable = false;
  std::optional<PlexVideoInfo> video;
  PlexEnhance enhance;
  std::vector<AudioTrack> audio;
  std::vector<SubtitleTrack> subtitles;
  std::vector<PlexMarker> markers;
  std::optional<PlexPreview> preview;
  /// Written exactly as the catalogue writes it.
  std::optional<core::dto::StereoRecord> stereo;

  friend bool operator==(const PlexItemDetail&, const PlexItemDetail&) = default;
};

/// The body of PUT /v1/plex/server: {"machine_id": text}; other keys are ignored.
struct PickServer {
  std::string machine_id;
};

/// The request's body as `PickServer`, else the JSON body reader's plain-text refusal (415,
/// 400 or 422).
tl::expected<PickServer, transport::http::Response> read_pick_server(
    const transport::http::Request& req);

core::json::Value to_json(const PlexPage& page);
core::json::Value to_json(const PlexSection& section);
core::json::Value to_json(const PlexHomeScreen& home);
core::json::Value to_json(const PlexEnhance& enhance);
core::json::Value to_json(const PlexPreview& preview);
core::json::Value to_json(const PlexItemDetail& detail);

/// 200 with the value as compact JSON (application/json).
transport::http::Response json_answer(const core::json::Value& value);

}  // namespace keel::server::api::plex

template <>
struct keel::core::EnumTexts<keel::server::api::plex::EnhanceMode> {
  static constexpr EnumTable<keel::server::api::plex::EnhanceMode, 3> table{
      "EnhanceMode", {"enhance", "passthrough", "unavailable"}};
};
