#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/enum_text.hpp"

namespace keel::core::library {

class LibrarySnapshot;

/// What the window showed of a title when the user confirmed a change to it or its deletion:
/// the library revision of the rows it drew and the title's parts in part order.
struct TitleSeen {
  std::uint64_t revision = 0;
  std::vector<dto::PartId> part_ids;
  friend bool operator==(const TitleSeen&, const TitleSeen&) = default;
};

/// Why a confirmed change is refused.
enum class TitleChange {
  /// The library no longer has the title.
  Gone,
  /// The title is made of other files than the ones shown (a regroup, a file come or gone).
  Regrouped,
};

}  // namespace keel::core::library

template <>
struct keel::core::EnumTexts<keel::core::library::TitleChange> {
  static constexpr EnumTable<keel::core::library::TitleChange, 2> table{
      "TitleChange",
      {"the title is no longer in the library", "the title's files changed since it was shown"},
      {"Gone", "Regrouped"}};
};

namespace keel::core::library {

/// The fixed phrase of a refusal.
inline std::string_view text(TitleChange change) noexcept { return to_text(change); }

/// None while `item` of `snapshot` is still what `seen` describes: the same revision, or
/// (the library moved on for other reasons, a job result, a thumbnail) the same parts in the
/// same order. A refusal otherwise.
std::optional<TitleChange> title_change(const LibrarySnapshot& snapshot, const dto::ItemId& item,
                                        const TitleSeen& seen);

}  // namespace keel::core::library
