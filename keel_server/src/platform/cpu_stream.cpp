/*
 * Starts FFmpeg processes that write numbered .m4s segments into private run folders, and hands
 * the bytes of those files to callers. start_rung makes room in the table, prepares a folder and
 * launches a Run; wait_segment then polls that folder and records on the Run where its reader is;
 * a background reaper drops runs that have gone idle. runs_ is guarded by the table lock and the
 * two probe caches by probe_mutex_, which may be taken while the table lock is held but not the
 * other way round. Probes, folder making and segment reads go through on_pool.
 */
#include "keel/server/platform/cpu_stream.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/process/run.hpp"

namespace keel::server::platform::cpu_stream {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kTextLimit = 4 * 1024 * 1024;
// A log above 1 MiB is cut down to its last 64 KiB by bound_log; log_tail reads the same amount.
constexpr std::uint64_t kLogLimit = 1024 * 1024;
constexpr std::size_t kLogKeep = 64 * 1024;
// A media segment or an init segment bigger than this is not ours.
constexpr std::uint64_t kFileLimit = 512ull * 1024 * 1024;
// How many folder names start_rung tries before it gives up.
constexpr int kFolderTries = 16;

// Keeps the first 4 MiB of standard output and silently discards the rest, along with standard
// error.
class TextCollector final : public jobs::process::OutputObserver {
 public:
  void on_stdout(std::string_view chunk) override {
    // The size check also keeps the subtraction from wrapping below zero.
    if (out.size() < kTextLimit) out.append(chunk.substr(0, kTextLimit - out.size()));
  }
  void on_stderr(std::string_view) override {}
  std::string out;
};

/// Runs `f` on `blocking` and comes back to the caller's executor; an exception becomes
/// `fallback`.
template <class R, class F>
asio::awaitable<R> on_pool(asio::any_io_executor blocking, R fallback, F f) {
  auto home = co_await asio::this_coro::executor;
  // The token is bound to the pool: a bare use_awaitable would resume on the caller's executor.
  co_await asio::post(asio::bind_executor(blocking, asio::use_awaitable));
  R out = std::move(fallback);
  // Catching everything here means the hop back below always runs. Without it, an exception would
  // let the caller continue on a pool thread. f may capture the caller's locals by reference,
  // because the caller's coroutine frame stays alive while it awaits.
  try {
    out = f();
  } catch (...) {
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return out;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

/// The whole file when it holds at most `limit` bytes; none when it cannot be read.
std::optional<std::string> read_small(const fs::path& p, std::uint64_t limit) {
  // O_NOFOLLOW refuses a link as the last path part, and O_CLOEXEC keeps the descriptor out of
  // child processes started meanwhile. The checks then use fstat on the open descriptor, so they
  // concern the very file that is read.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= limit) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until the size seen by fstat is reached.
    // End of file or an error stops it early, and the resize below trims to what arrived; bytes
    // added to the file after fstat are not included.
    while (got < bytes.size()) {
      const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

/// The last `keep` bytes of a file, and its size.
std::optional<std::pair<std::string, std::uint64_t>> read_tail(const fs::path& p,
                                                               std::size_t keep) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::pair<std::string, std::uint64_t>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // For a size of 100,000 and keep of 65,536 the read starts at 34,464; a shorter file is read
    // from 0.
    const auto from = size > keep ? size - keep : 0;
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    const auto n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out.emplace(std::move(bytes), size);
  }
  ::close(fd);
  return out;
}

/// The number k of a finished segment named k ".m4s".
std::optional<std::uint32_t> segment_number(std::string_view name) {
  constexpr std::string_view kExt = ".m4s";
  // "12.m4s" gives 12, while "init.mp4" has another ending and gives none. The <= demands at least
  // one character before the extension.
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return {};
  auto n = core::num::parse_u32(name.substr(0, name.size() - kExt.size()));
  if (!n) return {};
  return *n;
}

/// A regular file itself, not a link to one.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A program that cannot be run, or a run that fails, gives the empty string, so callers see it as
// output that lists nothing.
std::string ffmpeg_text(const fs::path& ffmpeg, const std::vector<std::string>& args) {
  jobs::process::Command cmd{ffmpeg.string(), {"-hide_banner"}, std::nullopt, std::nullopt};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  jobs::process::RunOptions options;
  options.time_limit = std::chrono::seconds(20);
  TextCollector collect;
  if (!jobs::process::run(cmd, options, collect)) return {};
  return core::text::to_valid_utf8(collect.out);
}

// Deletes everything in root that is not in keep, not just run folders. Paths are compared as root
// / name, so keep must hold paths built from the same root.
void sweep(const fs::path& root, const std::vector<fs::path>& keep) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  // Collected first, because removing entries while the directory is being listed could make the
  // iterator skip or repeat some.
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    const fs::path p = root / entry.path().filename();
    if (std::find(keep.begin(), keep.end(), p) == keep.end()) doomed.push_back(p);
  }
  for (const auto& p : doomed) fs::remove_all(p, ec);
}

// --- Run ---------------------------------------------------------------------------------------

Run::Run(ProcessorSource source, fs::path dir, std::uint32_t first, std::int64_t now_ms,
         std::optional<jobs::process::LiveChild> child)
    : source_(std::move(source)),
      dir_(std::move(dir)),
      first_(first),
      last_used_ms_(now_ms),
      child_(std::move(child)) {}

// Polls the child without waiting for it. No child, a recorded exit status and a failed poll all
// count as not alive.
bool Run::alive() {
  if (!child_) return false;
  if (child_->status()) return false;
  auto seen = child_->try_wait();
  if (!seen) return false;
  return !seen->has_value();
}

// Looks only at the recorded status and does not poll, so wait_segment calls alive() first.
bool Run::ended_well() const noexcept {
  return child_ && child_->status() && child_->status()->success();
}

// Compares numbers, not names, so "10.m4s" is above "9.m4s". None means that no segment exists yet
// or that the folder cannot be listed.
std::optional<std::uint32_t> Run::last_made() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (const auto& entry : it) {
    const auto n = segment_number(entry.path().filename().native());
    if (n && (!best || *n > *best)) best = n;
  }
  return best;
}

