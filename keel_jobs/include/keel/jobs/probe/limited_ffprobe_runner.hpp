#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "keel/core/probe/ffprobe_runner.hpp"
#include "keel/jobs/error/error.hpp"

namespace keel::jobs {

/// The limit of a run asked for without one (the read-back of a converted sound track).
inline constexpr std::chrono::seconds kDefaultFfprobeLimit{120};

/// An `FfprobeRunner` that bounds a run itself: the process layer kills ffprobe at the limit,
/// so a job needs no watchdog of its own.
class LimitedFfprobeRunner : public core::probe::FfprobeRunner {
 public:
  /// Runs ffprobe over `path` as `run` does, killed when `stop` is requested (`Cancelled`) or
  /// `limit` passes (`TimedOut`). Every other failure is a `CoreError` holding the `Probe`
  /// error that `run` gives. Blocking.
  virtual error::Result<std::string> run_limited(
      const std::filesystem::path& path, std::stop_token stop,
      std::optional<std::chrono::nanoseconds> limit) const = 0;

  /// Bounded by `kDefaultFfprobeLimit`, so that no caller can wait on ffprobe for ever. A
  /// stopped run gives the `Probe` error `kRunAbandoned`, one out of time the text of
  /// `TimedOut` as its message.
  core::Result<std::string> run(const std::filesystem::path& path,
                                std::stop_token stop) const final;
};

}  // namespace keel::jobs
