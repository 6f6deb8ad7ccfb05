#pragma once

#include "keel/core/events/bus_event.hpp"

namespace keel::core {

/// Where producers put their events. Implementations must be safe from any thread and any task
/// at the same time, must not block and must not fail; a producer may call `emit` while it
/// holds one of its own locks.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(BusEvent event) = 0;
};

}  // namespace keel::core