// Returns up to three non-empty lines, newest first: a log of "a\nb\n\nc\n" gives "c | b | a".
std::string Run::log_tail() const {
  auto tail = read_tail(dir_ / "ffmpeg.log", kLogKeep);
  if (!tail) return {};
  // text and lines are views into tail->first, so tail has to live until out has been built.
  std::string_view text = tail->first;
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 3) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) break;
    const auto cut = text.rfind('\n');
    const auto line = cut == std::string_view::npos ? text : text.substr(cut + 1);
    lines.push_back(line);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(0, cut);
  }
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  // The tail may begin in the middle of a multi-byte character, so the text is made valid again.
  return core::text::to_valid_utf8(out);
}

void Run::drop_before(std::uint32_t n) const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    const auto k = segment_number(entry.path().filename().native());
    // The 16 segments before n stay for short steps back: for n = 100, 83 is deleted (99 < 100)
    // and 84 is kept. The sum is done in 64 bits so that it cannot wrap near the top of the 32-bit
    // range.
    if (k && static_cast<std::uint64_t>(*k) + 16 < n) doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) fs::remove(p, ec);
}

// Each head is a position some reader has reached. A request moves the nearest head that it
// continues, or adds a new one, so several readers of one run are tracked separately. Heads that
// are no longer live are removed first, so a stale one is not picked up again.
void Run::follow(std::uint32_t n, std::int64_t now_ms, std::int64_t quiet_ms) {
  std::erase_if(heads_, [&](const Head& h) { return !live(h, now_ms, quiet_ms); });
  Head* best = nullptr;
  std::uint64_t best_gap = 0;
  for (auto& h : heads_) {
    if (!continued_by_head(h, n)) continue;
    // Subtracts the smaller from the larger, since the unsigned difference would otherwise wrap.
    // On a tie the earlier head in the list is kept.
    const std::uint64_t gap = n >= h.segment ? n - h.segment : h.segment - n;
    if (best == nullptr || gap < best_gap) {
      best = &h;
      best_gap = gap;
    }
  }
  if (best != nullptr) {
    *best = {n, now_ms};
    return;
  }
  // A handful of screens at most; the oldest head makes room.
  constexpr std::size_t kHeads = 8;
  if (heads_.size() >= kHeads) {
    // The head with the smallest time is the one that has gone longest without a request.
    heads_.erase(std::min_element(heads_.begin(), heads_.end(),
                                  [](const Head& a, const Head& b) { return a.ms < b.ms; }));
  }
  heads_.push_back({n, now_ms});
}

// True when n lies from kHeadBehind before the head to kHeadAhead after it, both ends included.
// The lower bound is written as an addition because at - kHeadBehind would wrap for a head near
// segment 0.
bool Run::continued_by_head(const Head& h, std::uint32_t n) noexcept {
  const std::uint64_t at = h.segment;
  return static_cast<std::uint64_t>(n) + kHeadBehind >= at && n <= at + kHeadAhead;
}

