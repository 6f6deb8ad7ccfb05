/*
 * Makes MP4 copies of titles by running ffmpeg, with at most one run for a part at a time. A plan
 * is worked out first; start then joins the part's current run or, after pruning the folder and
 * checking for room, registers a new one. Two coroutines share that run: one waits for ffmpeg and
 * settles the files, the other asks it to stop when the output stalls or the server stops. Callers
 * follow the outcome through a status channel, and the map of runs is guarded by a mutex.
 */
#include "keel/server/jellyfin/download_repackage.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/error/error.hpp"
#include "keel/jobs/process/capture.hpp"
#include "keel/jobs/process/command.hpp"
#include "keel/server/api/part_reads.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin::download {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = jobs::process;
using api::ApiError;
using api::ErrorCode;

namespace {

// Space required beyond the size of the source part: 10 GiB, or 10,737,418,240 bytes.
constexpr std::uint64_t kHeadroom = 10ull * 1024 * 1024 * 1024;
// One day. Files older than this go, finished copies included.
constexpr auto kMaxAge = std::chrono::seconds(86'400);
// How many of the newest finished copies prune leaves; files of parts with a current run are not
// counted.
constexpr std::size_t kKeepFinished = 2;

// Sets the status to 503 and tells the client to try again after one second.
ApiError retry_soon(std::string message) {
  ApiError e(ErrorCode::NotReady, std::move(message));
  e.status = 503;
  e.header = {"Retry-After", "1"};
  return e;
}

// The format tag is part of the ending, so copies made under a different tag fail prune's test and
// are removed.
std::string finished_ending() { return "-" + std::string(kFormatTag) + ".mp4"; }

// A file that prune may keep. `modified` serves the age check, while `stamp` holds the full
// nanoseconds for sorting, which the system clock's own unit may not.
struct Listed {
  fs::path path;
  std::chrono::system_clock::time_point modified;
  struct timespec stamp {};
};

// Whether `program` names something that can be started: a path to an executable regular
// file, or a bare name found so on PATH. Checked up front, so that a missing ffmpeg is refused
// while the client still waits for its answer.
bool startable(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    return fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0;
  }
  // Without a PATH a bare name cannot be found, so it counts as not startable.
  const char* path = std::getenv("PATH");
  return path != nullptr && jobs::process::find_on_path(program, path).has_value();
}

// `text` with every `url` written as "the input".
std::string without_url(std::string text, std::string_view url) {
  constexpr std::string_view kInput = "the input";
  // An empty url would match at every position, and the loop would lengthen the text without end.
  // For a real one, the search goes on behind the inserted words, so these are not scanned again.
  if (url.empty()) return text;
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + kInput.size())) {
    text.replace(at, url.size(), kInput);
  }
  return text;
}

// A missing file gives nothing rather than 0, so watch can tell a file that has just appeared from
// none at all.
std::optional<std::uint64_t> size_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// A codec on the list is copied whatever its channel count. Otherwise more than two channels
// become E-AC-3, and two, fewer or an unknown number become AAC: "dts" with 6 gives Eac3, with 2
// gives Aac.
AudioAction audio_action(std::optional<std::string_view> codec,
                         std::optional<std::uint32_t> channels) {
  if (codec) {
    const std::string c = core::ascii::lowered(*codec);
    for (const char* kept : {"aac", "ac3", "mp3", "eac3", "alac", "flac", "opus"}) {
      if (c == kept) return AudioAction::Copy;
    }
  }
  return channels && *channels > 2 ? AudioAction::Eac3 : AudioAction::Aac;
}

