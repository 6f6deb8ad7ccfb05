/*
 * Turns the audio and subtitle streams of a title's first part into track lists, and resolves a
 * chosen subtitle to the place its text is read from. A track's index is its position among the
 * streams of its own type, in Plex order, so the index listed by subtitle_tracks is the one
 * subtitle_source accepts. A stream with a key counts as a sidecar; one without is embedded and
 * also has an ordinal that skips sidecars. The two numbers differ as soon as a sidecar comes
 * first, so they must not be swapped.
 */
#include "keel/server/plex/map/tracks.hpp"

#include <algorithm>
#include <array>

#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::plex::map {

namespace {

// Matching is exact and case-sensitive, so `SRT` would not count as text.
constexpr std::array<std::string_view, 8> kTextCodecs{"srt",  "ass",    "ssa",    "vtt",
                                                      "tx3g", "subrip", "webvtt", "mov_text"};

// The pointers borrow from the part: they dangle if it is destroyed or its stream list is
// reallocated.
std::vector<const Stream*> streams_of(const Part& part, std::uint8_t type) {
  std::vector<const Stream*> out;
  for (const auto& s : part.streams) {
    if (s.stream_type == type) out.push_back(&s);
  }
  return out;
}

// A title with no media or no parts yields an empty list, so the track builders need no check of
// their own.
std::vector<const Stream*> first_part_streams(const Metadata& title, std::uint8_t type) {
  const Part* part = first_part(title);
  return part ? streams_of(*part, type) : std::vector<const Stream*>{};
}

// The fallback number counts from one: index 0 becomes `Track 1`.
std::string label_or(const Stream& s, std::string_view fallback, std::size_t i) {
  if (s.extended_display_title) return *s.extended_display_title;
  if (s.display_title) return *s.display_title;
  return std::string(fallback) + std::to_string(i + 1);
}

/// The first stream with the flag set, by the flags in order of preference.
template <class... Flags>
std::optional<std::size_t> first_marked(const std::vector<const Stream*>& streams, Flags... flags) {
  std::optional<std::size_t> found;
  // Each flag scans the whole list before the next flag is tried, so a selected stream at position
  // 3 beats a default one at position 0. Once something is found, the remaining flags do nothing.
  const auto try_flag = [&](auto flag) {
    if (found) return;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if ((streams[i]->*flag).value_or(false)) {
        found = i;
        return;
      }
    }
  };
  (try_flag(flags), ...);
  return found;
}

}  // namespace

bool is_text_codec(std::string_view codec) noexcept {
  return std::find(kTextCodecs.begin(), kTextCodecs.end(), codec) != kTextCodecs.end();
}

std::vector<const Stream*> audio_streams(const Part& part) {
  return streams_of(part, Stream::kAudio);
}

std::vector<const Stream*> subtitle_streams(const Part& part) {
  return streams_of(part, Stream::kSubtitle);
}

std::vector<AudioTrack> audio_tracks(const Metadata& title) {
  const auto streams = first_part_streams(title, Stream::kAudio);
  // With no stream marked, the first audio track becomes the default. An empty list is harmless
  // here, as the loop below doesn't run.
  const std::size_t def = first_marked(streams, &Stream::selected, &Stream::is_default).value_or(0);
  std::vector<AudioTrack> out;
  out.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = *streams[i];
    out.push_back(AudioTrack{static_cast<std::uint32_t>(i), label_or(s, "Track ", i),
                             s.language_code, i == def});
  }
  return out;
}

std::vector<SubtitleTrack> subtitle_tracks(const Metadata& title) {
  const auto streams = first_part_streams(title, Stream::kSubtitle);
  // Unlike audio, there is no fallback to track 0: with no flag set, `def` stays empty and no
  // subtitle is the default. A forced stream is picked last, after selected and default ones.
  const auto def = first_marked(streams, &Stream::selected, &Stream::is_default, &Stream::forced);
  std::vector<SubtitleTrack> out;
  out.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = *streams[i];
    SubtitleTrack t;
    t.index = static_cast<std::uint32_t>(i);
    t.label = label_or(s, "Subtitles ", i);
    t.language = s.language_code;
    t.codec = s.codec.value_or("");
    t.forced = s.forced.value_or(false);
    t.is_default = def == i;
    t.text = s.codec && is_text_codec(*s.codec);
    out.push_back(std::move(t));
  }
  return out;
}