bool Run::read(std::int64_t now_ms, std::int64_t quiet_ms) const noexcept {
  return std::any_of(heads_.begin(), heads_.end(),
                     [&](const Head& h) { return live(h, now_ms, quiet_ms); });
}

bool Run::continued_by(std::uint32_t n, std::int64_t now_ms, std::int64_t quiet_ms) const noexcept {
  return std::any_of(heads_.begin(), heads_.end(), [&](const Head& h) {
    return live(h, now_ms, quiet_ms) && continued_by_head(h, n);
  });
}

// True when at least one head is live and every live head could be the reader asking for n. The
// read() test is needed because all_of over no live heads would be true. start_rung uses this to
// drop a run that only the requesting reader was using.
bool Run::only_continued_by(std::uint32_t n, std::int64_t now_ms,
                            std::int64_t quiet_ms) const noexcept {
  return read(now_ms, quiet_ms) && std::all_of(heads_.begin(), heads_.end(), [&](const Head& h) {
           return !live(h, now_ms, quiet_ms) || continued_by_head(h, n);
         });
}

// Heads that are no longer live do not count; with none live there is no result.
std::optional<std::uint32_t> Run::lowest_head(std::int64_t now_ms,
                                              std::int64_t quiet_ms) const noexcept {
  std::optional<std::uint32_t> low;
  for (const auto& h : heads_) {
    if (live(h, now_ms, quiet_ms) && (!low || h.segment < *low)) low = h.segment;
  }
  return low;
}

void Run::bound_log() const {
  const fs::path log = dir_ / "ffmpeg.log";
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kLogLimit) return;
  // The tail has to be read before the file is cut to zero, and if that read fails the log is left
  // as it is.
  auto tail = read_tail(log, kLogKeep);
  if (!tail) return;
  // FFmpeg writes with O_APPEND, so after the cut its lines land after the kept tail.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) == 0) {
    const std::string& keep = tail->first;
    [[maybe_unused]] const auto n = ::write(fd, keep.data(), keep.size());
  }
  ::close(fd);
}

// --- CpuStreams --------------------------------------------------------------------------------

std::shared_ptr<CpuStreams> CpuStreams::make(std::shared_ptr<const core::Clock> clock,
                                             asio::any_io_executor runtime,
                                             asio::any_io_executor blocking,
                                             CpuStreamsOptions options) {
  // Ownership by a shared_ptr is required: reap_later calls weak_from_this, which would be empty
  // otherwise and end the reaper at once.
  return std::shared_ptr<CpuStreams>(
      new CpuStreams(std::move(clock), std::move(runtime), std::move(blocking), options));
}

CpuStreams::CpuStreams(std::shared_ptr<const core::Clock> clock, asio::any_io_executor runtime,
                       asio::any_io_executor blocking, CpuStreamsOptions options)
    : clock_(std::move(clock)),
      runtime_(std::move(runtime)),
      blocking_(std::move(blocking)),
      options_(options) {}

CpuStreams::~CpuStreams() = default;

// The mutex stays held during the probe, so callers that arrive meanwhile wait and then find the
// cached answer. The result is cached whatever it contains.
asio::awaitable<Abilities> CpuStreams::abilities(fs::path ffmpeg) {
  auto held = co_await probe_mutex_.lock();
  // Each program is asked once: with two FFmpegs on one computer, the flags one knows must not
  // reach the other.
  auto known = abilities_.find(ffmpeg);
  if (known == abilities_.end()) {
    auto probe = [&] {
      // Three separate program runs of at most 20 seconds each, so the probe can hold probe_mutex_
      // for about a minute.
      return abilities_from(ffmpeg_text(ffmpeg, {"-encoders"}), ffmpeg_text(ffmpeg, {"-filters"}),
                            ffmpeg_text(ffmpeg, {"-h", "long"}));
    };
    auto probing = on_pool(blocking_, Abilities{}, probe);
    Abilities found = co_await std::move(probing);
    KEEL_INFO("what FFmpeg can do on the processor ffmpeg={} abilities={}", ffmpeg.string(),
              found.debug());
    known = abilities_.emplace(ffmpeg, found).first;
  }
  co_return known->second;
}

asio::awaitable<core::AsyncMutexGuard> CpuStreams::lock_table() {
  auto locking = table_mutex_.lock();
  co_return co_await std::move(locking);
}