// Returns a plan when a new MP4 has to be made. Nothing means no repackage: another container was
// asked for, the first video stream is neither H.264 nor HEVC, or the part already fits as it is.
std::optional<RepackPlan> delivery(const plex::Part& part,
                                   std::optional<std::string_view> container) {
  if (!container || !core::ascii::iequals(*container, "mp4")) return std::nullopt;
  const auto video = std::find_if(part.streams.begin(), part.streams.end(), [](const auto& s) {
    return s.stream_type == plex::Stream::kVideo;
  });
  if (video == part.streams.end() || !video->codec || video->codec->empty()) return std::nullopt;
  const std::string codec = core::ascii::lowered(*video->codec);
  if (codec != "h264" && codec != "hevc") return std::nullopt;

  RepackPlan plan;
  for (const auto& s : part.streams) {
    // Audio streams with a key of their own are left out. The place of a track in the plan is
    // later used as ffmpeg's audio index, so the tracks must be counted alike.
    if (s.stream_type != plex::Stream::kAudio || s.key) continue;
    plan.audio.push_back(audio_action(s.codec, s.channels));
  }
  const std::string ext = plex::map::part_extension(part);
  const bool mp4_family = ext == "mp4" || ext == "m4v" || ext == "mov";
  // all_of is true for an empty list, so an MP4 without audio needs no copy. An MKV whose audio
  // could all be copied still gets one, because its container is not of the MP4 family.
  const bool all_copied = std::all_of(plan.audio.begin(), plan.audio.end(),
                                      [](AudioAction a) { return a == AudioAction::Copy; });
  if (mp4_family && all_copied) return std::nullopt;
  // ffmpeg would otherwise write HEVC in MP4 under the tag hev1, which some players do not accept.
  if (codec == "hevc") plan.video_tag = "hvc1";
  return plan;
}

// Both names start with the part id and a dash, which is how prune recognises the files of a
// current run. The partial name is the finished one plus ".part".
CopyPaths file_names(const fs::path& folder, std::uint64_t part_id) {
  const std::string stem = std::to_string(part_id) + "-" + std::string(kFormatTag) + ".mp4";
  return {folder / stem, folder / (stem + ".part")};
}

// The order counts: ffmpeg applies options to the next file named, so the input's options come
// first and the output path comes last.
std::vector<std::string> ffmpeg_args(std::string_view input, const RepackPlan& plan,
                                     const fs::path& output) {
  std::vector<std::string> args{"-hide_banner", "-v", "error", "-nostdin"};
  // The input is outside data: ffmpeg may open nothing but what its kind allows.
  for (auto& a : api::plex::input_args(input)) args.push_back(std::move(a));
  // The capital V takes the first real video stream and passes over cover art and thumbnails.
  args.insert(args.end(), {"-map", "0:V:0"});
  for (std::size_t i = 0; i < plan.audio.size(); ++i) {
    // The map has no "?" suffix, so a planned track that the input lacks makes ffmpeg fail instead
    // of being dropped silently.
    args.insert(args.end(), {"-map", "0:a:" + std::to_string(i)});
  }
  args.insert(args.end(), {"-c:v", "copy"});
  if (plan.video_tag) args.insert(args.end(), {"-tag:v", *plan.video_tag});
  for (std::size_t i = 0; i < plan.audio.size(); ++i) {
    // Tracks are mapped in plan order, so input and output share an index: a second track planned
    // as Eac3 gives "-c:a:1 eac3 -b:a:1 640k".
    const std::string n = std::to_string(i);
    switch (plan.audio[i]) {
      case AudioAction::Copy:
        args.insert(args.end(), {"-c:a:" + n, "copy"});
        break;
      case AudioAction::Eac3:
        args.insert(args.end(), {"-c:a:" + n, "eac3", "-b:a:" + n, "640k"});
        break;
      case AudioAction::Aac:
        args.insert(args.end(), {"-c:a:" + n, "aac", "-b:a:" + n, "192k"});
        break;
    }
  }
  // Subtitle and data streams are dropped. The MP4 is fragmented, so it is written front to back
  // and FollowBody can send it while it grows. The format is named because ffmpeg could not tell
  // it from the ".part" ending, and "-y" lets it overwrite a file without asking.
  args.insert(args.end(),
              {"-sn", "-dn", "-map_metadata", "0", "-strict", "unofficial", "-movflags",
               "+frag_keyframe+delay_moov+default_base_moof", "-f", "mp4", "-y", output.string()});
  return args;
}

