/*
 * Runs ffmpeg to turn subtitles into ASS or WebVTT text, either one track at a time or all of a
 * title's embedded text tracks in one pass. convert_subtitle returns a single track from ffmpeg's
 * standard output, while extract_embedded has ffmpeg write temporary files and puts the usable
 * ones in the hub's subtitle cache. Both take codec names from the same format helpers and accept
 * output only if it opens with the format's header. The other functions pick the ffmpeg and
 * ffprobe programs and decide whether ffmpeg reads a local file or streams through this server's
 * own port.
 */
#include "keel/server/api/plex/subtitle_convert.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "api/blocking.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/error/error.hpp"
#include "keel/jobs/process/capture.hpp"
#include "keel/server/api/plex/local_files.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/map/tracks.hpp"

namespace keel::server::api::plex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = jobs::process;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr SubtitleFormat kPassFormats[] = {SubtitleFormat::Ass, SubtitleFormat::WebVtt};

// Replaces the error's status with 503 and asks the client to try again after one second. The
// NotReady error for unreadable subtitles is built without this helper, so it carries no
// Retry-After.
ApiError retry_soon(std::string message) {
  ApiError e(ErrorCode::NotReady, std::move(message));
  e.status = 503;
  e.header = {"Retry-After", "1"};
  return e;
}

// A private folder of our own for one pass: mkdtemp gives mode 0700 and a fresh name, so
// nothing another user made in the shared temp folder is ever written into or followed.
std::optional<fs::path> make_pass_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  std::string name =
      (base / ("vorelan-subtitles-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp fills in the six X characters in place, so name must be a writable string ending in
  // them and holds the real path afterwards. The caller has to delete the folder.
  if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
  return fs::path(name);
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// An empty file gives an empty string rather than nullopt; the header check in extract_embedded
// then turns it away.
std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// ffmpeg's complaint as the log shows it: the same failure reads the same on every run.
std::string tool_output(std::string_view stderr_bytes) {
  return jobs::error::without_log_addresses(core::text::to_valid_utf8(stderr_bytes));
}

// Index 3 gives 3.ass or 3.vtt. The ffmpeg command and the read after it both build the name here,
// so the two cannot drift apart.
fs::path track_file(const fs::path& folder, std::uint32_t index, SubtitleFormat format) {
  return folder / (std::to_string(index) + "." + std::string(format_extension(format)));
}

}  // namespace

// This text is part of the cache key as well as the log lines, so two formats must not share one.
std::string_view format_text(SubtitleFormat format) noexcept {
  return format == SubtitleFormat::WebVtt ? "WebVtt" : "Ass";
}

// The name is passed both as the encoder (-c:s) and as the output format (-f), which works because
// ffmpeg knows each of these names as both.
std::string_view format_codec(SubtitleFormat format) noexcept {
  return format == SubtitleFormat::WebVtt ? "webvtt" : "ass";
}

std::string_view format_extension(SubtitleFormat format) noexcept {
  return format == SubtitleFormat::WebVtt ? "vtt" : "ass";
}

std::string_view format_header(SubtitleFormat format) noexcept {
  return format == SubtitleFormat::WebVtt ? "WEBVTT" : "[Script Info]";
}

// Skips any number of leading byte order marks, then compares only the start of the text; the rest
// is not parsed.
bool has_format_header(std::string_view text, SubtitleFormat format) noexcept {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text.starts_with(format_header(format));
}

// Id "i_7" in Ass gives "i_7:Ass". The track index is not in the key, since the cache takes it as
// a separate argument.
std::string subtitle_cache_key(std::string_view id, SubtitleFormat format) {
  return std::string(id) + ":" + std::string(format_text(format));
}

// Limits the protocols ffmpeg may open to those the input itself needs, so a local file that
// refers to a network address cannot make ffmpeg fetch it. Input without a "file:" or "pipe:"
// prefix is treated as HTTP. The option must stand before -i, because ffmpeg applies options to
// the next file named.
std::vector<std::string> input_args(std::string_view input) {
  std::string whitelist = "http,tcp";
  if (input.starts_with("file:")) whitelist = "file";
  if (input.starts_with("pipe:")) whitelist = "pipe";
  return {"-protocol_whitelist", whitelist, "-i", std::string(input)};
}

// The first source that is set wins: settings, then environment, then a copy beside the
// executable, then the bare name. Only the copy beside the executable is tested for existence; a
// wrong configured path is returned as it is and shows up when the process is started. An empty
// environment value counts as unset.
fs::path choose_ffmpeg(const std::optional<fs::path>& configured,
                       const std::optional<std::string>& env_ffmpeg,
                       const std::optional<fs::path>& exe_dir,
                       const std::function<bool(const fs::path&)>& is_file) {
  if (configured) return *configured;
  if (env_ffmpeg && !env_ffmpeg->empty()) return fs::path(*env_ffmpeg);
  if (exe_dir) {
    fs::path beside = *exe_dir / "ffmpeg" / "ffmpeg";
    if (is_file(beside)) return beside;
  }
  return "ffmpeg";
}

fs::path ffmpeg_path(const ApiState& state) {
  std::optional<fs::path> configured;
  if (state.settings) {
    if (auto s = state.settings->get(); s && s->tools.ffmpeg_path)
      configured = *s->tools.ffmpeg_path;
  }
  std::optional<std::string> env;
  if (const char* v = std::getenv("VORELAN_FFMPEG")) env = v;
  std::optional<fs::path> exe_dir;
  std::error_code ec;
  // On Linux this link points at the running binary. If it cannot be read, exe_dir stays empty and
  // the copy beside the executable is not considered.
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) exe_dir = exe.parent_path();
  return choose_ffmpeg(configured, env, exe_dir, [](const fs::path& p) {
    std::error_code e;
    return fs::is_regular_file(p, e);
  });
}

