#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The sound and subtitle tracks of a Plex title's first part. A track's index is its position
/// among the part's streams of its kind, from 0.
namespace keel::server::plex::map {

/// One audio track.
struct AudioTrack {
  std::uint32_t index = 0;
  std::string label;
  std::optional<std::string> language;
  bool is_default = false;

  friend bool operator==(const AudioTrack&, const AudioTrack&) = default;
};

/// One subtitle track; `text` says the codec is a text codec.
struct SubtitleTrack {
  std::uint32_t index = 0;
  std::string label;
  std::optional<std::string> language;
  /// Empty when the stream names none.
  std::string codec;
  bool forced = false;
  bool is_default = false;
  bool text = false;

  friend bool operator==(const SubtitleTrack&, const SubtitleTrack&) = default;
};

/// A subtitle file of its own that the Plex Media Server serves at `key`.
struct SidecarSubtitle {
  std::string key;
  std::string codec;

  friend bool operator==(const SidecarSubtitle&, const SidecarSubtitle&) = default;
};

/// A subtitle stream inside the part's file; `ordinal` counts as ffmpeg's "0:s:<n>".
struct EmbeddedSubtitle {
  std::string media_path;
  std::uint64_t part_id = 0;
  std::size_t ordinal = 0;

  friend bool operator==(const EmbeddedSubtitle&, const EmbeddedSubtitle&) = default;
};

/// Where one subtitle track can be read.
using SubtitleSource = std::variant<SidecarSubtitle, EmbeddedSubtitle>;

/// Whether a codec is one of the text codecs (byte for byte: srt, ass, ssa, vtt, tx3g, subrip,
/// webvtt, mov_text).
bool is_text_codec(std::string_view codec) noexcept;

/// The audio (subtitle) streams of a part, in the part's order; pointers into `part`.
std::vector<const Stream*> audio_streams(const Part& part);
std::vector<const Stream*> subtitle_streams(const Part& part);

/// The first part's audio tracks; the default is the first selected, else the first marked
/// default, else the first.
std::vector<AudioTrack> audio_tracks(const Metadata& title);

/// The first part's subtitle tracks; the default is the first selected, else marked default,
/// else forced, else none.
std::vector<SubtitleTrack> subtitle_tracks(const Metadata& title);

/// Where track `index` can be read; absent for a picture codec, no codec or no such track.
std::optional<SubtitleSource> subtitle_source(const Metadata& title, std::size_t index);

/// (track index, embedded ordinal) of every embedded text subtitle, in stream order.
std::vector<std::pair<std::uint32_t, std::size_t>> embedded_text_tracks(const Metadata& title);

/// The keyless streams among the first `n` of `streams` (`n` no larger than the list).
std::size_t embedded_ordinal(const std::vector<const Stream*>& streams, std::size_t n) noexcept;

/// The indexes of `tracks` whose codec is exactly "ass" or "ssa" and whose stream in
/// `streams` is embedded; the tracks themselves are dropped.
std::vector<std::uint32_t> ass_streams(std::vector<SubtitleTrack> tracks,
                                       const std::vector<const Stream*>& streams);

/// The title's embedded ASS tracks among the first part's subtitle streams (later parts do
/// not matter); empty without a part.
std::vector<std::uint32_t> ass_tracks(const Metadata& title);

/// {"index", "label", "language", "default"}.
core::json::Value to_json(const AudioTrack& track);
/// {"index", "label", "language", "codec", "forced", "default", "text"}.
core::json::Value to_json(const SubtitleTrack& track);

}  // namespace keel::server::plex::map