// Clears the copy folder of all but the newest finished copies and the files of current runs.
// Other names are treated as leftovers, so the folder must hold nothing else of value. Failed
// removals are ignored, and a listing error ends the work early.
void prune(const fs::path& folder, const std::set<std::uint64_t>& running,
           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<Listed> keep;
  const std::string ending = finished_ending();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    const std::string name = core::text::to_valid_utf8(path.filename().string());
    // For "42-..." the id is 42; if that part has a run, both its partial and its finished file
    // are left alone.
    const auto dash = name.find('-');
    if (dash != std::string::npos) {
      if (auto id = core::num::parse_u64(std::string_view(name).substr(0, dash));
          id && running.contains(*id)) {
        continue;
      }
    }
    Listed entry{path, now, {}};
    struct stat st {};
    // lstat looks at a link itself and not at its target. If it fails, the entry counts as changed
    // just now: its age is zero and it sorts among the newest.
    if (::lstat(path.c_str(), &st) == 0) {
      entry.stamp = st.st_mtim;
      entry.modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    } else {
      const auto since = now.time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      entry.stamp.tv_sec = secs.count();
      entry.stamp.tv_nsec =
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    }
    // A time in the future counts as age zero, so a clock that was set back does not give a
    // negative age.
    const auto age =
        entry.modified > now ? std::chrono::system_clock::duration::zero() : now - entry.modified;
    std::error_code removed;
    if (age > kMaxAge) {
      fs::remove(path, removed);
    } else if (name.size() >= ending.size() && name.ends_with(ending)) {
      keep.push_back(std::move(entry));
    } else {
      fs::remove(path, removed);
    }
  }
  std::stable_sort(keep.begin(), keep.end(), [](const Listed& a, const Listed& b) {
    if (a.stamp.tv_sec != b.stamp.tv_sec) return a.stamp.tv_sec > b.stamp.tv_sec;
    return a.stamp.tv_nsec > b.stamp.tv_nsec;
  });
  // The list is sorted newest first: of five copies, those at 0 and 1 stay and those at 2, 3 and 4
  // go.
  for (std::size_t i = kKeepFinished; i < keep.size(); ++i) {
    std::error_code removed;
    fs::remove(keep[i].path, removed);
  }
}

// Nothing means the free space is unknown, which start does not treat as a lack of room.
std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // Counts the blocks open to ordinary users, which can be fewer than all the free ones.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  // Stops at the largest value where the product would wrap to a small one and look like a full
  // disk.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

// One repackage: its command, its status channel and how its wait is told to stop.
struct Repackages::Run {
  std::uint64_t part_id = 0;
  CopyPaths paths;
  process::Command cmd;
  core::WatchSender<RepackStatus> status{RepackStatus::Running};
  // Asked to stop by watch or by the destructor; the process capture holds its token.
  std::stop_source stop;
  // Set by repackage when the wait for ffmpeg is over, and read by watch to end its loop.
  std::atomic<bool> done{false};
  std::atomic<bool> stalled{false};
  // The mark of ffmpeg's reads through the part relay and the URL that carries it; none for a
  // file input.
  std::shared_ptr<api::PartReads> reads;
  std::optional<std::uint64_t> mark;
  std::string url;
};

// Objects are made through here because start and watch call shared_from_this, which needs a
// shared owner.
std::shared_ptr<Repackages> Repackages::make(RepackLimits limits, RepackSeams seams) {
  return std::shared_ptr<Repackages>(new Repackages(limits, std::move(seams)));
}

Repackages::Repackages(RepackLimits limits, RepackSeams seams)
    : limits_(limits),
      seams_(std::move(seams)),
      waits_(std::max<std::size_t>(1, limits.most_running)) {}

Repackages::~Repackages() {
  {
    std::lock_guard lock(mu_);
    // The stops come before the join: a pool thread returns when its ffmpeg has ended, so joining
    // first could wait for a whole repackage.
    for (auto& [id, run] : runs_) run->stop.request_stop();
  }
  waits_.join();
}

