#include "keel/jobs/probe/probe_job.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "keel/core/probe/probe_file.hpp"

namespace keel::jobs {

std::string probe_time_limit_reason(std::chrono::steady_clock::duration limit) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  if (seconds < 0) seconds = 0;
  return "reading the file took longer than " + std::to_string(seconds) +
         " s (is its drive reachable?)";
}

tl::expected<core::probe::ProbeResult, ProbeJobFailure> probe_ordinary_file(
    const core::probe::FfprobeRunner& runner, const std::filesystem::path& path,
    std::stop_token job_stop, std::chrono::steady_clock::duration limit) {
  using Kind = ProbeJobFailure::Kind;
  if (job_stop.stop_requested()) return tl::unexpected(ProbeJobFailure{Kind::Cancelled, {}});

  // The run is abandoned through one stop source, by the job's stop or by the watchdog.
  std::stop_source abandon;
  std::stop_callback forward(job_stop, [&abandon] { abandon.request_stop(); });
  std::atomic<bool> timed_out{false};
  std::mutex mutex;
  std::condition_variable_any wake;
  auto result = [&] {
    std::jthread watchdog([&](std::stop_token done) {
      std::unique_lock lock(mutex);
      if (!wake.wait_for(lock, done, limit, [] { return false; }) && !done.stop_requested()) {
        timed_out = true;
        abandon.request_stop();
      }
    });
    return core::probe::probe_file(runner, path, abandon.get_token());
  }();  // the watchdog is stopped and joined here

  if (result) return std::move(*result);
  if (job_stop.stop_requested()) return tl::unexpected(ProbeJobFailure{Kind::Cancelled, {}});
  if (timed_out) {
    return tl::unexpected(ProbeJobFailure{Kind::TimedOut, probe_time_limit_reason(limit)});
  }
  const auto& error = result.error();
  std::string reason = error.kind() == core::ErrorKind::Probe ? error.message() : error.text();
  return tl::unexpected(ProbeJobFailure{Kind::Failed, std::move(reason)});
}

}  // namespace keel::jobs
