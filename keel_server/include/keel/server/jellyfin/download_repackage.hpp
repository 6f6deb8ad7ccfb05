#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/plex/model/media.hpp"

namespace keel::server::api {
struct ApiState;
}

/// MP4 copies of Plex and upstream titles for downloads: whether a part is repackaged, the
/// cache files, the table of running repackages and the ffmpeg run that makes a copy.
namespace keel::server::jellyfin::download {

/// What a copy does with one embedded audio stream.
enum class AudioAction { Copy, Eac3, Aac };

/// How a part is repackaged: one action per embedded audio stream, in stream order, and the
/// video tag ("hvc1" for HEVC).
struct RepackPlan {
  std::vector<AudioAction> audio;
  std::optional<std::string> video_tag;
  friend bool operator==(const RepackPlan&, const RepackPlan&) = default;
};

/// A repackage's status: running until its task publishes the end once.
enum class RepackStatus { Running, Finished, Failed };

using StatusReceiver = core::WatchReceiver<RepackStatus>;

/// The tag of the copies' file format, part of every copy's name.
inline constexpr std::string_view kFormatTag = "dlmp4-v1";

/// The action for one audio stream by its codec and channel count.
AudioAction audio_action(std::optional<std::string_view> codec,
                         std::optional<std::uint32_t> channels);

/// None: serve the part unchanged. A plan only for "container" "mp4" (any ASCII case), an
/// H.264 or HEVC first video stream, and a file that is not already an "mp4", "m4v" or "mov"
/// (exact extension) whose every embedded audio stream can be copied.
std::optional<RepackPlan> delivery(const plex::Part& part,
                                   std::optional<std::string_view> container);

/// The finished copy "<id>-dlmp4-v1.mp4" and the partial copy "<id>-dlmp4-v1.mp4.part".
struct CopyPaths {
  std::filesystem::path finished;
  std::filesystem::path partial;
};
CopyPaths file_names(const std::filesystem::path& folder, std::uint64_t part_id);

/// ffmpeg's arguments: `input` as `input_args` gives it (a protocol whitelist before "-i"), the
/// first picture stream and every planned audio stream mapped, the picture copied, each audio
/// stream copied or converted, no subtitle or data streams, a fragmented MP4 at `output`.
std::vector<std::string> ffmpeg_args(std::string_view input, const RepackPlan& plan,
                                     const std::filesystem::path& output);

/// Removes from `folder` every file older than a day, every file that is not a finished copy
/// (a leftover partial copy, a stranger) and all finished copies but the two newest; files of
/// the `running` part ids are left alone. Failures are ignored.
void prune(const std::filesystem::path& folder, const std::set<std::uint64_t>& running,
           std::chrono::system_clock::time_point now);

/// Bytes available to the user on the folder's volume (saturating); none when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

/// Bounds of the repackage runs.
struct RepackLimits {
  /// Repackages of different parts at once; a further part is refused until one ends.
  std::size_t most_running = 2;
  /// A run whose partial copy has not grown for this long is stalled and stopped.
  std::chrono::milliseconds stall_limit{std::chrono::minutes(2)};
  /// No run lasts longer than this.
  std::chrono::milliseconds time_limit{std::chrono::hours(6)};
  /// How often a run looks at its partial copy and the server's stop.
  std::chrono::milliseconds watch_every{std::chrono::seconds(1)};
  /// The most of ffmpeg's standard error kept for the log.
  std::size_t stderr_cap = 64 * 1024;
};

/// Test seams: the free-space query and the wall clock of pruning.
struct RepackSeams {
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
  std::function<std::chrono::system_clock::time_point()> now;
};

/// The server's one table of running repackages, shared by all requests. Every member is safe
/// from any thread; the lock is held for table and short file-system steps only, never across
/// a wait. The ffmpeg runs wait on threads of the table's own, one per running repackage.
class Repackages : public std::enable_shared_from_this<Repackages> {
 public:
  static std::shared_ptr<Repackages> make(RepackLimits limits = {}, RepackSeams seams = {});
  ~Repackages();
  Repackages(const Repackages&) = delete;
  Repackages& operator=(const Repackages&) = delete;

  /// A new receiver of the part's running repackage; none when none runs.
  std::optional<StatusReceiver> running(std::uint64_t part_id) const;

  /// The running repackage of the part, or a new one: makes the folder (500 "the PC's cache
  /// folder cannot be written"), prunes, checks the free space against the part's size plus
  /// 10 GiB and the number running (503 not_ready with Retry-After 1), removes a leftover
  /// partial copy and starts ffmpeg (503 when it cannot start). The repackage's task runs on
  /// the caller's executor until ffmpeg ends, stalls, runs out of time or `state.stop` rises.
  /// An "http:" input (the part relay) gets a mark of `state.part_reads`; a run whose reads were
  /// cut (see `api::ReadCut`) fails even when ffmpeg succeeds.
  boost::asio::awaitable<tl::expected<StatusReceiver, api::ApiError>> start(
      const api::ApiState& state, const plex::Part& part, std::string input, const RepackPlan& plan,
      std::filesystem::path folder, CopyPaths paths);

  /// How many ffmpeg runs this table started; for tests that check that runs are shared.
  std::uint64_t started() const;

 private:
  struct Run;
  Repackages(RepackLimits limits, RepackSeams seams);
  boost::asio::awaitable<void> repackage(std::shared_ptr<Run> run);
  boost::asio::awaitable<void> watch(std::shared_ptr<Run> run, core::StopSignal stop);
  void forget(std::uint64_t part_id);

  const RepackLimits limits_;
  const RepackSeams seams_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Run>> runs_;
  std::uint64_t started_ = 0;
  boost::asio::thread_pool waits_;
};

}  // namespace keel::server::jellyfin::download
