#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "keel/core/events/event_sink.hpp"

namespace keel::core::testing {

/// An `EventSink` that keeps every event in order. An optional hook runs inside `emit` (before
/// the event is kept), e.g. to check what the producer holds at that moment. Thread-safe.
class RecordingEventSink final : public EventSink {
 public:
  using Hook = std::function<void(const BusEvent&)>;

  explicit RecordingEventSink(Hook hook = {}) : hook_(std::move(hook)) {}

  void emit(BusEvent event) override {
    if (hook_) hook_(event);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  std::vector<BusEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  Hook hook_;
  mutable std::mutex mu_;
  std::vector<BusEvent> events_;
};

}  // namespace keel::core::testing
