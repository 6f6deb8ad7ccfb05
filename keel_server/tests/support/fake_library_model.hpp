/*
 * Splits a library update into two calls: handle only counts an observation and marks a change,
 * and finish turns the mark into a new snapshot. The test holds a shared Control, through which it
 * sets the items, switches failure on and reads the count, while the hub owns the model.
 * FakeLibrary builds the two together.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "keel/core/library/hub.hpp"
#include "keel/core/library/library.hpp"

namespace keel::server::testing {

/// A library model for server tests: any observation publishes a new snapshot holding the
/// items given to `set_items` (revision raised by one); `fail` makes the next finish fail.
class FakeLibraryModel final : public core::library::Library {
 public:
  // Shared by the test and the model; handle and finish take mu, so a test holds it too when it
  // touches the fields.
  struct Control {
    std::mutex mu;
    std::vector<core::dto::ItemRecord> items;
    bool fail = false;
    int handled = 0;
  };

  explicit FakeLibraryModel(std::shared_ptr<Control> control)
      : control_(std::move(control)), snapshot_(core::library::LibrarySnapshot::empty_at(1, 0)) {}

  void set_now(std::int64_t now_ms, std::uint64_t) override { now_ms_ = now_ms; }
  void handle(core::library::Observation, std::int64_t, std::uint64_t) override {
    std::lock_guard lock(control_->mu);
    ++control_->handled;
    changed_ = true;
  }
  core::Result<core::library::Applied> finish(std::int64_t now_ms) override {
    std::lock_guard lock(control_->mu);
    // Returns before changed_ is cleared, so the change is kept and published by the first finish
    // after fail is set back to false. Nothing here resets fail.
    if (control_->fail) return tl::make_unexpected(core::Error::state("rebuild failed"));
    core::library::Applied out;
    // Several observations before one finish make one snapshot: three calls to handle at revision
    // 1 give handled 3 and revision 2. With no change, out carries no new snapshot.
    if (changed_) {
      changed_ = false;
      snapshot_ = std::make_shared<const core::library::LibrarySnapshot>(snapshot_->revision() + 1,
                                                                         now_ms, control_->items);
      out.snapshot = snapshot_;
    }
    return out;
  }
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override {
    return snapshot_;
  }
  core::library::Generations generations() const override { return {}; }
  std::vector<core::library::FileKey> tracked_files() const override { return {}; }
  std::vector<core::library::SettleCandidate> settle_candidates(std::int64_t,
                                                                std::uint64_t) const override {
    return {};
  }
  std::optional<std::vector<core::library::ItemFile>> item_files(
      const core::dto::ItemId&) const override {
    return std::nullopt;
  }
  const core::library::ProgressStore& progress() const override { return progress_; }
  core::library::UserMarks marks() const override { return {}; }
  const core::library::LibraryConfig& config() const override { return config_; }

 private:
  core::library::ProgressStore progress_;
  core::library::LibraryConfig config_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot_;
  std::int64_t now_ms_ = 0;
  bool changed_ = false;
};

/// A hub over a `FakeLibraryModel`, with its control.
struct FakeLibrary {
  // Declared before hub because hub's initialiser passes it to the model.
  std::shared_ptr<FakeLibraryModel::Control> control =
      std::make_shared<FakeLibraryModel::Control>();
  std::shared_ptr<core::library::LibraryHub> hub;

  FakeLibrary(std::shared_ptr<const core::Clock> clock, std::shared_ptr<core::EventSink> events)
      : hub(core::library::LibraryHub::make(std::make_unique<FakeLibraryModel>(control),
                                            std::move(clock), std::move(events))) {}
};

}  // namespace keel::server::testing