// The guard parameter is not used; it makes the caller show that it holds the table lock. The
// reference must not be used after that guard is gone.
std::vector<Run>& CpuStreams::runs(const core::AsyncMutexGuard&) noexcept { return runs_; }

// Call with the table lock held. Times are compared in whole seconds: with an idle count of
// 60,000, a run unused for 59,999 ms counts as 59 and stays, and at 60,000 ms it goes. A negative
// difference never removes a run.
void CpuStreams::remove_idle(std::int64_t now_ms) {
  const auto idle_s = options_.idle.count() / 1000;
  std::erase_if(runs_, [&](const Run& r) {
    const auto elapsed = now_ms - r.last_used_ms();
    return elapsed >= 0 && elapsed / 1000 >= idle_s;
  });
}

// Results are cached per input text. A failed probe yields 0.0 without being cached, so the next
// start asks again.
asio::awaitable<double> CpuStreams::picture_shift(fs::path ffprobe, std::string input) {
  auto held = co_await probe_mutex_.lock();
  if (auto known = picture_shifts_.find(input); known != picture_shifts_.end()) {
    co_return known->second;
  }
  auto probe = [&]() -> std::optional<double> {
    // A leading slash marks a local path. The whitelist limits ffprobe to the protocols of that
    // kind of input, and the local path gets an explicit "file:" prefix: "/m/a.mkv" is passed as
    // "file:/m/a.mkv". "V:0" picks the first video stream that is not a cover picture or
    // thumbnail.
    const bool url = input.front() != '/';
    jobs::process::Command cmd{
        ffprobe.string(),
        {"-v", "error", "-protocol_whitelist", url ? "http,tcp" : "file", "-select_streams", "V:0",
         "-show_entries", "format=start_time:stream=start_time,r_frame_rate", "-of", "json",
         url ? input : "file:" + input},
        std::nullopt,
        std::nullopt};
    jobs::process::RunOptions options;
    options.time_limit = std::chrono::seconds(20);
    TextCollector collect;
    if (!jobs::process::run(cmd, options, collect) || collect.out.empty()) return std::nullopt;
    return picture_shift_from(collect.out);
  };
  auto probing = on_pool(blocking_, std::optional<double>{}, probe);
  const std::optional<double> found = co_await std::move(probing);
  if (!found) co_return 0.0;
  picture_shifts_.emplace(input, *found);
  co_return *found;
}

