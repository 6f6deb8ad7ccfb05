#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keel/core/events/bus_event.hpp"
#include "keel/core/events/sse_event.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// GET /v1/events: the server-sent event stream of library and job events.
namespace keel::server::api::events {

using Instant = std::chrono::steady_clock::time_point;

/// How long a repeated job progress or a new library revision is held back.
inline constexpr std::chrono::milliseconds kHold{500};
/// Frames queued between a stream's producer and its connection.
inline constexpr std::size_t kFrameQueue = 32;
inline constexpr std::string_view kPingFrame = ": ping\n\n";

/// Decides when library and job events of one stream go out: a library revision at most every
/// `hold` and never twice in a row, a job's progress at most every `hold` per (item, part,
/// kind) with the newest value winning, and a change of job state at once. Pure; one per
/// stream.
class Coalescer {
 public:
  explicit Coalescer(std::chrono::milliseconds hold = kHold) : hold_(hold) {}

  /// A revision to announce, replacing an older pending one.
  void library(std::uint64_t revision) { pending_revision_ = revision; }
  /// The events to send now for this job event.
  std::vector<core::SseEvent> job(const core::JobEvent& event, Instant now);
  /// The held events that are due: the library event first, then job events.
  std::vector<core::SseEvent> release(Instant now);
  /// When the earliest held event becomes due; none when nothing is held.
  std::optional<Instant> next_wakeup() const;

 private:
  struct Key {
    core::dto::ItemId item;
    core::dto::PartId part;
    core::JobEventKind kind;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    core::JobEventState state;
    Instant sent;
    std::optional<core::JobEvent> pending;
  };

  std::chrono::milliseconds hold_;
  std::optional<std::uint64_t> pending_revision_;
  std::optional<std::uint64_t> sent_revision_;
  std::optional<Instant> sent_at_;
  std::unordered_map<Key, Entry, KeyHash> jobs_;
};

/// The bye frame: event "bye" with {"reason":"shutdown"}.
std::string bye();

/// GET /v1/events: 200 text/event-stream; the body is fed by a producer task of its own.
boost::asio::awaitable<transport::http::Response> get_events(const ApiState& state,
                                                             transport::http::Request& req);

}  // namespace keel::server::api::events
