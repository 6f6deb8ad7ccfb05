#pragma once

// The real library model behind the real hub, filled with titles the way the watcher and the
// job system would: each file seen, settled after the settle time, and probed.

#include <memory>
#include <string>
#include <vector>

#include "keel/core/events/event_bus.hpp"
#include "keel/core/library/hub.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "library/library_fixture.hpp"

namespace keel::server::testing {

struct RealLibrary {
  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  std::shared_ptr<core::EventBus> bus = core::EventBus::make();
  std::shared_ptr<core::library::LibraryHub> hub;

  RealLibrary() {
    auto config = core::library::fixture::ModelRig::default_config();
    hub = core::library::LibraryHub::make(std::make_unique<core::library::LibraryModel>(config),
                                          clock, bus);
  }

  /// Adds the files of `dir` as ready, probed titles (600 s each).
  void add(const std::string& dir, const std::vector<std::string>& names) {
    using namespace core::library;
    std::vector<FileSeen> files;
    for (const auto& n : names) files.push_back(fixture::seen(dir, n));
    for (const auto& f : files) (void)hub->apply(Observation(f));
    clock->advance(std::chrono::seconds(11));
    for (const auto& f : files) {
      (void)hub->apply(Observation(fixture::settled(f.key, f.size, f.mtime_ms)));
    }
    for (const auto& f : files) {
      const auto part = *hub->with_library(
          [&](Library& m) { return static_cast<LibraryModel&>(m).file(f.key)->part_id; });
      (void)hub->apply(Observation(JobFinished{
          part, JobKind::Probe, JobOutcome{fixture::probe_of("h264", 600)}, f.size, f.mtime_ms}));
    }
  }
};

}  // namespace keel::server::testing
