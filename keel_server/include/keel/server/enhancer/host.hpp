#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/enhancer/level.hpp"
#include "keel/server/enhancer/worker_answer.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::enhancer {

/// What a probe found: whether the worker can serve, and its answer or why not.
struct ProbeOutcome {
  bool ok = false;
  std::string text;
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

/// What the worker can do, as one probe outcome tells it.
struct EnhancerFeatures {
  bool available = false;
  bool interpolates = false;
  bool upscales = false;
  bool shader_upscales = false;
  bool burns_subtitles = false;
  bool encodes_two_views = false;
  friend bool operator==(const EnhancerFeatures&, const EnhancerFeatures&) = default;
};

/// Where a slot's worker listens, and until when a refused connection means "still starting".
struct WorkerTarget {
  boost::asio::ip::tcp::endpoint addr;
  std::optional<std::chrono::steady_clock::time_point> ready_until;
  /// Which start of the slot this is (0 for an upstream worker); see `note_answered`.
  std::uint64_t generation = 0;
};

/// A worker's answer whose body is read while the client takes it.
struct WorkerStream {
  /// Status and headers; `head.body` holds the whole body unless `rest` is set.
  WorkerAnswer head;
  /// The body of a 200 or 206 answer to a request other than HEAD that states its
  /// Content-Length: read from the worker piece by piece (never more than one piece held),
  /// under the request's deadline; null otherwise.
  std::unique_ptr<transport::http::BodySource> rest;
};

/// The environment and the limits of a host. `from_environment` reads the variables; tests set
/// the fields and shorten the limits.
struct HostConfig {
  /// VORELAN_ENHANCER_EXE when it named an existing regular file.
  std::optional<std::filesystem::path> exe;
  /// VORELAN_ENHANCER_ADDR when it parsed.
  std::optional<boost::asio::ip::tcp::endpoint> upstream;
  /// VORELAN_ENHANCER_FAKE_PROBE when set and UTF-8.
  std::optional<std::string> fake_probe;
  /// VORELAN_ENHANCER_ALLOW_DEV_FALLBACK non-empty and USERPROFILE set: the profile folder.
  std::optional<std::filesystem::path> dev_profile;
  /// The server program's own path, for the search beside it ("Sheenvale", "sheenvale") and
  /// in the build tree (<its folder's parent>/sheenvale/sheenvale); absent: not searched there.
  std::optional<std::filesystem::path> self_exe;
  /// Workers' standard output and error go here (appended); absent: the null device.
  std::optional<std::filesystem::path> worker_log;
  /// The frame-costs file the workers keep in the program's data folder, read for `level`;
  /// absent: nothing measured.
  std::optional<std::filesystem::path> frame_costs;

  std::chrono::milliseconds probe_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds start_window{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_retry{25};
  /// A worker that ends before it ever answered is started again only after this pause,
  /// doubled with every such end, up to `respawn_max`.
  std::chrono::milliseconds respawn_base{std::chrono::seconds(1)};
  std::chrono::milliseconds respawn_max{std::chrono::seconds(30)};
  std::chrono::milliseconds benchmark_limit{std::chrono::seconds(600)};
  /// How long what a look at the program found stands for `known_features` without a new look.
  std::chrono::milliseconds known_for{std::chrono::seconds(1)};

  /// The configuration from this process's environment and /proc/self/exe.
  static HostConfig from_environment();
};

/// Reads a socket address with port: "1.2.3.4:80" or "[::1]:80", surrounding white space
/// trimmed; host names are not resolved. Pure.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

/// The probe's answer line of a child's output: the last trimmed non-empty line that begins
/// with "probe " and is longer than that, else the last non-empty line, else "". Pure.
std::string probe_answer_line(std::string_view output);

/// The chip a successful probe text names (between "probe ok: " and the encoder's words), as
/// the worker writes it into its frame-costs file. Pure.
std::optional<std::string> chip_of_probe_text(std::string_view text);

/// The costs in force for `chip` in the text of a frame-costs file: records of the chip name, a
/// tab and two numbers (the other-cost factor, the encoder's ms a megapixel), the last record
/// of the chip in force, only values above 0 counting; and records of the chip name, a tab,
/// "upscale", a tab and the upscaler's ms for a 1080p picture, each worker's reading at its
/// start: the slowest of the chip's last five is in force, so one fast reading promises no
/// upscale that the next worker may not do. Pure.
EnhanceLevel::Costs learned_costs(std::string_view file_text, std::string_view chip);

/// The graphics processor named by a cached successful probe text, with whether it upscales
/// with VSR. Pure.
std::optional<std::pair<std::string, bool>> gpu_of_probe_text(std::string_view text);

/// The level a probe outcome allows (`upstream`: an upstream worker is configured). Pure.
EnhanceLevel level_of(const ProbeOutcome& outcome, bool upstream);

/// Everything the server knows about its enhancer workers: the program, its probe, and the
/// two worker slots with their processes. Shared by reference; every operation may be called
/// from any thread. One lock guards the state and is held for short moments only; operations
/// that start, probe or stop a program ("may block") run on a blocking thread, and `request`
/// moves its blocking first step onto the host's own blocking executor.
class EnhancerHost {
 public:
  /// `blocking`: where `request` resolves its worker; absent: a small pool of the host's own.
  explicit EnhancerHost(HostConfig config,
                        std::optional<boost::asio::any_io_executor> blocking = std::nullopt);
  /// Shuts the workers down.
  ~EnhancerHost();
  EnhancerHost(const EnhancerHost&) = delete;
  EnhancerHost& operator=(const EnhancerHost&) = delete;