// The caller's guard must stay held for the whole call, across the awaits, because the table is
// checked early and the run added only at the end. The returned folder is the key by which
// wait_segment finds the run.
asio::awaitable<tl::expected<fs::path, ProcessorError>> CpuStreams::start_rung(
    const core::AsyncMutexGuard&, fs::path ffmpeg, fs::path ffprobe, fs::path folder,
    ProcessorSource source,
    std::uint32_t first, std::optional<std::uint32_t> asked) {
  using Out = tl::expected<fs::path, ProcessorError>;
  auto failed = [](std::string text) {
    return Out(tl::unexpect, ProcessorError{ProcessorErrorKind::Failed, std::move(text)});
  };
  auto probing = abilities(ffmpeg);
  const Abilities ab = co_await std::move(probing);
  // Copying needs no encoder, so only a source that must be encoded is refused here.
  if (!ab.encoder && !source.copy) {
    co_return Out(tl::unexpect, ProcessorError{ProcessorErrorKind::NoEncoder, {}});
  }
  const bool openh264 = !ab.encoder || *ab.encoder == CpuEncoder::OpenH264;
  if (!acceptable_input(source.input))
    co_return failed("the input is no local file or loopback URL");
  const bool is_url = source.input.front() != '/';

  // A run of this title that no screen reads any more gives way, and so does the one this
  // request's screen leaves for another rung; runs other screens of the title read stay.
  const std::int64_t now = clock_->monotonic_ms();
  // quiet_ms differs between copied and encoded runs, so it is worked out for each run.
  std::erase_if(runs_, [&](const Run& r) {
    if (r.source().item != source.item) return false;
    const std::int64_t quiet = quiet_ms(r);
    return !r.read(now, quiet) || now - r.last_used_ms() >= quiet ||
           (asked && r.only_continued_by(*asked, now, quiet));
  });
  remove_idle(now);
  if (runs_.size() >= options_.max_runs) {
    // A screen that seeks (or changes rung at its "init.mp4") leaves a run that still looks
    // read: the title's least recently used one gives way rather than refusing the client.
    auto oldest = runs_.end();
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      if (it->source().item != source.item) continue;
      if (oldest == runs_.end() || it->last_used_ms() < oldest->last_used_ms()) oldest = it;
    }
    if (oldest != runs_.end()) runs_.erase(oldest);
  }
  // Still full means that the remaining places belong to other titles, which are not pushed out
  // for this request.
  if (runs_.size() >= options_.max_runs) {
    co_return Out(tl::unexpect, ProcessorError{ProcessorErrorKind::Busy, {}});
  }

  // Taken after the evictions above, so the folders of the runs just dropped are missing from the
  // list and get swept. Folders of running processes are protected only by being listed here.
  std::vector<fs::path> keep;
  for (const auto& r : runs_) keep.push_back(r.dir());

  struct Made {
    std::optional<fs::path> dir;
    std::string error;
  };
  auto make_folder = [&] {
    Made m;
    if (!is_url && !regular_file(source.input)) {
      m.error = "the input is not a regular file";
      return m;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      m.error = ec.message();
      return m;
    }
    // Must come before the new folder is made: that folder is not in keep and would be deleted.
    sweep(folder, keep);
    // A name that already exists (EEXIST) moves on to the next counter value; another error ends
    // the attempt at once.
    for (int i = 0; i < kFolderTries && !m.dir; ++i) {
      const fs::path dir = folder / std::to_string(counter_.fetch_add(1));
      // Exclusive and private: a folder left by someone else is never taken over.
      if (::mkdir(dir.c_str(), 0700) == 0) {
        m.dir = dir;
      } else if (errno != EEXIST) {
        m.error = errno_text(errno);
        return m;
      }
    }
    if (!m.dir) {
      m.error = "no free run folder";
      return m;
    }
    const fs::path log = *m.dir / "ffmpeg.log";
    // The log is created here, exclusively and readable by the owner only, before the child gets
    // it as its error output.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      m.error = errno_text(errno);
      // An empty dir is how the caller recognises failure, so it is cleared although the folder
      // exists; a later sweep of this parent folder removes it.
      m.dir.reset();
      return m;
    }
    ::close(fd);
    return m;
  };
  // The fallback text is what the caller sees if make_folder throws.
  auto making = on_pool(blocking_, Made{{}, "the run folder could not be made"}, make_folder);
  Made made = co_await std::move(making);
  if (!made.dir) co_return failed(made.error);
  const fs::path dir = *made.dir;

  // Stays 0 for a copied source, which skips the probe.
  double shift = 0;
  if (!source.copy) {
    auto shifting = picture_shift(std::move(ffprobe), source.input);
    shift = co_await std::move(shifting);
  }
  jobs::process::Command cmd{
      ffmpeg.string(),
      ffmpeg_args(openh264, source, first, dir,
                  ArgFlags{ab.readrate, ab.initial_burst, ab.fps_mode, ab.tone_map, shift}),
      std::nullopt, std::nullopt};
  jobs::process::LiveOptions live;
  live.stderr_file = dir / "ffmpeg.log";
  auto child = jobs::process::LiveChild::start(cmd, live);
  // The folder made above is in no run's name now, so the next sweep of the parent folder deletes
  // it.
  if (!child) co_return failed(child.error().text());

  KEEL_INFO("a rung on the processor item={} height={} kbps={} first={} encoder={} pq={}",
            source.item, source.height, source.kbps, first,
            core::to_text(openh264 ? CpuEncoder::OpenH264 : CpuEncoder::X264), source.pq);
  // source is moved from here on, so the log line that reads it has to come first. The clock is
  // read again because the probes and folder work may have taken a while.
  runs_.emplace_back(std::move(source), dir, first, clock_->monotonic_ms(), std::move(*child));
  // A run without heads counts as unread, and the next start for the same title would drop it.
  // Recording the asked segment at once prevents that.
  if (asked) runs_.back().follow(*asked, clock_->monotonic_ms(), quiet_ms(runs_.back()));
  reap_later();
  co_return dir;
}

