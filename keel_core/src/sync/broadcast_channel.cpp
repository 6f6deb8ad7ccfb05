/*
 * Gives each broadcast error kind a fixed phrase and builds the full error text from it.
 */
#include "keel/core/sync/broadcast_channel.hpp"

namespace keel::core {

std::string_view broadcast_error_phrase(BroadcastErrorKind kind) noexcept {
  switch (kind) {
    case BroadcastErrorKind::Empty:
      return "no value is waiting";
    case BroadcastErrorKind::Closed:
      return "the channel is closed";
    case BroadcastErrorKind::Lagged:
      return "the receiver fell behind and missed values";
  }
  // Also answers for a value that no case names.
  return "the channel is closed";
}

std::string BroadcastError::text() const {
  std::string out(broadcast_error_phrase(kind));
  // With 3 missed values the text ends in "missed values: 3".
  if (kind == BroadcastErrorKind::Lagged) {
    out.append(": ").append(std::to_string(missed));
  }
  return out;
}

}  // namespace keel::core
