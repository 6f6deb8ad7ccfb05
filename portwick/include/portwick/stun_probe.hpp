#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portwick/webrtc_answerer.hpp"

namespace portwick {

/// A STUN server by its IPv4 address, with the name it was listed under.
struct ResolvedStun {
  std::string address;  ///< dotted IPv4
  std::uint16_t port = 0;
};

/// Every listed server that resolves to an IPv4 address, in list order. Blocks on name
/// resolution.
std::vector<ResolvedStun> resolve_stun_servers(const std::vector<StunServer>& servers);

/// A Binding request (RFC 5389) with the given 12-byte transaction id.
std::string stun_binding_request(std::string_view transaction);

/// Whether `message` is a Binding success response to the request of `transaction`.
bool is_stun_binding_success(std::string_view message, std::string_view transaction);

/// Sends a Binding request to every server at once from one socket, again after half of
/// `wait`, and gives the index of the first that answers within `wait`; none when none does.
/// Blocks for at most `wait`.
std::optional<std::size_t> first_answering_stun(const std::vector<ResolvedStun>& servers,
                                                std::chrono::milliseconds wait);

}  // namespace portwick