// Looks for the file, then at the run's state, then sleeps for options_.poll and repeats. A run
// missing from the table or a passed deadline gives NotReady, a clean exit without the file gives
// NoSuchSegment, and another exit gives Failed with the log's last lines.
asio::awaitable<tl::expected<std::string, ProcessorError>> CpuStreams::wait_segment(
    fs::path dir, std::string name, std::string item) {
  using Out = tl::expected<std::string, ProcessorError>;
  const fs::path path = dir / name;
  const bool init = name == "init.mp4";
  const auto deadline = std::chrono::steady_clock::now() + options_.wait_limit;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto read_file = [&] { return read_small(path, kFileLimit); };
    auto reading = on_pool(blocking_, std::optional<std::string>{}, read_file);
    std::optional<std::string> bytes = co_await std::move(reading);
    // An empty file counts as not written yet.
    if (bytes && bytes->empty()) bytes.reset();
    // A media segment is returned without taking the table lock, so touch and follow below run
    // only while a segment is still awaited or for the init segment.
    if (bytes && !init) co_return std::move(*bytes);
    {
      auto held = co_await lock_table();
      // Looked up again on every pass, since runs may be added or removed while this coroutine
      // sleeps and an iterator kept from the last pass could be invalid.
      auto it =
          std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.dir() == dir; });
      if (it == runs_.end())
        co_return Out(tl::unexpect, ProcessorError{ProcessorErrorKind::NotReady, {}});
      it->touch(clock_->monotonic_ms());
      // A screen waiting for its segment is still reading there.
      if (const auto n = segment_number(name)) {
        it->follow(*n, clock_->monotonic_ms(), quiet_ms(*it));
      }
      it->bound_log();
      const bool alive = it->alive();
      // FFmpeg writes the init segment in place: it is whole once a media segment follows.
      if (bytes && (!alive || it->last_made())) co_return std::move(*bytes);
      // The file was read before the process state was polled, so FFmpeg may have written it and
      // exited in between. If it exists by now, the loop goes round once more and reads it instead
      // of reporting an error.
      if (!alive && !regular_file(path)) {
        if (it->ended_well()) {
          co_return Out(tl::unexpect, ProcessorError{ProcessorErrorKind::NoSuchSegment, {}});
        }
        std::string tail = it->log_tail();
        KEEL_WARN("a rung on the processor failed item={} why={}", item, tail);
        co_return Out(tl::unexpect, ProcessorError{ProcessorErrorKind::Failed, std::move(tail)});
      }
    }
    // Checked after the file, so at least one look is made however short the limit is. The table
    // lock has been released by now, and other requests can use the table during the sleep.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Out(tl::unexpect, ProcessorError{ProcessorErrorKind::NotReady, {}});
    }
    pause.expires_after(options_.poll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// For copied sources the limit is scaled by the ratio of the segment lengths, cut to a whole
// factor, because their readers ask at a different pace.
std::int64_t CpuStreams::quiet_ms(const Run& run) const noexcept {
  const std::int64_t quiet = options_.quiet.count();
  return run.source().copy ? quiet * static_cast<std::int64_t>(kCopySegment / kEncodeSegment)
                           : quiet;
}

// exchange makes sure that at most one reaper is running; the flag stays set until reap_pass finds
// the table empty.
void CpuStreams::reap_later() {
  if (reaping_.exchange(true)) return;
  asio::co_spawn(runtime_, reaper(weak_from_this()), asio::detached);
}

// Holds only a weak pointer while it sleeps, so the timer does not keep the object alive. The
// strong pointer is taken for one pass and dropped at the end of each round; once the object is
// gone, the coroutine ends at its next wake-up.
asio::awaitable<void> CpuStreams::reaper(std::weak_ptr<CpuStreams> weak) {
  std::chrono::milliseconds every{15'000};
  asio::any_io_executor runtime;
  if (auto self = weak.lock()) {
    every = self->options_.reap_every;
    runtime = self->runtime_;
  } else {
    co_return;
  }
  asio::steady_timer timer(runtime);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    auto self = weak.lock();
    if (!self) co_return;
    auto pass = self->reap_pass();
    if (!co_await std::move(pass)) co_return;
  }
}

// Returns whether the reaper should go on. Logs are also bounded here, so a run that nobody is
// waiting on does not grow its log without limit.
asio::awaitable<bool> CpuStreams::reap_pass() {
  auto held = co_await lock_table();
  remove_idle(clock_->monotonic_ms());
  for (const auto& r : runs_) r.bound_log();
  if (runs_.empty()) {
    // Cleared under the lock: a start that adds a run afterwards starts a new reaper.
    reaping_.store(false);
    co_return false;
  }
  co_return true;
}

// Waits for the table lock, so a start in progress finishes first and its run is cleared as well.
// The reaper ends by itself when it next finds the table empty.
asio::awaitable<void> CpuStreams::stop_all() {
  auto held = co_await lock_table();
  runs_.clear();
}

}  // namespace keel::server::platform::cpu_stream
