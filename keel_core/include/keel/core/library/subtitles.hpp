#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel::core::library {

/// A subtitle file beside a video that carries the video's name.
struct Sidecar {
  std::filesystem::path path;
  /// "srt" or "vtt".
  std::string format;
  /// The tag from the file name as written there ("en", "pt-BR").
  std::optional<std::string> language;

  friend bool operator==(const Sidecar&, const Sidecar&) = default;
};

/// The regular files of one folder, by name, as a listing found them; unreadable entries and
/// anything that is not a regular file (links included) are left out. Empty when the folder
/// cannot be read. Reads the folder directly.
std::vector<std::string> regular_file_names(const std::filesystem::path& folder);

/// The sidecars of the video named `video_name` among `names` (a folder's regular files; any
/// order), sorted by file name. Pure.
std::vector<Sidecar> sidecars_among(const std::filesystem::path& folder,
                                    std::string_view video_name,
                                    const std::vector<std::string>& names);

/// The sidecar subtitles beside `video`: lists its folder once. Never fails.
std::vector<Sidecar> sidecars_of(const std::filesystem::path& video);

}  // namespace keel::core::library
