#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/library/job_control.hpp"

namespace keel::core::testing {

/// A `JobControl` that keeps every call in order ("cancel <part> <kind>", "enqueue <part>
/// <kind>", ...) with the requests and cancellations it got. An optional hook runs at the start
/// of every call, e.g. to check which locks the caller holds. Thread-safe.
class FakeJobControl final : public library::JobControl {
 public:
  using Hook = std::function<void()>;

  explicit FakeJobControl(Hook hook = {}) : hook_(std::move(hook)) {}

  library::EnqueueResult enqueue(library::JobRequest request) override {
    call("enqueue", request.key());
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    return library::EnqueueResult::Queued;
  }
  void reprioritize(const library::JobKey& key, std::uint8_t) override {
    call("reprioritize", key);
  }
  void cancel(const library::JobKey& key, std::uint64_t size, std::int64_t mtime_ms) override {
    call("cancel", key);
    std::lock_guard lock(mu_);
    cancellations_.push_back({key, size, mtime_ms});
  }
  void set_paused(bool paused) override {
    if (hook_) hook_();
    std::lock_guard lock(mu_);
    calls_.push_back(paused ? "pause" : "resume");
    paused_ = paused;
  }
  library::JobsSnapshot snapshot() const override {
    std::lock_guard lock(mu_);
    library::JobsSnapshot s;
    s.paused = paused_;
    return s;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<library::JobRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<library::JobCancel> cancellations() const {
    std::lock_guard lock(mu_);
    return cancellations_;
  }

 private:
  void call(const char* what, const library::JobKey& key) {
    if (hook_) hook_();
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(what) + " " + key.part_id.text() + " " +
                     std::string(library::job_kind_text(key.kind)));
  }

  Hook hook_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<library::JobRequest> requests_;
  std::vector<library::JobCancel> cancellations_;
  bool paused_ = false;
};

}  // namespace keel::core::testing
