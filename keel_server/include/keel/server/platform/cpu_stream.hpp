#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/enum_text.hpp"
#include "keel/core/sync/async_mutex.hpp"
#include "keel/jobs/process/live_child.hpp"

/// Streams made by FFmpeg on the processor: what the installed FFmpeg can do, its argument
/// list, the table of its runs (at most two), the wait for a run's files, and the media
/// playlists of such streams.
namespace keel::server::platform::cpu_stream {

/// The software H.264 encoder FFmpeg offers.
enum class CpuEncoder { X264, OpenH264 };

/// What the installed FFmpeg can do on the processor, probed once.
struct Abilities {
  std::optional<CpuEncoder> encoder;
  /// Both "zscale" and "tonemap" are there.
  bool tone_map = false;
  /// The "-readrate" input option is there.
  bool readrate = false;
  /// The "-readrate_initial_burst" input option is there (FFmpeg 6.1 and later).
  bool initial_burst = false;
  /// The "-fps_mode" output option is there (FFmpeg 5.1 and later; "-vsync" before).
  bool fps_mode = false;

  /// Abilities { encoder: Some(X264), tone_map: true, readrate: true, initial_burst: false,
  /// fps_mode: true }
  std::string debug() const;
  friend bool operator==(const Abilities&, const Abilities&) = default;
};

/// Whether some line of FFmpeg's "-encoders" or "-filters" text has `name` as its second
/// whitespace-separated word (the first holds the capability letters).
bool listed(std::string_view text, std::string_view name) noexcept;
/// Whether some line of FFmpeg's option help has `option` (with its "-") as its first word.
bool option_listed(std::string_view help, std::string_view option) noexcept;
/// The abilities read from the texts of "-encoders", "-filters" and "-h long".
Abilities abilities_from(std::string_view encoders, std::string_view filters,
                         std::string_view help);

/// What one run makes; two sources are the same run when all members are equal.
struct ProcessorSource {
  /// What FFmpeg reads: an absolute file path, or an http URL on this server's loopback.
  std::string input;
  /// The item identifier without the slot suffix.
  std::string item;
  /// The sound track (among the sound tracks) to take; absent: the first, when there is one.
  std::optional<std::uint32_t> audio;
  /// The picture height limit.
  std::uint32_t height = 0;
  /// The video bit rate, kbit/s.
  std::uint32_t kbps = 0;
  /// The source is PQ HDR and is tone-mapped to SDR.
  bool pq = false;
  /// The video stream is copied, not encoded.
  bool copy = false;
  /// The copied video is HEVC and gets the "hvc1" tag.
  bool hevc = false;
  /// The title's length in seconds; 0 when unknown.
  double duration = 0;

  friend bool operator==(const ProcessorSource&, const ProcessorSource&) = default;
};

/// Why a processor stream could not be had.
enum class ProcessorErrorKind { NoEncoder, Busy, Failed, NoSuchSegment, NotReady };

struct ProcessorError {
  ProcessorErrorKind kind = ProcessorErrorKind::Failed;
  /// For `Failed`: the system's error text, or the tail of FFmpeg's log. Never sent to clients.
  std::string text;
  friend bool operator==(const ProcessorError&, const ProcessorError&) = default;
};

/// Lowest and highest picture height and video rate a run is made with; client numbers are
/// clamped into these before they reach FFmpeg.
inline constexpr std::uint32_t kMinHeight = 144;
inline constexpr std::uint32_t kMaxHeight = 4320;
inline constexpr std::uint32_t kMinKbps = 100;
inline constexpr std::uint32_t kMaxKbps = 200'000;
/// Segment lengths, seconds.
inline constexpr std::uint64_t kEncodeSegment = 4;
inline constexpr std::uint64_t kCopySegment = 12;
/// Seconds by which a stream's media times lie after the title's: a picture of the title's
/// time t is at t + this in the stream, for every rung and start. With it no time is negative,
/// so the muxer never shifts a stream by its encoder's reordering delay (two pictures, under a
/// second down to 2 frames a second), and subtitles can name the mapping. hls.js stalls on a
/// stream that starts 10 s in; one second it plays.
inline constexpr std::uint64_t kStreamOffset = 1;

/// Switches that depend on the installed FFmpeg.
struct ArgFlags {
  bool readrate = true;
  bool initial_burst = false;
  bool fps_mode = true;
  /// FFmpeg has the filters that tone-map PQ to SDR; without them a PQ source stays PQ.
  bool tone_map = true;
  /// Seconds by which an encoded run moves the title's pictures back onto their frame slots
  /// (`core::frame_slot::first_slot_shift`); its sound moves back by as much.
  double picture_shift = 0;
};

/// The shift of the pictures of an input from ffprobe's JSON answer for its first video
/// stream's start and frame rate and the input's start; 0 when it does not tell them.
double picture_shift_from(std::string_view ffprobe_json);

/// Whether `input` is something a run may read: an absolute path (read as "file:" + path), or
/// an http URL on 127.0.0.1 or [::1].
bool acceptable_input(std::string_view input) noexcept;

/// FFmpeg's arguments (without the program name) for one run writing an HLS rung of fMP4
/// segments into `dir`, starting at segment `first`. `copy` in the source selects the copying
/// form (12-second segments); otherwise H.264 with `openh264` or x264 (4-second segments).
/// The caller has checked the input with `acceptable_input`.
std::vector<std::string> ffmpeg_args(bool openh264, const ProcessorSource& source,
                                     std::uint32_t first, const std::filesystem::path& dir,
                                     const ArgFlags& flags = {});

/// The media playlist of an encoded stream (4-second segments) of `duration` seconds;
/// `suffix` (empty, or "?" and a query) follows each address.
std::string playlist(double duration, std::string_view suffix = {});
/// The media playlist of a copied stream (12-second segments); `query` follows each address.
std::string copy_playlist(std::string_view query, double duration);

/// Runs FFmpeg with "-hide_banner" and `args`, standard input and error discarded; its
/// standard output as valid UTF-8 (at most 4 MiB), whatever the exit status; empty when it
/// could not run. Blocking.
std::string ffmpeg_text(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args);

/// Deletes, with everything below it, every entry of `root` that is not one of `keep`
/// (compared by path components). Errors are skipped.
void sweep(const std::filesystem::path& root, const std::vector<std::filesystem::path>& keep);

/// One FFmpeg run and its folder. Not thread-safe: it lives in the run table and is used
/// under the table's lock. Dropping it kills FFmpeg and reaps it.
class Run {
 public:
  Run(ProcessorSource source, std::filesystem::path dir, std::uint32_t first, std::int64_t now_ms,
      std::optional<jobs::process::LiveChild> child);