fs::path ffprobe_path(const ApiState& state) {
  if (state.settings) {
    if (const auto s = state.settings->get(); s && s->tools.ffprobe_path) {
      return *s->tools.ffprobe_path;
    }
  }
  const fs::path ffmpeg = ffmpeg_path(state);
  // An ffmpeg at /opt/tools/ffmpeg gives /opt/tools/ffprobe, without a check that the file exists.
  // A bare or relative ffmpeg gives no folder to rely on, so the bare name is used.
  if (ffmpeg.is_absolute() && ffmpeg.has_parent_path()) return ffmpeg.parent_path() / "ffprobe";
  return "ffprobe";
}

// The port really being listened on comes before the configured one, as the two can differ. Zero
// counts as unknown in both places, and the constant is the last resort.
std::uint16_t own_port(const ApiState& state) {
  std::optional<std::uint16_t> listening;
  if (state.status) {
    const auto status = state.status->get();
    if (status.address) listening = status.address->port();
  }
  if (listening && *listening != 0) return *listening;
  if (state.settings) {
    if (auto s = state.settings->get(); s && s->network.port != 0) return s->network.port;
  }
  return 47800;
}

std::string ffmpeg_input(const ApiState& state, const server::plex::Metadata& title,
                         std::string_view media_path) {
  if (!title.media.empty() && !title.media.front().parts.empty()) {
    // The hold stays in a named local so that its files remain available while local_file looks at
    // them.
    const LocalFilesHold hold = local_files_of(state, title);
    if (auto path = server::plex::map::local_file(title.media.front().parts.front(), hold.files)) {
      return "file:" + *path;
    }
  }
  // media_path is appended straight after the port, so it has to begin with a slash.
  return "http://127.0.0.1:" + std::to_string(own_port(state)) + std::string(media_path);
}

// The arguments are taken by value because the coroutine still uses them after it has been
// suspended. The input list must hold everything ffmpeg needs up to the output, including any
// -map, since only the codec, the format and standard output are added after it.
asio::awaitable<tl::expected<std::shared_ptr<const std::string>, ApiError>> convert_subtitle(
    fs::path ffmpeg, std::vector<std::string> input, std::optional<std::string> input_bytes,
    SubtitleFormat format, std::chrono::nanoseconds time_limit) {
  process::Command cmd;
  cmd.program = ffmpeg.string();
  cmd.args = {"-hide_banner", "-loglevel", "error"};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(input.begin()),
                  std::make_move_iterator(input.end()));
  const std::string codec(format_codec(format));
  for (const char* a : {"-c:s", codec.c_str(), "-f", codec.c_str(), "pipe:1"}) {
    cmd.args.emplace_back(a);
  }
  // The runner writes standard input alongside draining the outputs, so a large input never
  // stalls against a full output pipe; a write that fails only shortens ffmpeg's input.
  cmd.stdin_bytes = std::move(input_bytes);
  process::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(time_limit);

  // Named before the wait: GCC 12 can destroy a temporary in a co_await expression twice.
  auto task = [cmd = std::move(cmd), options]() { return process::capture(cmd, options); };
  auto ran = co_await detail::run_blocking(std::move(task));
  // There are two layers of failure: the outer result says whether the blocking job ran, the inner
  // one whether the process could be started and finished in time.
  if (!ran) co_return tl::unexpected(ApiError(ErrorCode::Internal, "ffmpeg failed"));
  if (!*ran) {
    const auto& err = ran->error();
    if (err.code == process::ProcessErrc::SpawnFailed ||
        err.code == process::ProcessErrc::BadCommand) {
      KEEL_WARN("ffmpeg did not start for subtitles error={} ffmpeg={}", err.text(),
                   ffmpeg.string());
      co_return tl::unexpected(retry_soon("the PC could not start ffmpeg for the subtitles"));
    }
    if (err.code == process::ProcessErrc::TimedOut) {
      co_return tl::unexpected(retry_soon("the subtitles took too long to read"));
    }
    co_return tl::unexpected(ApiError(ErrorCode::Internal, "ffmpeg failed"));
  }
  std::string text = core::text::to_valid_utf8((*ran)->stdout_bytes);
  // A successful exit is not enough: ffmpeg can succeed and write nothing, and empty text has no
  // header, so it is not returned as subtitles.
  if ((*ran)->status.success() && has_format_header(text, format)) {
    co_return std::make_shared<const std::string>(std::move(text));
  }
  KEEL_WARN("subtitle conversion failed stderr={} format={}", tool_output((*ran)->stderr_bytes),
               format_text(format));
  co_return tl::unexpected(ApiError(ErrorCode::NotReady, "these subtitles could not be read"));
}

