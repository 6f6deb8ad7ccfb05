#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/mp4/patch_plan.hpp"

namespace keel::core::mp4 {

namespace serve {

/// Checks and replaces, in `buf` (the file's bytes from `offset` on), every byte of every
/// patch window that falls inside it. A window is the guard and the old type (8 bytes from
/// the patch offset - 4) when the patch has a guard, else the old type alone. Fails with the
/// file offset of the first byte that differs from what the plan expects; the buffer is then
/// a mixture and must not be used. Works in place and allocates nothing.
tl::expected<void, PatchMismatch> overlay(const PatchPlan& plan, std::uint64_t offset,
                                          std::span<std::uint8_t> buf) noexcept;

/// The entity tag of a patched view: the strong tag `base` with "-" + `patch_id` appended to
/// its inner part. None for a weak or malformed tag, a patch id outside [A-Za-z0-9][A-Za-z0-9._-]
/// of at most 32 bytes, or a tag that already ends with this patch id.
std::optional<std::string> patched_etag(std::string_view base, std::string_view patch_id);

}  // namespace serve

/// The content type of a media file by its extension (lower case, no dot): "video/mp2t",
/// "video/webm", "video/quicktime", "video/x-matroska", "video/x-msvideo",
/// "application/octet-stream" for disc folders and images, otherwise "video/mp4".
std::string_view mime_for_extension(std::string_view extension) noexcept;

}  // namespace keel::core::mp4
