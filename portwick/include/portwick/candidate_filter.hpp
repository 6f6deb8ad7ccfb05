#pragma once

#include <span>
#include <string_view>

namespace portwick {

/// Whether a local network interface may give ICE candidates: loopback, tunnels, VPNs, bridges
/// and virtual machine or container interfaces give none, since a browser cannot reach them.
bool keep_interface(std::string_view name);

/// Whether a local address (4 bytes, or 16 for IPv6) may give ICE candidates: IPv4 only (an
/// IPv4-mapped IPv6 address counts as its IPv4 form), and never loopback, link-local,
/// unspecified, multicast or the shared address space 100.64.0.0/10.
bool keep_address(std::span<const unsigned char> bytes);

}  // namespace portwick
