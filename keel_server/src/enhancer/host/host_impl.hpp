#pragma once

// The host's state, shared by its two halves (the program and its probe; the worker slots and
// the link).

#include <array>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "keel/jobs/process/live_child.hpp"
#include "keel/server/enhancer/host.hpp"

namespace keel::server::enhancer {

struct ModTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const ModTime&, const ModTime&) = default;
};

/// A started worker; ended once its child's status is known.
struct WorkerSlot {
  std::optional<jobs::process::LiveChild> child;
  std::chrono::steady_clock::time_point started;
  boost::asio::ip::tcp::endpoint addr;
  std::uint16_t companion_port = 0;
  std::uint64_t generation = 0;
  /// A connection to it succeeded.
  bool answered = false;
};

struct SlotState {
  std::optional<WorkerSlot> worker;
  /// Workers in a row that ended before they answered, and when the next may start.
  int early_ends = 0;
  std::chrono::steady_clock::time_point not_before{};
};

struct EnhancerHost::Impl {
  Impl(HostConfig c, std::optional<boost::asio::any_io_executor> blocking_ex);
  ~Impl();

  std::optional<std::filesystem::path> locate() const;
  /// `exe`, after the one search when it is due.
  std::optional<std::filesystem::path> program();
  bool cache_matches(const std::filesystem::path& path, const std::optional<ModTime>& mtime) const;
  ProbeOutcome run_probe(const std::filesystem::path& path) const;
  ProbeOutcome probe(const std::filesystem::path& path);
  std::optional<WorkerSlot> spawn(const std::filesystem::path& path, std::uint16_t companion_port);
  void end_slot(SlotState& state, std::chrono::steady_clock::time_point now);
  /// Keeps what a look at the program that began at `looked_at` found, for `known_features`.
  void note_known(const ProbeOutcome& outcome, std::chrono::steady_clock::time_point looked_at);
  /// The slot's worker when it already runs for `companion_port` (or the upstream worker);
  /// none when finding it may block. Never blocks.
  std::optional<WorkerTarget> running_target(unsigned slot, std::uint16_t companion_port);

  const HostConfig cfg;
  mutable std::mutex mu;
  bool located = false;
  std::optional<std::filesystem::path> exe;
  bool probe_cached = false;
  std::optional<std::filesystem::path> probed_path;
  std::optional<ModTime> probed_modified;
  bool probe_ok = false;
  std::string probe_text;
  /// The outcome of the latest look at the program (or its absence), and when it began.
  std::optional<ProbeOutcome> known;
  std::chrono::steady_clock::time_point known_at{};
  /// The features of `known` and `known_at` in one word (0 while nothing is known), written
  /// with them: every hello asks, from every connection loop, and reads it without the lock.
  std::atomic<std::uint64_t> known_word{0};
  std::mutex probe_run;
  std::array<SlotState, 2> slots;
  std::array<std::mutex, 2> spawn_mu;
  std::atomic<std::uint64_t> next_generation{1};
  /// Requested by `close`: probes and benchmarks in progress are abandoned, no worker starts.
  std::stop_source closing;
  boost::asio::thread_pool spawner;
  std::optional<boost::asio::thread_pool> own_pool;
  boost::asio::any_io_executor blocking;
};

}  // namespace keel::server::enhancer
