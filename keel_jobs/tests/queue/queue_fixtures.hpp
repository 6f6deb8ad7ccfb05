#pragma once

// Requests for the queue's tests.

#include <string>

#include "keel/core/library/job_request.hpp"

namespace keel::jobs::testing {

using core::library::JobKind;
using core::library::JobParams;
using core::library::JobRequest;

/// A valid part id made from a number (base32 letters only).
inline core::dto::PartId part_id(std::uint64_t n) {
  std::string hash(16, 'a');
  for (std::size_t i = 0; i < 16 && n != 0; ++i, n /= 26) hash[15 - i] = char('a' + n % 26);
  return *core::dto::PartId::from_hash16(hash);
}

inline JobParams params_of(JobKind kind) {
  switch (kind) {
    case JobKind::Plan:
      return core::library::PlanJob{};
    case JobKind::Probe:
      return core::library::ProbeJob{};
    case JobKind::Detect:
      return core::library::DetectJob{};
    case JobKind::Thumb:
      return core::library::ThumbJob{};
    case JobKind::Audio:
      return core::library::AudioJob{};
  }
  return core::library::PlanJob{};
}

/// A request for part `n` of `kind`, stamped (`size`, `mtime_ms`).
inline JobRequest request(std::uint64_t n, JobKind kind, std::uint8_t priority = 1,
                          std::uint64_t size = 100, std::int64_t mtime_ms = 1000) {
  const std::string name = "file" + std::to_string(n) + ".mkv";
  JobRequest r{params_of(kind),
               *core::dto::ItemId::from_hash16(part_id(n).text().substr(2)),
               part_id(n),
               "/media/" + name,
               name,
               size,
               mtime_ms,
               priority};
  return r;
}

}  // namespace keel::jobs::testing