// Returns true when ffmpeg succeeded, even if the wanted track was not stored, so the caller must
// look in the cache afterwards. The title is held by reference and has to outlive the wait.
asio::awaitable<bool> extract_embedded(const ApiState& state, fs::path ffmpeg, std::string id,
                                       const server::plex::Metadata& title, std::string input,
                                       std::chrono::nanoseconds time_limit) {
  const auto tracks = server::plex::map::embedded_text_tracks(title);
  if (tracks.empty() || !state.plex) co_return false;
  const auto hub = state.plex;

  struct Outcome {
    bool ok = false;
    std::size_t stored = 0;
    double secs = 0;
  };
  // Runs on a blocking thread and refers to this coroutine's locals, so the coroutine frame must
  // stay alive until the job has ended.
  auto pass = [&]() -> Outcome {
    const auto folder = make_pass_folder();
    if (!folder) return {};
    process::Command cmd;
    cmd.program = ffmpeg.string();
    cmd.args = {"-hide_banner", "-loglevel", "error", "-y"};
    for (auto& a : input_args(input)) cmd.args.push_back(std::move(a));
    // Each track adds two outputs to the one command, so three tracks make six files from a single
    // read of the input. The index names the file and the cache entry, while the ordinal is
    // ffmpeg's zero-based place among the subtitle streams, as in 0:s:1.
    for (const auto& [index, ordinal] : tracks) {
      for (const SubtitleFormat format : kPassFormats) {
        const std::string codec(format_codec(format));
        for (std::string a :
             {std::string("-map"), "0:s:" + std::to_string(ordinal), std::string("-c:s"), codec,
              std::string("-f"), codec, track_file(*folder, index, format).string()}) {
          cmd.args.push_back(std::move(a));
        }
      }
    }
    process::RunOptions options;
    options.time_limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(time_limit);
    const auto started = std::chrono::steady_clock::now();
    auto ran = process::capture(cmd, options, {std::size_t{0}, std::size_t{64 * 1024}});
    if (!ran) {
      if (ran.error().code == process::ProcessErrc::SpawnFailed ||
          ran.error().code == process::ProcessErrc::BadCommand) {
        KEEL_WARN("ffmpeg did not start for subtitles error={}", ran.error().text());
      }
      remove_folder(*folder);
      return {};
    }
    if (!ran->status.success()) {
      KEEL_WARN("subtitle pass failed stderr={}", tool_output(ran->stderr_bytes));
      remove_folder(*folder);
      return {};
    }
    Outcome out{true, 0, 0};
    for (const SubtitleFormat format : kPassFormats) {
      const std::string key = subtitle_cache_key(id, format);
      for (const auto& [index, ordinal] : tracks) {
        auto text = read_text_file(track_file(*folder, index, format));
        // A missing, badly encoded or headerless file costs only its own track and format. The
        // caller can still convert that track alone, and convert_subtitle repairs invalid UTF-8
        // instead of rejecting it.
        if (!text || !core::text::is_valid_utf8(*text) || !has_format_header(*text, format)) {
          continue;
        }
        hub->facts().cache_subtitle(key, index,
                                    std::make_shared<const std::string>(std::move(*text)));
        ++out.stored;
      }
    }
    out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    remove_folder(*folder);
    return out;
  };
  auto outcome = co_await detail::run_blocking(std::move(pass));
  if (!outcome || !outcome->ok) co_return false;
  KEEL_INFO("subtitles extracted in one pass title={} tracks={} secs={:.3f}", id, tracks.size(),
               outcome->secs);
  co_return true;
}

}  // namespace keel::server::api::plex
