#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/settings/settings.hpp"

namespace keel::jobs::tools {

/// The two FFmpeg programs the job system drives.
enum class Tool : std::uint8_t { Ffmpeg, Ffprobe };

/// "ffmpeg" or "ffprobe": the tool's file name and its name in logs.
std::string_view tool_name(Tool tool) noexcept;

/// Where a working tool came from.
enum class ToolSource : std::uint8_t {
  /// The path configured in the tools settings.
  Configured,
  /// The folder "ffmpeg" beside the program's executable.
  AppFolder,
  /// Anywhere else.
  System,
};

/// A snapshot of what the lookup reads from the process environment. Values are raw bytes.
struct LocatorEnv {
  /// PATH split at every ":", empty entries kept (the lookup skips them); empty when unset.
  std::vector<std::filesystem::path> path_dirs;
  /// "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin" when the program runs from an
  /// application bundle; else empty.
  std::vector<std::filesystem::path> fixed_dirs;
  /// The folder of the running executable, when known.
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::string> program_files;
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::string> user_profile;

  /// Reads PATH, the executable's path, ProgramFiles, LOCALAPPDATA, USERPROFILE and
  /// VORELAN_FORCE_PACKAGED. Never fails: what cannot be read is absent or empty.
  static LocatorEnv from_process();
  /// The fields above from given values (`exe` is the executable's path).
  static LocatorEnv from_values(const std::optional<std::string>& path,
                                const std::optional<std::filesystem::path>& exe,
                                const std::optional<std::string>& program_files,
                                const std::optional<std::string>& local_app_data,
                                const std::optional<std::string>& user_profile,
                                const std::optional<std::string>& force_packaged);
};

/// Whether an executable in `exe_dir` runs from an application bundle: the folder is named
/// "MacOS" inside one named "Contents" (ASCII case ignored).
bool in_app_bundle(const std::filesystem::path& exe_dir);

/// With `packaged`: USERPROFILE joined with "AppData" and "Local" (absent without a user
/// profile); without: LOCALAPPDATA unchanged.
std::optional<std::filesystem::path> local_app_data_for(
    const std::optional<std::string>& local_app_data,
    const std::optional<std::string>& user_profile, bool packaged);

/// Two paths are equal when their components are: repeated separators, a trailing separator
/// and "." components make no difference; anything else counts (case too).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// The result of one lookup.
struct LocatedTool {
  /// The candidate that works; absent when none did.
  std::optional<std::filesystem::path> path;
  /// The first line of its "-version" output, without the line ending.
  std::string version;
  /// Meaningful only with `path`.
  ToolSource source = ToolSource::System;
  /// Every candidate examined, in order, the working one included.
  std::vector<std::filesystem::path> tried;
};

struct LocatedTools {
  LocatedTool ffmpeg;
  LocatedTool ffprobe;
};

/// What a lookup needs: the environment snapshot and the configured paths. A plain value that
/// keeps nothing between lookups.
struct ToolLocator {
  LocatorEnv env;
  std::optional<std::filesystem::path> ffmpeg_path;
  std::optional<std::filesystem::path> ffprobe_path;
  /// How long a candidate may take to answer "-version" before it is killed.
  std::chrono::nanoseconds version_time_limit = std::chrono::seconds(10);

  /// The configured paths and a fresh snapshot of the environment.
  static ToolLocator from_settings(const core::ToolSettings& settings);

  /// The configured path, the folder "ffmpeg" beside the executable, the executable's folder,
  /// the PATH folders, the bundle's fixed folders and (with ProgramFiles) the Windows places,
  /// each once, the first place winning. PATH entries that are empty or relative are skipped:
  /// they would name the working folder.
  std::vector<std::filesystem::path> candidates(Tool tool) const;
  /// Tests the candidates in order: the first regular file that runs "-version" with exit
  /// status 0 and UTF-8 output wins. Blocking (file checks and child processes).
  LocatedTool locate(Tool tool) const;
  ToolSource source_of(Tool tool, const std::filesystem::path& path) const;
};

/// Both lookups at once, each on `blocking` (the blocking pool); ffmpeg's first.
boost::asio::awaitable<LocatedTools> locate_tools(ToolLocator locator,
                                                  boost::asio::any_io_executor blocking);

}  // namespace keel::jobs::tools