// Gives nothing for a missing part, an index past the end, or a codec that isn't text, such as an
// image-based subtitle.
std::optional<SubtitleSource> subtitle_source(const Metadata& title, std::size_t index) {
  const Part* part = first_part(title);
  if (!part) return std::nullopt;
  const auto streams = subtitle_streams(*part);
  if (index >= streams.size()) return std::nullopt;
  const Stream& s = *streams[index];
  if (!s.codec || !is_text_codec(*s.codec)) return std::nullopt;
  if (s.key) return SidecarSubtitle{*s.key, *s.codec};
  // The ordinal, not the index, goes out here, because sidecars are not streams inside the media
  // file.
  return EmbeddedSubtitle{part_media_path(*part), part->id, embedded_ordinal(streams, index)};
}

// Pairs each embedded text track's index with its embedded ordinal. For a sidecar srt, an embedded
// image subtitle and an embedded srt, the result is the single pair (2, 1).
std::vector<std::pair<std::uint32_t, std::size_t>> embedded_text_tracks(const Metadata& title) {
  const auto streams = first_part_streams(title, Stream::kSubtitle);
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = *streams[i];
    if (s.key) continue;
    if (s.codec && is_text_codec(*s.codec))
      out.emplace_back(static_cast<std::uint32_t>(i), ordinal);
    // Non-text embedded streams advance the ordinal too; otherwise it would disagree with
    // embedded_ordinal.
    ++ordinal;
  }
  return out;
}

// Counts the streams before position n that have no key, leaving out the stream at n itself.
std::size_t embedded_ordinal(const std::vector<const Stream*>& streams, std::size_t n) noexcept {
  // Clamping keeps the end iterator within the list when n is too large.
  n = std::min(n, streams.size());
  return static_cast<std::size_t>(std::count_if(streams.begin(),
                                                streams.begin() + static_cast<std::ptrdiff_t>(n),
                                                [](const Stream* s) { return !s->key; }));
}

// Keeps the indexes of embedded ass and ssa tracks. Both lists must come from the same part, since
// each track's index is used to look up its stream; an index beyond the stream list is skipped.
std::vector<std::uint32_t> ass_streams(std::vector<SubtitleTrack> tracks,
                                       const std::vector<const Stream*>& streams) {
  std::vector<std::uint32_t> out;
  for (const auto& t : tracks) {
    if (t.codec != "ass" && t.codec != "ssa") continue;
    if (t.index < streams.size() && !streams[t.index]->key) out.push_back(t.index);
  }
  return out;
}

std::vector<std::uint32_t> ass_tracks(const Metadata& title) {
  const Part* part = first_part(title);
  if (part == nullptr) return {};
  return ass_streams(subtitle_tracks(title), subtitle_streams(*part));
}

core::json::Value to_json(const AudioTrack& t) {
  core::json::Value o = core::json::Value::object();
  o["index"] = t.index;
  o["label"] = t.label;
  o["language"] = core::json::or_null(t.language);
  o["default"] = t.is_default;
  return o;
}

// A missing language is written as null, while a missing codec is an empty string.
core::json::Value to_json(const SubtitleTrack& t) {
  core::json::Value o = core::json::Value::object();
  o["index"] = t.index;
  o["label"] = t.label;
  o["language"] = core::json::or_null(t.language);
  o["codec"] = t.codec;
  o["forced"] = t.forced;
  o["default"] = t.is_default;
  o["text"] = t.text;
  return o;
}

}  // namespace keel::server::plex::map
