#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// Finding how large an SCTP packet may be on a data channel's path, by probes (packetization
/// layer path MTU discovery): a HEARTBEAT padded to the size in question goes out, and its
/// HEARTBEAT ACK says that packets of that size arrive. Every packet carries a fixed cost at
/// both ends, the browser's network process above all, so fewer and larger packets move more
/// data; until a size is confirmed the association keeps the 1,200 bytes every path takes.
namespace portwick::mtu {

/// What every path is assumed to carry.
inline constexpr std::size_t kBaseSize = 1200;
/// The sizes probed, largest first: the largest packet a browser reads from one DTLS record
/// (its records may be 2,048 bytes whole), then one that a 1,500-byte link carries unfragmented
/// inside IPv4, UDP and DTLS.
inline constexpr std::array<std::size_t, 2> kProbeSizes{2008, 1432};
/// A probe that is not answered within this is sent again, at most `kTries` times a size.
inline constexpr std::chrono::milliseconds kRetry{300};
inline constexpr int kTries = 3;

/// The ports and the peer's verification tag of a packet that this side sent on the
/// established association (its first chunk DATA or SACK); nothing for any other packet.
std::optional<std::array<std::uint8_t, 8>> addressing(std::string_view packet);

/// A probe of exactly `size` bytes (a multiple of 4, at least 36): a HEARTBEAT whose
/// information carries `nonce` and the size, then a PAD chunk, with its CRC32c.
std::string probe(std::span<const std::uint8_t, 8> addressing, std::uint32_t nonce,
                  std::size_t size);

/// The size that `packet` confirms when it carries the HEARTBEAT ACK of one of our probes with
/// `nonce`. The SCTP stack passes over such an ACK, whose information is not its own.
std::optional<std::size_t> confirmed(std::string_view packet, std::uint32_t nonce);

/// The search over `kProbeSizes`: each size is probed up to `kTries` times; the first answered
/// ends it, and when none is, the base size stays.
class Prober {
 public:
  /// The size to probe now, or nothing (a probe is under way, or the search is over).
  std::optional<std::size_t> due(std::chrono::steady_clock::time_point now);
  /// A probe of `size` was answered.
  void answered(std::size_t size);
  /// A new path: the search starts again from the largest size up to `largest`.
  void restart(std::size_t largest = kProbeSizes.front());
  bool searching() const noexcept { return next_ < kProbeSizes.size() && !found_; }
  /// The confirmed size, or the base size.
  std::size_t size() const noexcept { return found_ ? *found_ : kBaseSize; }

 private:
  std::size_t next_ = 0;
  int tries_ = 0;
  std::optional<std::chrono::steady_clock::time_point> sent_;
  std::optional<std::size_t> found_;
};

}  // namespace portwick::mtu
