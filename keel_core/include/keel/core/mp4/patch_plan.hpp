#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/io_error.hpp"
#include "keel/core/pooled_text.hpp"
#include "keel/core/rare_list.hpp"

namespace keel::core::mp4 {

/// The verdict of the MP4 inspection for one file.
enum class PlanKind : std::uint8_t {
  None,         ///< "none": served as stored
  Patched,      ///< "patched": served with the patches overlaid
  NeedsRemux,   ///< "needs_remux"
  Unsupported,  ///< "unsupported"
};

/// Why a verdict was reached.
enum class PlanReason : std::uint8_t {
  NoPatchNeeded,
  NoVideoTrack,
  TagRewrite,
  MissingParameterSets,
  DvheUnsupported,
  EmptyFile,
  TruncatedHeader,
  InvalidBoxSize,
  BoxPastEof,
  MoovNotFound,
  TooManyTopLevelBoxes,
  MoovTooLarge,
  MoovPastEof,
  MoovMalformed,
  TooManyBoxes,
  InvalidCodecConfig,
  NotAnMp4,
  MoofBeforeMoov,
  ConfigTooLarge,
  EncryptedVideo,
};

/// What one video sample-description entry needs.
enum class EntryAction : std::uint8_t {
  Patch,       ///< "patch": its type is rewritten by a patch
  Keep,        ///< "keep"
  NeedsRemux,  ///< "needs_remux"
};

/// Wire texts ("needs_remux", "tag_rewrite", "keep", ...).
std::string_view to_text(PlanKind kind) noexcept;
std::string_view to_text(PlanReason reason) noexcept;
std::string_view to_text(EntryAction action) noexcept;
/// The value whose wire text is exactly `text`, or none.
std::optional<PlanKind> plan_kind_from_text(std::string_view text) noexcept;
std::optional<PlanReason> plan_reason_from_text(std::string_view text) noexcept;
std::optional<EntryAction> entry_action_from_text(std::string_view text) noexcept;

/// Four raw bytes: a box type or a size field.
using FourCC = std::array<std::uint8_t, 4>;

/// The four bytes of a text of exactly four characters ("hev1"); for literals and tests.
constexpr FourCC fourcc(std::string_view four) noexcept {
  return {static_cast<std::uint8_t>(four[0]), static_cast<std::uint8_t>(four[1]),
          static_cast<std::uint8_t>(four[2]), static_cast<std::uint8_t>(four[3])};
}

/// The bytes as text, each byte outside printable ASCII (0x20 to 0x7E) as "?".
std::string fourcc_text(const FourCC& bytes);

/// One replacement of four bytes while a file is served.
struct Patch {
  /// File offset of the first replaced byte (a sample entry's type field).
  std::uint64_t offset = 0;
  /// The bytes the file must hold at `offset`.
  FourCC old{};
  /// The bytes served in their place (`new` in the JSON form).
  FourCC new_{};
  /// The four bytes the file must hold right before `offset` (the entry's size field).
  std::optional<FourCC> guard;

  friend bool operator==(const Patch&, const Patch&) = default;
};

/// One video sample-description entry that the box walk examined.
struct EntryInfo {
  /// The trak's number among all traks of moov, from 1 in file order.
  std::uint32_t track = 0;
  /// The entry's index inside its stsd, from 0.
  std::uint32_t entry = 0;
  /// File offset of the entry's type field.
  std::uint64_t offset = 0;
  /// The entry's type bytes as text (`fourcc_text`). Pooled: a library holds a few kinds, and
  /// an entry per file.
  PooledText fourcc;
  EntryAction action = EntryAction::Keep;

  friend bool operator==(const EntryInfo&, const EntryInfo&) = default;
};

/// The MP4 serving plan of one file. A plain value; shared read-only between threads.
struct PatchPlan {
  /// Length of the file when it was planned; patches are only overlaid on a file this long.
  std::uint64_t file_size = 0;
  PlanKind kind = PlanKind::None;
  PlanReason reason = PlanReason::NoVideoTrack;
  /// "tag-v1" for every patched plan, absent otherwise.
  OptPooledText patch_id;
  /// Ascending `offset`. Most files need none.
  RareList<Patch> patches;
  /// Walk order: tracks in file order, entries in stsd order.
  std::vector<EntryInfo> entries;

  friend bool operator==(const PatchPlan&, const PatchPlan&) = default;
};

/// The file's bytes or length no longer match its plan. Travels as an `IoError` of kind
/// invalid-data with this value as payload; the receiver drops the file's cached plan.
struct PatchMismatch {
  /// The first byte found different, or the requested read's offset when the length differs.
  std::uint64_t offset = 0;

  /// "file bytes at offset N differ from the patch plan (the file changed)"
  std::string text() const;
  /// This value as an I/O error of kind invalid-data.
  IoError to_io_error() const;

  friend bool operator==(const PatchMismatch&, const PatchMismatch&) = default;
};

}  // namespace keel::core::mp4
