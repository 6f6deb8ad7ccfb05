#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"

namespace sheenvale {

/// Where the tools are looked for; `from_environment` reads VORELAN_FFMPEG, PATH and the
/// program's own folder.
struct ToolSearch {
  /// VORELAN_FFMPEG: the ffmpeg executable itself; empty counts as unset.
  std::string ffmpeg_env;
  /// The folder of the running program (empty: unknown).
  std::string program_dir;
  /// PATH as given.
  std::string path;

  static ToolSearch from_environment();
};

/// The folders searched for a tool, in order, repeats kept out.
std::vector<std::string> tool_folders(const ToolSearch& search);

/// The full path of an executable regular file `name` ("ffmpeg", "ffprobe") in the first
/// folder that has one, or nothing. Searches again at every call.
std::optional<std::string> ffmpeg_tool(std::string_view name, const ToolSearch& search);
std::optional<std::string> ffmpeg_tool(std::string_view name);

/// Whether the hardware decoder is used for a video codec: this build decodes on the CPU,
/// so never.
bool hardware_decodes(std::string_view codec);

inline constexpr std::string_view kNoFfmpeg = "This Mac has no ffmpeg, which a TV stream needs.";
inline constexpr std::string_view kNoFfprobe = "This Mac has no ffprobe, which a TV stream needs.";

/// One part of a title as the ffmpeg readers open it.
struct TvPart {
  /// An absolute path on this computer, when the part is a local file.
  std::optional<std::string> local_path;
  /// The part's address on Vorelan Server (loopback), used when there is no local path.
  std::string url;
  /// Start of the part on the title's time line, seconds.
  double offset = 0;
  bool operator==(const TvPart&) const = default;
};

/// The input options for a tool: a protocol whitelist, "-i" and the input. A local file is
/// given as "file:" + its absolute path (so a name never reads as an option or a protocol),
/// an address only when it is plain HTTP on a loopback host.
tl::expected<std::vector<std::string>, EnhanceError> input_arguments(const TvPart& part);
/// The same for a bare input text: an absolute path or a loopback "http://" address.
tl::expected<std::vector<std::string>, EnhanceError> input_arguments(std::string_view input);

/// The part that holds title time `t`: the last whose offset is at or before `t` (the first
/// for earlier times). `parts` must not be empty.
std::size_t part_for_time(const std::vector<TvPart>& parts, double t);

}  // namespace sheenvale
