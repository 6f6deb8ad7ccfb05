#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "keel/core/events/bus_event.hpp"

namespace keel::core {

/// The part of a bus event that clients of the event stream see.
struct SseEvent {
  /// "library": the revision of the library snapshot that is now current.
  struct Library {
    std::uint64_t revision = 0;
    friend bool operator==(const Library&, const Library&) = default;
  };
  /// "job".
  using Job = JobEvent;
  /// "bye": the stream ends.
  struct Bye {
    std::string reason;
    friend bool operator==(const Bye&, const Bye&) = default;
  };

  using Value = std::variant<Library, Job, Bye>;
  Value value;

  /// The event name: "library", "job" or "bye".
  std::string_view name() const noexcept;

  /// The members as one compact JSON object in written order: {"revision":7};
  /// {"item_id":"i_…","part_id":"p_…","kind":"probe","state":"running","progress":0.5} with the
  /// progress as the shortest text that reads back to the same f32 ("1.0" for 1, null when not
  /// finite); {"reason":"…"} with the standard JSON escapes. Always one line.
  std::string data_json() const;

  /// "event: <name>\ndata: <data_json>\n\n". Lines end with a line feed only.
  std::string to_frame() const;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

}  // namespace keel::core
