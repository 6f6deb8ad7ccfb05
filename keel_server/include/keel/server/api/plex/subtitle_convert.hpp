#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Turning subtitle tracks of Plex and upstream titles into text with ffmpeg: one pass that
/// extracts every embedded text track of a title into the hub's cache, one run that converts a
/// single track, and the choice of program and input.
namespace keel::server::api::plex {

enum class SubtitleFormat { WebVtt, Ass };

/// "WebVtt" or "Ass": the format's part of a cache key.
std::string_view format_text(SubtitleFormat format) noexcept;
/// ffmpeg's codec and container: "webvtt" or "ass".
std::string_view format_codec(SubtitleFormat format) noexcept;
/// "vtt" or "ass".
std::string_view format_extension(SubtitleFormat format) noexcept;
/// What a good text begins with: "WEBVTT" or "[Script Info]".
std::string_view format_header(SubtitleFormat format) noexcept;

/// Whether `text`, after any number of leading U+FEFF, begins with the format's header.
bool has_format_header(std::string_view text, SubtitleFormat format) noexcept;

/// id + ":" + the format's text (4711:WebVtt).
std::string subtitle_cache_key(std::string_view id, SubtitleFormat format);

/// How long one ffmpeg run for subtitles may take.
inline constexpr std::chrono::seconds kSubtitleTimeLimit{180};

/// The arguments that make ffmpeg read `input` and nothing else: "-protocol_whitelist" with
/// "file" for a "file:" input, "pipe" for "pipe:", "http,tcp" for a loopback http URL, then
/// "-i" and the input.
std::vector<std::string> input_args(std::string_view input);

/// The program to run, first that applies: the configured path (unchecked), `env_ffmpeg` when
/// set and not empty, "ffmpeg/ffmpeg" in `exe_dir` when `is_file` says it exists, else the
/// bare name "ffmpeg" (found on PATH).
std::filesystem::path choose_ffmpeg(
    const std::optional<std::filesystem::path>& configured,
    const std::optional<std::string>& env_ffmpeg,
    const std::optional<std::filesystem::path>& exe_dir,
    const std::function<bool(const std::filesystem::path&)>& is_file);

/// `choose_ffmpeg` with the current settings, VORELAN_FFMPEG and the running program's folder.
std::filesystem::path ffmpeg_path(const ApiState& state);

/// The ffprobe to run: the `ffprobe_path` setting, else "ffprobe" beside an absolute
/// `ffmpeg_path`, else the bare name.
std::filesystem::path ffprobe_path(const ApiState& state);

/// What ffmpeg reads a Plex or upstream title from: "file:" + the canonical path of the first
/// part's file when the title's server runs on this machine and the path policy allows the
/// regular file (`plex::map::local_file`); else this server's own part route on
/// "http://127.0.0.1:" + its port + `media_path`.
std::string ffmpeg_input(const ApiState& state, const server::plex::Metadata& title,
                         std::string_view media_path);

/// The port of this server's own HTTP API: the listening port, else the settings' port, else
/// 47800.
std::uint16_t own_port(const ApiState& state);

/// Converts one track to text: ffmpeg with "-hide_banner -loglevel error", `input`, then
/// "-c:s <codec> -f <codec> pipe:1". `input_bytes` is fed to standard input (else it is the
/// null device). Errors: 503 not_ready with Retry-After 1 when ffmpeg cannot start or runs past
/// `time_limit`, 500 internal "ffmpeg failed" when waiting fails, 409 not_ready "these
/// subtitles could not be read" for a failed run or output without the header.
boost::asio::awaitable<tl::expected<std::shared_ptr<const std::string>, ApiError>> convert_subtitle(
    std::filesystem::path ffmpeg, std::vector<std::string> input,
    std::optional<std::string> input_bytes, SubtitleFormat format,
    std::chrono::nanoseconds time_limit = kSubtitleTimeLimit);

/// One pass over `input` that writes every embedded text track of the title in both formats
/// into a fresh private folder (mode 0700, made with mkdtemp, its name never built from the
/// id) and stores each good text in the hub's cache under `id`. True when the pass ran to a
/// successful end. The folder is removed after every pass.
boost::asio::awaitable<bool> extract_embedded(
    const ApiState& state, std::filesystem::path ffmpeg, std::string id,
    const server::plex::Metadata& title, std::string input,
    std::chrono::nanoseconds time_limit = kSubtitleTimeLimit);

}  // namespace keel::server::api::plex
