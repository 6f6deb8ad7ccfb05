#pragma once

// A background sampler of GPU use, read from NVIDIA's command-line monitor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace keel::server::platform {

/// One GPU reading. Utilisations are fractions (the tool's percentages / 100).
struct Usage {
  double compute = 0.0;
  double encoder = 0.0;
  double decoder = 0.0;
  double memory_used_mb = 0.0;
  double memory_total_mb = 0.0;

  /// Five comma-separated numbers (utilisation of shader, encoder and decoder in percent, used
  /// and total memory in MB); none unless each piece reads as a finite number and the total
  /// memory is above 0. Lines longer than `kMaxLine` are refused unread.
  static std::optional<Usage> parse(std::string_view line);

  friend bool operator==(const Usage&, const Usage&) = default;
};

/// Samples the GPU once a second on its own thread "gpu-meter", started by the first `start`
/// and never again; without the tool it logs one line and stays empty. Keeps the last 60
/// readings. Shared by the request handlers (readers) and the sampler (writer).
class GpuMeter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kCapacity = 60;
  /// The longest line of the tool's output that is looked at; longer ones end the sampling.
  static constexpr std::size_t kMaxLine = 512;

  /// `program`: the tool, a bare name found on the PATH.
  explicit GpuMeter(std::string program = "nvidia-smi");
  /// Stops the tool and waits for the sampler.
  ~GpuMeter();
  GpuMeter(const GpuMeter&) = delete;
  GpuMeter& operator=(const GpuMeter&) = delete;

  /// Starts the sampler the first time; later calls return at once.
  void start();
  /// Adds a reading, dropping the oldest one when 60 are held.
  void record(Instant at, const Usage& usage);
  /// The means over the readings at most `window` old (a reading after `now` counts as new),
  /// the largest used memory and the newest total; none with fewer readings than two thirds
  /// of the window's seconds.
  std::optional<Usage> average(std::chrono::duration<double> window, Instant now) const;
  /// Whether the sampler still reads the tool (for tests and the window).
  bool sampling() const noexcept { return shared_->sampling.load(); }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::deque<std::pair<Instant, Usage>> readings;
    std::atomic<bool> sampling{false};
  };
  static void read_loop(std::shared_ptr<Shared> shared, std::string program, std::stop_token stop);

  std::string program_;
  std::atomic<bool> started_{false};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::jthread thread_;
};

}  // namespace keel::server::platform
