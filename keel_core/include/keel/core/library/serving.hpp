#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/library/tracked_file.hpp"

namespace keel::core::library {

/// How a part is served.
struct ServingDecision {
  enum class Kind : std::uint8_t { Play, PlayPatched, Wait, Unsupported, NeedsDecoder };
  Kind kind = Kind::Wait;
  /// The sentence users see; set for Unsupported and NeedsDecoder.
  std::string reason;
  friend bool operator==(const ServingDecision&, const ServingDecision&) = default;
};

/// Decides from the file's lower-case extension, probe result and patch plan. Pure.
ServingDecision decide_serving(std::string_view extension, const probe::ProbeResult* probe,
                               const mp4::PatchPlan* plan, bool patched_serving);

/// The sentence for a plan of kind needs_remux or unsupported; `codec_tag` fills the
/// parameter-set sentence.
std::string plan_reason_text(mp4::PlanReason reason, std::string_view codec_tag);

/// The first 4 bytes of the SHA-256 of `text` as 8 lowercase hexadecimal digits.
std::string digest8(std::string_view text);

/// "\"t<bytes>-<digest8>\"" of a thumbnail, the digest over its path, the geometry it was made
/// for and its commit, so a picture remade under the same name never keeps an old ETag.
std::string thumb_etag(const CacheAsset& asset,
                       const std::optional<rules::StereoGeometry>& geometry);

/// "\"<size>-<mtime_ms>-<digest8(part id)>\"".
std::string part_etag(std::uint64_t size, std::int64_t mtime_ms, std::string_view part_id);

/// The served form of a ready part: its wire record and its media source.
struct ReadyServing {
  dto::ServingRecord record;
  MediaSource media;
};
/// The ready record of `file` for `Play` (`patched` false) or `PlayPatched`; nothing when a
/// patched view cannot be formed (no plan, or no patched ETag).
std::optional<ReadyServing> ready_serving(const dto::PartId& part, const TrackedFile& file,
                                          bool patched);
/// {pending, the extension's MIME for the MP4 family, else "video/mp4"}.
dto::ServingRecord pending_serving(std::string_view extension);
/// {unsupported, "video/mp4", reason}.
dto::ServingRecord unsupported_serving(std::string reason);
/// The `if_decoder` record offering the direct source to devices that decode AV1.
dto::AudioRecord decoder_option(const MediaSource& media);

/// The sound entry of a part: the converted sound, a note, or nothing. `media` is the part's
/// media source when it has one.
std::variant<std::monostate, SoundSource, std::string> sound_entry(const TrackedFile& file,
                                                                   const MediaSource* media,
                                                                   bool transcode_audio);

/// The first audio stream's codec needs converting for the headset (not of the MP4 family).
bool sound_needs_conversion(const TrackedFile& file);

}  // namespace keel::core::library
