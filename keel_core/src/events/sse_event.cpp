/*
 * Turns one event into the text of a server-sent events frame. to_frame joins the event name and
 * the JSON from data_json. Both choose by the alternative the variant holds, one by index and the
 * other by type, so a new event has to be added to both.
 */
#include "keel/core/events/sse_event.hpp"

#include <cmath>

#include "keel/core/json.hpp"

namespace keel::core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view SseEvent::name() const noexcept {
  // These numbers follow the order of the variant's alternatives. Reordering them would change the
  // names sent without a compile error, while data_json would still match by type.
  switch (value.index()) {
    case 0:
      return "library";
    case 1:
      return "job";
    default:
      return "bye";
  }
}

std::string SseEvent::data_json() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const Library& e) {
                   out.append("{\"revision\":").append(std::to_string(e.revision)).push_back('}');
                 },
                 [&](const Job& e) {
                   out.append("{\"item_id\":");
                   json::append_string(out, e.item_id.view());
                   out.append(",\"part_id\":");
                   json::append_string(out, e.part_id.view());
                   out.append(",\"kind\":");
                   json::append_string(out, job_event_kind_text(e.kind));
                   out.append(",\"state\":");
                   json::append_string(out, job_event_state_text(e.state));
                   out.append(",\"progress\":");
                   // JSON has no NaN or infinity, so such a progress value is sent as null.
                   out.append(std::isfinite(e.progress) ? json::format_f32(e.progress) : "null");
                   out.push_back('}');
                 },
                 [&](const Bye& e) {
                   out.append("{\"reason\":");
                   json::append_string(out, e.reason);
                   out.push_back('}');
                 },
             },
             value);
  return out;
}

std::string SseEvent::to_frame() const {
  std::string out("event: ");
  // The empty line made by the last two newlines ends the frame; without it the receiver would
  // keep waiting for more fields.
  out.append(name()).append("\ndata: ").append(data_json()).append("\n\n");
  return out;
}

}  // namespace keel::core
