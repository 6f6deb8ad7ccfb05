#include "keel/core/events/bus_event.hpp"

namespace keel::core {

std::string_view job_event_kind_text(JobEventKind kind) noexcept {
  switch (kind) {
    case JobEventKind::Probe:
      return "probe";
    case JobEventKind::Thumb:
      return "thumb";
    case JobEventKind::Remux:
      return "remux";
    case JobEventKind::Audio:
      return "audio";
  }
  return "probe";
}

std::string_view job_event_state_text(JobEventState state) noexcept {
  switch (state) {
    case JobEventState::Queued:
      return "queued";
    case JobEventState::Running:
      return "running";
    case JobEventState::Done:
      return "done";
    case JobEventState::Failed:
      return "failed";
  }
  return "queued";
}

}  // namespace keel::core
