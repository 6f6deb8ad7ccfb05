/*
 * Finds the subtitle tracks of a title's single video file by running ffprobe, and remembers them.
 * The coroutine resolves the part to a file source, asks the cache, and on a miss runs ffprobe
 * away from the coroutine, parses its JSON and stores the list under path, size and mtime. A run
 * is stored only when ffprobe exits with success and its output was not cut, so a failed one is
 * tried again on the next request. Callers get an empty list for a failure and never a null
 * pointer.
 */
#include "keel/server/jellyfin/folders/subtitle_tracks.hpp"

#include <chrono>

#include "api/blocking.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/process/capture.hpp"

namespace keel::server::jellyfin::folders {

namespace {

namespace json = core::json;
namespace process = jobs::process;

constexpr auto kTimeLimit = std::chrono::seconds(15);
// ffprobe's JSON of a file's subtitle streams is a few KiB; far more is no listing.
constexpr std::size_t kStdoutCap = 4u << 20;

// The pointer aims into `v` and lives as long as it does. Null covers both a non-object and a
// missing key, so lookups can be chained without checks in between.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The upper-case key is tried only when the lower-case one is absent. A lower-case key holding
// something other than text gives no value, even if the other exists.
std::optional<std::string> tag(const json::Value& stream, const char* lower, const char* upper) {
  const auto* tags = member(stream, "tags");
  if (tags == nullptr) return std::nullopt;
  const auto* v = member(*tags, lower);
  if (v == nullptr) v = member(*tags, upper);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only the integer 1 counts as set; a missing key, a boolean or the text "1" reads as false.
bool flag(const json::Value& stream, const char* key) {
  const auto* d = member(stream, "disposition");
  if (d == nullptr) return false;
  const auto* v = member(*d, key);
  return v != nullptr && v->is_number_integer() && v->get<std::int64_t>() == 1;
}

std::shared_ptr<const std::vector<SubtitleTrack>> empty_list() {
  static const auto kEmpty = std::make_shared<const std::vector<SubtitleTrack>>();
  return kEmpty;
}

}  // namespace

// Gives one entry per element of `streams`, in ffprobe's order. An element that is no object still
// gets a default entry, so a track's index stays its position among the subtitle streams.
std::vector<SubtitleTrack> parse_subtitles(std::string_view bytes) {
  std::vector<SubtitleTrack> out;
  // JSON text has to be UTF-8, and tags written into a file may not be; without the repair one bad
  // title could cost the whole list.
  const auto doc = json::parse(core::text::to_valid_utf8(bytes));
  if (!doc || !doc->is_object()) return out;
  const auto* streams = member(*doc, "streams");
  if (streams == nullptr || !streams->is_array()) return out;
  for (const auto& s : *streams) {
    SubtitleTrack t;
    if (s.is_object()) {
      if (const auto* c = member(s, "codec_name"); c != nullptr && c->is_string()) {
        t.codec = c->get<std::string>();
        if (t.codec == "subrip") t.codec = "srt";
        if (t.codec == "dvd_subtitle") t.codec = "vobsub";
        if (t.codec == "hdmv_pgs_subtitle") t.codec = "pgs";
      }
      t.language = tag(s, "language", "LANGUAGE");
      // "und" is the language code for undetermined, so it is kept as no language at all.
      if (t.language == "und") t.language.reset();
      t.title = tag(s, "title", "TITLE");
      t.is_default = flag(s, "default");
      t.forced = flag(s, "forced");
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> ffprobe_args(const std::filesystem::path& file) {
  // The "file:" prefix keeps a name with a colon from being read as a protocol and one starting
  // with a dash from being read as an option.
  return {"-v", "error",         "-hide_banner",         "-print_format", "json", "-select_streams",
          "s",  "-show_streams", "file:" + file.string()};
}

SubtitleList SubtitleTracks::find(const std::string& path, std::uint64_t size,
                                  std::int64_t mtime_ms) const {
  // Null means not probed yet, while a stored empty list means probed without tracks. A changed
  // size or mtime makes another key, so the old list is no longer found for the file.
  std::lock_guard lock(mu_);
  const auto it = tracks_.find(Key{path, size, mtime_ms});
  return it == tracks_.end() ? nullptr : it->second;
}

void SubtitleTracks::store(const std::string& path, std::uint64_t size, std::int64_t mtime_ms,
                           SubtitleList tracks) {
  std::lock_guard lock(mu_);
  // Nothing stops two requests from probing the same file at once; the later one replaces the
  // entry, and readers of the earlier list still hold it through their shared pointer.
  tracks_.insert_or_assign(Key{path, size, mtime_ms}, std::move(tracks));
}

boost::asio::awaitable<SubtitleList> subtitle_tracks(
    std::shared_ptr<const core::library::LibrarySnapshot> snapshot, SubtitleTracks& cache,
    const core::dto::ItemRecord& title, std::filesystem::path ffprobe) {
  // The snapshot is held by value, which keeps `entry` alive below. `cache` is a reference used
  // again after the await, so it must outlive the coroutine.
  if (!snapshot || title.parts.size() != 1) co_return empty_list();
  const auto* entry = snapshot->part_entry(title.parts.front().id);
  if (entry == nullptr || !entry->media ||
      entry->media->kind != core::library::MediaSource::Kind::File) {
    co_return empty_list();
  }
  const auto source = *entry->media;
  if (auto hit = cache.find(source.path, source.size, source.mtime_ms)) co_return hit;

  process::Command cmd;
  cmd.program = ffprobe.string();
  cmd.args = ffprobe_args(source.path);
  // The command is moved into the closure, so the blocking run owns all it needs.
  auto run = [cmd = std::move(cmd)] {
    process::RunOptions options;
    options.time_limit = kTimeLimit;
    return process::capture(cmd, options, process::CaptureLimits{kStdoutCap, 64u << 10});
  };
  auto running = api::detail::run_blocking(std::move(run));
  auto ran = co_await std::move(running);
  // Two layers can fail: the outer result is the blocking run itself, the inner one is the ffprobe
  // process.
  if (!ran) {
    KEEL_WARN("ffprobe did not start for subtitle tracks error={}", "the run failed");
    co_return empty_list();
  }
  if (!*ran) {
    const auto& e = ran->error();
    if (e.code == process::ProcessErrc::TimedOut) {
      KEEL_WARN("ffprobe took too long over a file's subtitle tracks");
    } else {
      KEEL_WARN("ffprobe did not start for subtitle tracks error={}", e.text());
    }
    co_return empty_list();
  }
  // Cut output is refused even after a clean exit, because half a JSON document would parse to no
  // tracks and that would be stored as the answer.
  if (!(*ran)->status.success() || (*ran)->stdout_truncated) {
    KEEL_WARN("ffprobe could not read a file's subtitle tracks status={}", (*ran)->status.text());
    co_return empty_list();
  }
  auto tracks =
      std::make_shared<const std::vector<SubtitleTrack>>(parse_subtitles((*ran)->stdout_bytes));
  cache.store(source.path, source.size, source.mtime_ms, tracks);
  co_return tracks;
}

}  // namespace keel::server::jellyfin::folders