  const ProcessorSource& source() const noexcept { return source_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::uint32_t first() const noexcept { return first_; }
  std::int64_t last_used_ms() const noexcept { return last_used_ms_; }
  void touch(std::int64_t now_ms) noexcept { last_used_ms_ = now_ms; }
  /// The FFmpeg process id, or -1.
  pid_t pid() const noexcept { return child_ ? child_->pid() : -1; }

  /// Whether FFmpeg still runs (does not block).
  bool alive();
  /// Once FFmpeg ended: whether it ended with success.
  bool ended_well() const noexcept;
  /// The highest finished segment number in the folder, or none.
  std::optional<std::uint32_t> last_made() const;
  /// The last three lines of "ffmpeg.log", newest first, joined by " | "; empty when unreadable.
  std::string log_tail() const;
  /// Deletes the segments k with k + 16 < n.
  void drop_before(std::uint32_t n) const;

  /// A screen asked for media segment `n` at `now_ms`: the read head that `n` continues moves
  /// there, or a new head begins. Heads that have not moved for `quiet_ms` are forgotten.
  void follow(std::uint32_t n, std::int64_t now_ms, std::int64_t quiet_ms);
  /// Whether a screen reads this run: some head moved within `quiet_ms`.
  bool read(std::int64_t now_ms, std::int64_t quiet_ms) const noexcept;
  /// Whether a request for segment `n` continues some live head of this run.
  bool continued_by(std::uint32_t n, std::int64_t now_ms, std::int64_t quiet_ms) const noexcept;
  /// Whether every live head of this run is continued by a request for `n` (its screen moved
  /// to another rung there); false when none is live.
  bool only_continued_by(std::uint32_t n, std::int64_t now_ms,
                         std::int64_t quiet_ms) const noexcept;
  /// The lowest segment a live head is at, or none.
  std::optional<std::uint32_t> lowest_head(std::int64_t now_ms,
                                           std::int64_t quiet_ms) const noexcept;
  /// Cuts "ffmpeg.log" back to its last 64 KiB once it passed 1 MiB.
  void bound_log() const;

 private:
  ProcessorSource source_;
  std::filesystem::path dir_;
  /// Where a screen that reads this run is, and when it asked.
  struct Head {
    std::uint32_t segment = 0;
    std::int64_t ms = 0;
  };
  static bool live(const Head& h, std::int64_t now_ms, std::int64_t quiet_ms) noexcept {
    return now_ms - h.ms < quiet_ms;
  }
  static bool continued_by_head(const Head& h, std::uint32_t n) noexcept;

  std::uint32_t first_ = 0;
  std::int64_t last_used_ms_ = 0;
  std::optional<jobs::process::LiveChild> child_;
  std::vector<Head> heads_;
};

/// A request for segment n continues a read head at h when h - kHeadBehind <= n <= h +
/// kHeadAhead: a screen moves forward a few segments at a time, and one switching rungs may ask
/// again from where it plays, up to its buffer behind what it fetched last.
inline constexpr std::uint32_t kHeadBehind = 8;
inline constexpr std::uint32_t kHeadAhead = 4;

/// Timings of the run table (the defaults are the server's; tests shorten the real waits).
struct CpuStreamsOptions {
  /// A run not used for this long is removed.
  std::chrono::milliseconds idle{45'000};
  /// How often the reaper looks.
  std::chrono::milliseconds reap_every{15'000};
  /// How long a wait for a file lasts, and how often it looks.
  std::chrono::milliseconds wait_limit{25'000};
  std::chrono::milliseconds poll{100};
  /// At most this many runs at once.
  std::size_t max_runs = 2;
  /// A screen that asked a run of 4-second segments for nothing this long has left it (seeked,
  /// paused or gone); three times as long for 12-second segments.
  std::chrono::milliseconds quiet{12'000};
};

/// The processor runs of one server, shared by all request handlers. Thread-safe.
class CpuStreams : public std::enable_shared_from_this<CpuStreams> {
 public:
  /// `runtime` runs the reaper and the waits; `blocking` the probes, file reads and spawns.
  static std::shared_ptr<CpuStreams> make(std::shared_ptr<const core::Clock> clock,
                                          boost::asio::any_io_executor runtime,
                                          boost::asio::any_io_executor blocking,
                                          CpuStreamsOptions options = {});
  ~CpuStreams();

  /// The abilities of the FFmpeg program `ffmpeg`, probed the first time that program is asked
  /// about, then kept; concurrent first callers wait for the one probe.
  boost::asio::awaitable<Abilities> abilities(std::filesystem::path ffmpeg);

  /// The shift of the pictures of `input` (`picture_shift_from`), read with `ffprobe` the
  /// first time that input is asked about, then kept; 0
  /// when ffprobe cannot tell (not kept then). The caller has checked the input with
  /// `acceptable_input`.
  boost::asio::awaitable<double> picture_shift(std::filesystem::path ffprobe, std::string input);

  /// The run table, locked; `runs` of the guard's holder.
  boost::asio::awaitable<core::AsyncMutexGuard> lock_table();
  /// The runs; only while holding the table's lock.
  std::vector<Run>& runs(const core::AsyncMutexGuard& held) noexcept;

  /// Starts a run for `source` whose first segment is `first`, in a new folder below
  /// `folder`; the caller holds the table's lock throughout. `asked` is the media segment the
  /// start is for (none for "init.mp4"); the new run's first read head is there.
  ///
  /// Runs are matched to screens by where the screens read (`Run::follow`). A run of the same
  /// item gives way when no screen reads it any more, or when `asked` continues every screen
  /// that reads it (one client moving to another rung). With the table still full, the same
  /// item's least recently used run gives way (a screen's seek), so a client is never refused
  /// because of its own title's runs; other screens of the item keep theirs. `NoEncoder`,
  /// `Busy` or `Failed`.
  boost::asio::awaitable<tl::expected<std::filesystem::path, ProcessorError>> start_rung(
      const core::AsyncMutexGuard& held, std::filesystem::path ffmpeg,
      std::filesystem::path ffprobe, std::filesystem::path folder, ProcessorSource source,
      std::uint32_t first,
      std::optional<std::uint32_t> asked = std::nullopt);

  /// How long a read head of `run` stays live without moving.
  std::int64_t quiet_ms(const Run& run) const noexcept;

  /// Waits for the file `name` of the run in `dir`; called without the table's lock. An
  /// "init.mp4" counts only once a media segment exists or FFmpeg ended. `Failed`,
  /// `NoSuchSegment` or `NotReady`.
  boost::asio::awaitable<tl::expected<std::string, ProcessorError>> wait_segment(
      std::filesystem::path dir, std::string name, std::string item);

  /// The monotonic time the runs' last use is measured in, milliseconds.
  std::int64_t now_ms() const noexcept { return clock_->monotonic_ms(); }

  /// Makes sure the reaper runs.
  void reap_later();
  /// One reaper pass: removes the idle runs; true when runs remain.
  boost::asio::awaitable<bool> reap_pass();
  /// Whether the reaper task is scheduled.
  bool reaping() const noexcept { return reaping_.load(); }
  /// Removes every run (their FFmpeg is killed and reaped): the server's shutdown.
  boost::asio::awaitable<void> stop_all();

 private:
  CpuStreams(std::shared_ptr<const core::Clock> clock, boost::asio::any_io_executor runtime,
             boost::asio::any_io_executor blocking, CpuStreamsOptions options);
  void remove_idle(std::int64_t now_ms);
  static boost::asio::awaitable<void> reaper(std::weak_ptr<CpuStreams> weak);

  std::shared_ptr<const core::Clock> clock_;
  boost::asio::any_io_executor runtime_;
  boost::asio::any_io_executor blocking_;
  CpuStreamsOptions options_;
  core::AsyncMutex table_mutex_;
  std::vector<Run> runs_;
  std::atomic<std::uint64_t> counter_{0};
  core::AsyncMutex probe_mutex_;
  std::map<std::filesystem::path, Abilities> abilities_;
  std::map<std::string, double> picture_shifts_;
  std::atomic<bool> reaping_{false};
};

}  // namespace keel::server::platform::cpu_stream

template <>
struct keel::core::EnumTexts<keel::server::platform::cpu_stream::CpuEncoder> {
  static constexpr EnumTable<keel::server::platform::cpu_stream::CpuEncoder, 2> table{
      "CpuEncoder", {"X264", "OpenH264"}};
};
