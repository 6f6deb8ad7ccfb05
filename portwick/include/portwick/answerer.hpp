#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "portwick/link.hpp"

namespace portwick {

/// An accepted link's peer connection from its answer to its end.
class Relay {
 public:
  virtual ~Relay() = default;
  /// Relays until the link is over, on the link's task, reading the link only through `reader`
  /// (the same buffered reader that read the hello).
  virtual boost::asio::awaitable<void> pump(BufferedReader& reader) = 0;
  /// Closes the peer connection without waiting for the WebRTC stack's own tasks.
  virtual void close() noexcept = 0;
};

/// Answers the offer of a link whose hello was accepted. One answerer serves every link, from
/// several strands at once, so it keeps no state of its own between calls.
class Answerer {
 public:
  virtual ~Answerer() = default;
  /// Answers `offer` and sends the answer frame on `link`, under the link's deadline. Gives the
  /// relay, or the error text that goes back in a type 2 frame.
  virtual boost::asio::awaitable<tl::expected<std::unique_ptr<Relay>, std::string>> open(
      std::shared_ptr<Link> link, std::string offer) = 0;
};

}  // namespace portwick
