#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/json.hpp"
#include "keel/server/enhancer/level.hpp"

// Small stand-ins for the parts the server start builds that have not landed yet (the
// enhancer host, the GPU slots and screens, the remote hub, the TVmaze cache).
// Each keeps the shape the server start and the handle use, and does nothing else.
namespace keel::server {

/// The enhancer worker's host.
class EnhancerHost {
 public:
  static std::shared_ptr<EnhancerHost> make() { return std::make_shared<EnhancerHost>(); }
  /// Starts the worker ahead of the first enhanced stream; the stand-in only counts calls.
  void warm(std::uint16_t port);
  std::uint32_t warm_calls() const noexcept { return warm_calls_.load(); }
  std::uint16_t last_port() const noexcept { return last_port_.load(); }

  // Capabilities: the stand-in has no worker, so it can do none of them.
  bool is_available() const noexcept { return false; }
  bool interpolates() const noexcept { return false; }
  bool upscales() const noexcept { return false; }
  bool shader_upscales() const noexcept { return false; }
  bool burns_subtitles() const noexcept { return false; }
  bool encodes_two_views() const noexcept { return false; }
  /// What the planner may plan on this computer; the real host may probe its worker for it
  /// (callers run it on the blocking pool).
  enhancer::EnhanceLevel level() const { return enhancer::EnhanceLevel::off(); }
  /// The worker's benchmark report; the stand-in has no worker program to run.
  tl::expected<core::json::Value, std::string> benchmark() const {
    return tl::unexpected(std::string(kNoBenchmark));
  }
  static constexpr const char* kNoBenchmark =
      "No Sheenvale here: the benchmark is the Windows enhancer's.";

 private:
  std::atomic<std::uint32_t> warm_calls_{0};
  std::atomic<std::uint16_t> last_port_{0};
};

/// One screen of the window's Screens page.
struct ScreenEntry {
  std::string name;
  /// 1 playing, 2 paused, 3 stopped.
  int state = 3;
  std::int64_t at_ms = 0;
  friend bool operator==(const ScreenEntry&, const ScreenEntry&) = default;
};

/// Who holds the enhancer's GPU slots.
class GpuLeases {
 public:
  std::vector<std::string> holders(std::int64_t /*monotonic_ms*/) const { return {}; }
};

/// The screens that reported playback.
class Screens {
 public:
  std::vector<ScreenEntry> snapshot(const std::vector<std::string>& /*holders*/,
                                    std::int64_t /*arg*/) const {
    return {};
  }
};

/// Remote access: the stand-in has no endpoint identity, so there is no node id.
class RemoteHub {
 public:
  RemoteHub(std::filesystem::path data_dir, std::shared_ptr<const core::Clock> clock)
      : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {}
  std::optional<std::string> node_id() const { return std::nullopt; }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<const core::Clock> clock_;
};

/// The TVmaze show-details cache.
class TvmazeCache {
 public:
  TvmazeCache(std::filesystem::path data_dir, std::filesystem::path cache_dir)
      : data_dir_(std::move(data_dir)), cache_dir_(std::move(cache_dir)) {}

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
};

}  // namespace keel::server
