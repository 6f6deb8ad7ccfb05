/*
 * Decides which local interfaces and addresses may give ICE candidates: names go through
 * lower-cased text matching, addresses through a small table of masked IPv4 nets. The two checks
 * are independent, keep no state, and answer true for whatever no rule turns down.
 */
#include "portwick/candidate_filter.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "keel/core/ascii.hpp"

namespace portwick {

namespace {

constexpr std::array<std::string_view, 15> kRejectedParts = {
    "vethernet", "wsl",       "hyper-v",    "nordlynx", "nordvpn",
    "openvpn",   "wireguard", "tailscale",  "zerotier", "bluetooth",
    "loopback",  "docker",    "virtualbox", "vmware",   "parallels"};

// These match only at the start of a name, since short ones such as "tap" or "gif" could turn up
// inside unrelated names.
constexpr std::array<std::string_view, 17> kRejectedPrefixes = {
    "utun",  "tun",     "tap",  "wg",  "veth", "br-", "bridge", "docker", "virbr",
    "vmnet", "vboxnet", "awdl", "llw", "anpi", "gif", "stf",    "zt"};

struct Net {
  std::uint32_t base;
  std::uint32_t mask;
};

constexpr Net kRejectedNets[] = {
    {0x7F000000u, 0xFF000000u},  // loopback 127.0.0.0/8
    {0xA9FE0000u, 0xFFFF0000u},  // link-local 169.254.0.0/16
    {0xE0000000u, 0xF0000000u},  // multicast 224.0.0.0/4
    {0x64400000u, 0xFFC00000u},  // shared address space 100.64.0.0/10
};

}  // namespace

bool keep_interface(std::string_view name) {
  const std::string lowered = keel::core::ascii::lowered(name);
  if (lowered == "lo" || lowered == "lo0") return false;
  for (auto part : kRejectedParts) {
    if (lowered.find(part) != std::string::npos) return false;
  }
  for (auto prefix : kRejectedPrefixes) {
    if (lowered.starts_with(prefix)) return false;
  }
  return true;
}

bool keep_address(std::span<const unsigned char> bytes) {
  std::span<const unsigned char> v4;
  if (bytes.size() == 4) {
    v4 = bytes;
  } else if (bytes.size() == 16) {
    for (std::size_t i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    // Of the 16-byte addresses only IPv4-mapped ones (::ffff:a.b.c.d) get through, judged by their
    // last four bytes.
    if (bytes[10] != 0xFF || bytes[11] != 0xFF) return false;
    v4 = bytes.subspan(12);
  } else {
    return false;
  }
  const std::uint32_t a = (std::uint32_t{v4[0]} << 24) | (std::uint32_t{v4[1]} << 16) |
                          (std::uint32_t{v4[2]} << 8) | std::uint32_t{v4[3]};
  if (a == 0) return false;
  for (const auto& net : kRejectedNets) {
    if ((a & net.mask) == net.base) return false;
  }
  return true;
}

}  // namespace portwick