  /// May block (probe).
  ProbeOutcome probe_status();
  bool is_available();
  bool encodes_av1();
  bool interpolates();
  bool burns_subtitles();
  bool upscales();
  bool shader_upscales();
  bool encodes_two_views();
  EnhanceLevel level();
  /// Every feature from one look at the program. May block (probe).
  EnhancerFeatures features();
  /// The features as the latest look at the program found them, when it began at most
  /// `known_for` ago (always known with an upstream worker); none when only a new look can
  /// tell (`features`). Never blocks.
  std::optional<EnhancerFeatures> known_features() const;
  /// From the cache only; never blocks.
  std::optional<std::pair<std::string, bool>> gpu() const;

  /// The slot's worker, started when needed (slots 0 and 1). May block.
  std::optional<WorkerTarget> resolve_target(unsigned slot, std::uint16_t companion_port);
  /// One request on a fresh loopback connection to the slot's worker, all of it within
  /// `time_limit`. Any worker status is an answer. Runs on the caller's executor; the worker
  /// look-up runs on the blocking executor.
  boost::asio::awaitable<tl::expected<WorkerAnswer, EnhancerError>> request(
      unsigned slot, std::uint16_t companion_port, std::chrono::nanoseconds time_limit,
      transport::http::Method method, std::string path, std::optional<std::string> range);
  /// `request`, with the body of a successful answer left on the connection for the caller to
  /// stream (`WorkerStream::rest`), so that a large segment is passed on as it arrives.
  boost::asio::awaitable<tl::expected<WorkerStream, EnhancerError>> request_stream(
      unsigned slot, std::uint16_t companion_port, std::chrono::nanoseconds time_limit,
      transport::http::Method method, std::string path, std::optional<std::string> range);
  /// Non-blocking check; empties a slot whose worker ended.
  bool is_worker_alive(unsigned slot);
  std::vector<unsigned> running_slots();
  /// Starts slot 0's worker ahead of the first stream. May block.
  void warm(std::uint16_t companion_port);
  /// Stops the worker of slot 0 or 1 (nothing for other numbers); the next request for the
  /// slot starts a new one. Blocks until it ended.
  void retire(unsigned slot);
  /// Stops both workers; the host stays usable. Blocks until they ended.
  void shutdown();
  /// Stops both workers for good, when the server stops: a probe, start or benchmark in
  /// progress is abandoned and no worker starts after. Blocks until they ended.
  void close();
  /// Runs the program with "--benchmark" and answers its JSON line, or a failure text. Blocks
  /// for up to the benchmark limit.
  tl::expected<core::json::Value, std::string> benchmark();

  /// A connection to the worker of `generation` succeeded: it started well, so a later end
  /// is respawned without a pause.
  void note_answered(unsigned slot, std::uint64_t generation);
  /// The pid of the slot's running worker (for logs and tests).
  std::optional<pid_t> worker_pid(unsigned slot) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keel::server::enhancer