// Nothing means that no run is in progress, not that no copy exists.
std::optional<StatusReceiver> Repackages::running(std::uint64_t part_id) const {
  std::lock_guard lock(mu_);
  const auto it = runs_.find(part_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second->status.subscribe();
}

std::uint64_t Repackages::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void Repackages::forget(std::uint64_t part_id) {
  std::lock_guard lock(mu_);
  runs_.erase(part_id);
}

asio::awaitable<tl::expected<StatusReceiver, ApiError>> Repackages::start(
    const api::ApiState& state, const plex::Part& part, std::string input, const RepackPlan& plan,
    fs::path folder, CopyPaths paths) {
  const auto home = co_await asio::this_coro::executor;
  const std::string ffmpeg = api::plex::ffmpeg_path(state).string();
  std::shared_ptr<Run> run;
  {
    // Held from the lookup until the new run is in the map, so two requests for one part cannot
    // both start ffmpeg. Nothing in this block suspends, which matters because a mutex must be
    // unlocked by the thread that locked it.
    std::lock_guard lock(mu_);
    if (const auto it = runs_.find(part.id); it != runs_.end()) {
      // A later caller joins the current run; the plan and paths it brought are not used.
      co_return it->second->status.subscribe();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
      co_return tl::unexpected(
          ApiError(ErrorCode::Internal, "the PC's cache folder cannot be written"));
    }
    std::set<std::uint64_t> ids;
    for (const auto& [id, r] : runs_) ids.insert(id);
    // Pruned before the free space is measured, so room won back here already counts.
    prune(folder, ids, seams_.now ? seams_.now() : std::chrono::system_clock::now());

    const auto free = seams_.free_bytes ? seams_.free_bytes(folder) : free_bytes(folder);
    // An unknown size counts as 0, which leaves the headroom as the sole demand. A part of 4 GiB
    // needs 14 GiB free, and a sum that would overflow is held at the largest value.
    const std::uint64_t size = part.size.value_or(0);
    const std::uint64_t needed = size > std::numeric_limits<std::uint64_t>::max() - kHeadroom
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : size + kHeadroom;
    if (free && *free < needed) {
      KEEL_WARN("no room on the PC for a download repackage part={} free={} size={}", part.id,
                *free, size);
      co_return tl::unexpected(retry_soon(
          "the PC's disk has no room for an MP4 copy of this title; download the original "
          "instead"));
    }
    // Each copy holds a disk, a thread and a source's bandwidth: a few at a time.
    if (runs_.size() >= limits_.most_running) {
      KEEL_WARN("too many download repackages part={} running={}", part.id, runs_.size());
      co_return tl::unexpected(
          retry_soon("the PC is already making MP4 copies for other downloads; try again soon"));
    }
    std::error_code removed;
    // A leftover from an earlier run would otherwise be sent to a follower as the start of the new
    // copy.
    fs::remove(paths.partial, removed);

    if (!startable(ffmpeg)) {
      KEEL_WARN("ffmpeg did not start for a download error={} ffmpeg={}",
                process::process_errc_text(process::ProcessErrc::SpawnFailed), ffmpeg);
      co_return tl::unexpected(retry_soon("the PC could not start ffmpeg for the download"));
    }
    run = std::make_shared<Run>();
    run->part_id = part.id;
    run->paths = paths;
    run->cmd.program = ffmpeg;
    // The mark is opened after the last refusal, so no early return leaves one open; repackage
    // closes it.
    if (input.starts_with("http:") && state.part_reads) {
      run->reads = state.part_reads;
      run->mark = run->reads->open();
      input = api::marked_url(input, *run->mark);
      run->url = input;
    }
    // Built after the input was replaced, so that ffmpeg reads through the marked URL.
    run->cmd.args = ffmpeg_args(input, plan, paths.partial);
    runs_.emplace(part.id, run);
    // Counts new runs; callers that joined one are not included.
    ++started_;
  }
  // Subscribed before the coroutines are spawned, so the caller's receiver exists before an end
  // can be published.
  auto receiver = run->status.subscribe();
  asio::co_spawn(home, watch(run, state.stop), asio::detached);
  // The lambda holds a shared pointer to this object, which keeps it alive until the run is
  // settled.
  asio::co_spawn(
      home, [self = shared_from_this(), run]() { return self->repackage(run); }, asio::detached);
  co_return receiver;
}

// Judges progress by the size of the partial file, looked at once per interval. With a limit of 60
// s, a size that has not changed for 60 s or more at a look counts as a stall. A server stop is
// noticed at the next look too, so it can take up to one interval.
asio::awaitable<void> Repackages::watch(std::shared_ptr<Run> run, core::StopSignal stop) {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_size = size_of(run->paths.partial);
  auto last_growth = std::chrono::steady_clock::now();
  while (!run->done.load()) {
    timer.expires_after(limits_.watch_every);
    co_await timer.async_wait(asio::use_awaitable);
    // Asked again because the run may have ended during the sleep, when its file may already be
    // renamed or removed.
    if (run->done.load()) break;
    if (stop.is_stopped()) {
      run->stop.request_stop();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto size = size_of(run->paths.partial);
    // Any difference counts as progress, including the file's first appearance, even with 0 bytes.
    if (size != last_size) {
      last_size = size;
      last_growth = now;
    } else if (now - last_growth >= limits_.stall_limit) {
      KEEL_WARN("download repackage stalled part={} secs={}", run->part_id,
                std::chrono::duration_cast<std::chrono::seconds>(now - last_growth).count());
      run->stalled.store(true);
      run->stop.request_stop();
      break;
    }
  }
}

// Waits for ffmpeg, decides whether the copy is good, settles the files and then publishes the
// end.
asio::awaitable<void> Repackages::repackage(std::shared_ptr<Run> run) {
  const auto began = std::chrono::steady_clock::now();
  process::RunOptions options;
  options.time_limit =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.time_limit);
  options.stop = run->stop.get_token();
  const process::CaptureLimits caps{std::size_t{0}, limits_.stderr_cap};
  // The command and options are copied into the task, which runs on a pool thread, so this
  // coroutine's executor stays free for other work.
  auto task = [cmd = run->cmd, options, caps] { return process::capture(cmd, options, caps); };
  auto waiting = core::on_blocking(waits_.get_executor(), std::move(task));
  auto ended = co_await std::move(waiting);
  // Set right after the wait, so that watch does not report a stall while the result is still
  // being handled.
  run->done.store(true);
  // ffmpeg takes an input cut short for the end of the file and still succeeds with a shorter
  // copy: only the relay knows whether the input was read whole. Every cut is recorded before
  // ffmpeg can see it, so it is there once ffmpeg has ended.
  const std::optional<api::ReadCut> cut = run->mark ? run->reads->close(*run->mark) : std::nullopt;

  bool ok = false;
  std::string stderr_text;
  // Two layers are checked: whether the pool task gave a result, and whether the process itself
  // could be run.
  if (ended && *ended) {
    const auto& captured = **ended;
    // A run stopped for the server's stop keeps nothing of its output; a stall keeps it.
    // ffmpeg names its input when it complains; the loopback URL says no more than the part.
    stderr_text = without_url(
        jobs::error::without_log_addresses(core::text::to_valid_utf8(captured.stderr_bytes)),
        run->url);
    // A copy is kept if ffmpeg succeeded, its input was not cut short and the rename worked.
    // Otherwise `ok` stays false and the partial file is removed below.
    if (captured.status.success() && !cut) {
      std::error_code ec;
      // With both names in one folder, as file_names gives them, the rename is a single step, and
      // the finished name does not show a half-written copy.
      fs::rename(run->paths.partial, run->paths.finished, ec);
      ok = !ec;
    }
  } else if (ended && (*ended).error().code == process::ProcessErrc::SpawnFailed) {
    KEEL_WARN("ffmpeg did not start for a download error={} ffmpeg={}", (*ended).error().text(),
              run->cmd.program);
  }
  if (ok) {
    KEEL_INFO(
        "download repackage finished part={} secs={}", run->part_id,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count());
  } else if (cut) {
    KEEL_WARN("download repackage failed part={} input={} stderr={}", run->part_id,
              core::to_text(*cut), stderr_text);
  } else {
    KEEL_WARN("download repackage failed part={} stderr={}", run->part_id, stderr_text);
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(run->paths.partial, ec);
  }
  // Published before the entry goes: whoever still finds the entry reads the end at once.
  run->status.send(ok ? RepackStatus::Finished : RepackStatus::Failed);
  forget(run->part_id);
}

}  // namespace keel::server::jellyfin::download
