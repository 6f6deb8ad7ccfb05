/*
 * Gives job event kinds and states their text by forwarding to to_text.
 */
#include "keel/core/events/bus_event.hpp"

namespace keel::core {

std::string_view job_event_kind_text(JobEventKind kind) noexcept { return to_text(kind); }

std::string_view job_event_state_text(JobEventState state) noexcept { return to_text(state); }

}  // namespace keel::core
