#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/jellyfin_source/source.hpp"

/// Finding Jellyfin servers: one question to the discovery port (by default a broadcast on the
/// local network) and a check of this PC's own port 8096.
namespace keel::server::jellyfin_source {

struct DiscoveredServer {
  std::string name;
  /// The base URL to link with.
  std::string address;

  friend bool operator==(const DiscoveredServer&, const DiscoveredServer&) = default;
};

/// The 22 bytes of the question.
inline constexpr std::string_view kDiscoveryQuestion = "who is JellyfinServer?";
/// Each answer is read into a buffer of this size; a longer one arrives cut off and is skipped.
inline constexpr std::size_t kDiscoveryBuffer = 2048;
/// Answers kept from the network, so a flood of datagrams cannot grow the list.
inline constexpr std::size_t kMaxDiscoveryAnswers = 32;

/// One network answer as a row; none when it is not a JSON object with a text Address and
/// Id, comes from a Vorelan Server, or its Address is not an http or https URL. The name is
/// cleaned of control and hidden characters ("Jellyfin" when none is left).
std::optional<DiscoveredServer> read_discovery_answer(std::string_view datagram);

/// Asks, listens for the source's listening time, checks this PC, and returns this PC's row
/// first, then the network answers in the order they came, each address once. Never fails:
/// a socket that cannot be opened, bound or used only ends the network phase.
boost::asio::awaitable<std::vector<DiscoveredServer>> discover(const JellyfinSource& source);

/// [{"name","address"}, ...].
core::json::Value to_json(const std::vector<DiscoveredServer>& rows);

}  // namespace keel::server::jellyfin_source
