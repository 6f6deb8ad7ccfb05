/*
 * Probes one file within a time limit and sorts failures into cancelled, timed out and failed. The
 * core probe code knows nothing of limits, so a small adapter passes the limit to the runner and
 * remembers a time-out for the caller to ask about afterwards.
 */
#include "keel/jobs/probe/probe_job.hpp"

#include <utility>

#include "keel/core/probe/probe_file.hpp"

namespace keel::jobs {

// Rounds up, so a limit of 1500 ms reads as "2 s" and a short one does not read as "0 s"; negative
// limits are shown as 0.
std::string probe_time_limit_reason(std::chrono::steady_clock::duration limit) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  if (seconds < 0) seconds = 0;
  return "reading the file took longer than " + std::to_string(seconds) +
         " s (is its drive reachable?)";
}

namespace {

// Hands the limit to the runner and remembers whether the run ran out of time, which
// `probe_file` only sees as an abandoned run.
class BoundRunner final : public core::probe::FfprobeRunner {
 public:
  BoundRunner(const LimitedFfprobeRunner& inner, std::chrono::nanoseconds limit)
      : inner_(inner), limit_(limit) {}

  core::Result<std::string> run(const std::filesystem::path& path,
                                std::stop_token stop) const override {
    auto out = inner_.run_limited(path, std::move(stop), limit_);
    if (out) return std::move(*out);
    if (const core::Error* e = out.error().core_error()) return tl::unexpected(*e);
    if (out.error().kind() == error::ErrorKind::TimedOut) timed_out_ = true;
    return tl::unexpected(core::Error::probe(std::string(core::probe::kRunAbandoned)));
  }
  bool timed_out() const noexcept { return timed_out_; }

 private:
  // Held by reference: the runner must outlive this adapter, which lives only for one call of
  // `probe_ordinary_file`.
  const LimitedFfprobeRunner& inner_;
  std::chrono::nanoseconds limit_;
  // Mutable because the interface's `run` is const.
  mutable bool timed_out_ = false;
};

}  // namespace

tl::expected<core::probe::ProbeResult, ProbeJobFailure> probe_ordinary_file(
    const LimitedFfprobeRunner& runner, const std::filesystem::path& path, std::stop_token job_stop,
    std::chrono::steady_clock::duration limit) {
  using Kind = ProbeJobFailure::Kind;
  if (job_stop.stop_requested()) return tl::unexpected(ProbeJobFailure{Kind::Cancelled, {}});

  BoundRunner bound(runner, limit);
  auto result = core::probe::probe_file(bound, path, job_stop);
  if (result) return std::move(*result);
  // Asked before the time-out, so a job that was stopped counts as cancelled even if its limit ran
  // out too.
  if (job_stop.stop_requested()) return tl::unexpected(ProbeJobFailure{Kind::Cancelled, {}});
  if (bound.timed_out()) {
    return tl::unexpected(ProbeJobFailure{Kind::TimedOut, probe_time_limit_reason(limit)});
  }
  const auto& error = result.error();
  std::string reason = error.kind() == core::ErrorKind::Probe ? error.message() : error.text();
  return tl::unexpected(ProbeJobFailure{Kind::Failed, std::move(reason)});
}

}  // namespace keel::jobs
