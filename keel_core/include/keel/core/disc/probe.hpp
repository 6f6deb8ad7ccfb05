#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/dto/content_rect.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/probe/probe_result.hpp"

namespace keel::core::disc {

/// The catalogue's probe record of a disc folder or disc image, made from its main playlist
/// without ffprobe. `format_name` is "bluray-encrypted", "bluray-no-film" or "bluray". nullopt
/// when the path is no disc; errors of the image's volume and of the disc's navigation pass
/// through. Blocks.
tl::expected<std::optional<probe::ProbeResult>, IoError> probe(const FileSystemView& view,
                                                               const std::filesystem::path& path);

/// The largest JPEG cover in "BDMV/META/DL"; nullopt on any problem. Blocks.
std::optional<std::vector<std::uint8_t>> art(const FileSystemView& view,
                                             const std::filesystem::path& path);

/// The picture inside black bars of consecutive gray frames (width x height bytes each, rows
/// top to bottom); nullopt when there are no bars on opposite sides of about the same size, or
/// the input is unusable.
std::optional<dto::ContentRect> picture_rect(std::span<const std::uint8_t> frames,
                                             std::uint32_t width, std::uint32_t height);

/// One flag per presentation-graphics subtitle PID of the main playlist (ascending PID order):
/// whether all of its windows seen in 16 sampled chunks of the film lie inside `rect` of a
/// width x height picture. Empty when the path is no disc, has no film or no such subtitles.
/// Blocks; reads at most 16 x 32 MiB.
tl::expected<std::vector<bool>, IoError> subtitles_over_picture(const FileSystemView& view,
                                                                const std::filesystem::path& path,
                                                                const dto::ContentRect& rect,
                                                                std::uint32_t width,
                                                                std::uint32_t height);

}  // namespace keel::core::disc
