#pragma once

#include <cstddef>
#include <memory>

#include "keel/core/events/bus_event.hpp"
#include "keel/core/events/event_sink.hpp"
#include "keel/core/sync/broadcast_channel.hpp"

namespace keel::core {

/// The one broadcast bus of a running server. It keeps no receiver of its own: listeners
/// subscribe and get, in order, every event emitted after they subscribed; one that falls more
/// than `kCapacity` events behind loses the oldest and learns from its next receive how many it
/// missed (`BroadcastErrorKind::Lagged`). Shared (`std::shared_ptr`) between the composition
/// root and every producer; safe from any thread.
class EventBus final : public EventSink {
 public:
  static constexpr std::size_t kCapacity = 1024;

  EventBus() : tx_(kCapacity) {}
  static std::shared_ptr<EventBus> make() { return std::make_shared<EventBus>(); }

  /// Sends to every current subscriber. With none the event is dropped without a report. Never
  /// waits for a subscriber and never fails.
  void emit(BusEvent event) override { tx_.send(std::move(event)); }

  /// A receiver that gets every event emitted from now on; Closed after `close` once it has
  /// read everything.
  BroadcastReceiver<BusEvent> subscribe() const { return tx_.subscribe(); }
  std::size_t subscriber_count() const { return tx_.receiver_count(); }

  /// Ends the bus: later events are dropped, subscribers get what was sent and then Closed.
  void close() noexcept { tx_.close(); }

 private:
  BroadcastSender<BusEvent> tx_;
};

}  // namespace keel::core
