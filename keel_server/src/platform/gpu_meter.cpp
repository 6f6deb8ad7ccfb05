/*
 * Runs nvidia-smi on a thread of its own and keeps the latest kCapacity readings for averaging.
 * The tool's output goes through LineReader, which cuts it into lines, and Usage::parse, which
 * turns a line into numbers. The thread and the meter share the readings, their mutex and the
 * sampling flag through a shared_ptr. When the tool ends, for whatever reason, sampling turns
 * false and the thread finishes without a retry.
 */
#include "keel/server/platform/gpu_meter.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/process/run.hpp"

namespace keel::server::platform {

namespace {

namespace process = jobs::process;

// Thrown by the observer to end the run when the tool writes something that is no reading.
struct StopReading : std::runtime_error {
  StopReading() : std::runtime_error("gpu meter output ended") {}
};

// Splits the tool's output into lines and records each reading.
class LineReader final : public process::OutputObserver {
 public:
  explicit LineReader(std::function<void(std::string_view)> on_line)
      : on_line_(std::move(on_line)) {}

  // Chunks can end in the middle of a line, so line_ carries the unfinished part over to the next
  // call. The length limit counts a trailing '\r' too.
  void on_stdout(std::string_view chunk) override {
    for (char c : chunk) {
      if (c != '\n') {
        // A line that never ends is no reading: stop before it grows.
        if (line_.size() >= GpuMeter::kMaxLine) throw StopReading();
        line_.push_back(c);
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (!core::text::is_valid_utf8(line_)) throw StopReading();
      on_line_(line_);
      line_.clear();
    }
  }
  void on_stderr(std::string_view) override {}

 private:
  std::function<void(std::string_view)> on_line_;
  std::string line_;
};

}  // namespace

// Needs exactly five finite numbers: three percentages, then used and total memory. "35, 10, 0,
// 2048, 8192" gives 0.35, 0.10, 0.0, 2048 and 8192. A total of zero is refused.
std::optional<Usage> Usage::parse(std::string_view line) {
  if (line.size() > GpuMeter::kMaxLine) return std::nullopt;
  std::vector<double> values;
  while (true) {
    const auto comma = line.find(',');
    const std::string piece = core::text::trim_white_space(line.substr(0, comma));
    const auto v = core::num::parse_f64(piece);
    // nvidia-smi writes "[N/A]" or "[Not Supported]" for what it cannot read; "inf" and "nan"
    // are no readings either.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    values.push_back(*v);
    if (values.size() > 5) return std::nullopt;
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (values.size() != 5 || !(values[4] > 0.0)) return std::nullopt;
  return Usage{values[0] / 100.0, values[1] / 100.0, values[2] / 100.0, values[3], values[4]};
}

GpuMeter::GpuMeter(std::string program) : program_(std::move(program)) {}

// The stop request reaches the tool through opts.stop, which lets the join finish although the
// tool would otherwise run on.
GpuMeter::~GpuMeter() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// Only the first call starts a thread, and later calls do nothing even after the tool has ended.
// sampling is set before the thread exists, otherwise it could overwrite the false that a quickly
// failing thread stores.
void GpuMeter::start() {
  if (started_.exchange(true)) return;
  shared_->sampling = true;
  // The thread gets its own copies of the pointer and the program name and so does not touch the
  // meter object.
  thread_ = std::jthread([shared = shared_, program = program_](std::stop_token stop) {
    read_loop(shared, program, std::move(stop));
  });
}

void GpuMeter::read_loop(std::shared_ptr<Shared> shared, std::string program,
                         std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "gpu-meter");
  // The order of the queried fields must match the order in which Usage::parse reads them. "-lms
  // 1000" repeats the query every 1000 ms, and "nounits" leaves bare numbers that parse_f64 can
  // read.
  process::Command cmd{program,
                       {"--id=0",
                        "--query-gpu=utilization.gpu,utilization.encoder,utilization.decoder,"
                        "memory.used,memory.total",
                        "--format=csv,noheader,nounits", "-lms", "1000"},
                       std::nullopt,
                       std::nullopt};
  process::RunOptions opts;
  opts.stop = stop;
  // A line that does not parse is skipped and the run goes on, so one unreadable value costs only
  // that reading.
  LineReader reader([&](std::string_view line) {
    auto usage = Usage::parse(line);
    if (!usage) return;
    std::lock_guard lock(shared->mutex);
    if (shared->readings.size() >= kCapacity) shared->readings.pop_front();
    shared->readings.emplace_back(std::chrono::steady_clock::now(), *usage);
  });
  // Starts as a failure because a StopReading leaves the assignment below undone. The result then
  // passes both error checks and ends in the warning.
  tl::expected<process::ExitStatus, process::ProcessError> ran =
      tl::unexpected(process::ProcessError{process::ProcessErrc::PollFailed, 0});
  try {
    // The reader's refusal ends the run and kills the tool.
    ran = process::run(cmd, opts, reader);
  } catch (const StopReading&) {
  }
  shared->sampling = false;
  if (!ran && ran.error().code == process::ProcessErrc::SpawnFailed) {
    KEEL_INFO("nvidia-smi is not available: the capacity check uses its fixed rule error={}",
                 ran.error().text());
    return;
  }
  // A cancelled run is the normal end after a stop request, so it is not logged.
  if (!ran && ran.error().code == process::ProcessErrc::Cancelled) return;
  KEEL_WARN("nvidia-smi stopped: the capacity check uses its fixed rule");
}

// Adds a reading with a time chosen by the caller, under the same limit as the reading thread: the
// oldest one goes when the queue is full.
void GpuMeter::record(Instant at, const Usage& usage) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->readings.size() >= kCapacity) shared_->readings.pop_front();
  shared_->readings.emplace_back(at, usage);
}

// Averages the three loads over the window, but reports the highest memory use in it, since a mean
// would hide a peak. The total is taken from the last reading that counts.
std::optional<Usage> GpuMeter::average(std::chrono::duration<double> window, Instant now) const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  Usage sum;
  double most_used = 0.0;
  double total = 0.0;
  for (const auto& [at, u] : shared_->readings) {
    // A reading stamped after `now` counts as brand new.
    const std::chrono::duration<double> age =
        at > now ? std::chrono::duration<double>::zero() : now - at;
    if (age > window) continue;
    ++n;
    sum.compute += u.compute;
    sum.encoder += u.encoder;
    sum.decoder += u.decoder;
    most_used = std::max(most_used, u.memory_used_mb);
    total = u.memory_total_mb;
  }
  // At one reading a second, two thirds of the window must be covered: a 30 second window needs 20
  // readings. The test for zero guards the divisions below when the window is very short.
  if (n == 0 || static_cast<double>(n) < window.count() * 2.0 / 3.0) return std::nullopt;
  const double d = static_cast<double>(n);
  return Usage{sum.compute / d, sum.encoder / d, sum.decoder / d, most_used, total};
}

}  // namespace keel::server::platform
