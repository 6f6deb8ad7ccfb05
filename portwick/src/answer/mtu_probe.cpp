#include "portwick/mtu_probe.hpp"

#include <algorithm>

#include "keel/core/bytes.hpp"
#include "portwick/sctp_checksum.hpp"

namespace portwick::mtu {

namespace bytes = keel::core::bytes;

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kHeartbeat = 4;
constexpr std::uint8_t kHeartbeatAck = 5;
// Its two high bits tell a receiver that does not know it to skip it silently.
constexpr std::uint8_t kPad = 0x84;
constexpr std::uint16_t kHeartbeatInfo = 1;
// The information: a mark, the nonce and the probed size. Its length differs from the SCTP
// stack's own heartbeat information, so the stack passes over the ACK.
constexpr std::array<std::uint8_t, 4> kMark{'p', 'w', 'm', 't'};
constexpr std::size_t kInfo = 4 + 12;
constexpr std::size_t kHeartbeatChunk = 4 + kInfo;
constexpr std::size_t kSmallest = kCommonHeader + kHeartbeatChunk + 4;

bytes::Bytes view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<std::array<std::uint8_t, 8>> addressing(std::string_view packet) {
  const auto b = view(packet);
  const auto first = bytes::u8(b, kCommonHeader);
  if (!first || (*first != kData && *first != kSack)) return std::nullopt;
  std::array<std::uint8_t, 8> out{};
  std::copy_n(b.begin(), out.size(), out.begin());
  return out;
}

std::string probe(std::span<const std::uint8_t, 8> addressing, std::uint32_t nonce,
                  std::size_t size) {
  size = std::max(size, kSmallest) & ~std::size_t{3};
  std::string out(size, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  std::copy(addressing.begin(), addressing.end(), p);
  std::uint8_t* chunk = p + kCommonHeader;
  chunk[0] = kHeartbeat;
  bytes::put_be16(chunk + 2, static_cast<std::uint16_t>(kHeartbeatChunk));
  bytes::put_be16(chunk + 4, kHeartbeatInfo);
  bytes::put_be16(chunk + 6, static_cast<std::uint16_t>(kInfo));
  std::copy(kMark.begin(), kMark.end(), chunk + 8);
  bytes::put_be32(chunk + 12, nonce);
  bytes::put_be32(chunk + 16, static_cast<std::uint32_t>(size));
  std::uint8_t* pad = chunk + kHeartbeatChunk;
  pad[0] = kPad;
  bytes::put_be16(pad + 2, static_cast<std::uint16_t>(size - kCommonHeader - kHeartbeatChunk));
  sctp::seal({p, size});
  return out;
}

std::optional<std::size_t> confirmed(std::string_view packet, std::uint32_t nonce) {
  const auto b = view(packet);
  for (std::uint64_t at = kCommonHeader;;) {
    const auto type = bytes::u8(b, at);
    const auto length = bytes::be16(b, at + 2);
    if (!type || !length || *length < 4 || !bytes::fits(b, at, *length)) return std::nullopt;
    if (*type == kHeartbeatAck && *length == kHeartbeatChunk &&
        bytes::be16(b, at + 4) == kHeartbeatInfo && bytes::be16(b, at + 6) == kInfo &&
        std::equal(kMark.begin(), kMark.end(), b.begin() + static_cast<std::ptrdiff_t>(at) + 8) &&
        bytes::be32(b, at + 12) == nonce) {
      const std::size_t size = *bytes::be32(b, at + 16);
      if (std::find(kProbeSizes.begin(), kProbeSizes.end(), size) == kProbeSizes.end()) {
        return std::nullopt;
      }
      return size;
    }
    at += (*length + 3u) & ~3u;
  }
}

std::optional<std::size_t> Prober::due(std::chrono::steady_clock::time_point now) {
  if (!searching()) return std::nullopt;
  if (sent_) {
    if (now - *sent_ < kRetry) return std::nullopt;
    if (tries_ >= kTries) {
      ++next_;
      tries_ = 0;
      if (!searching()) return std::nullopt;
    }
  }
  ++tries_;
  sent_ = now;
  return kProbeSizes[next_];
}

void Prober::answered(std::size_t size) {
  // A late answer to a larger probe still counts.
  found_ = std::max(found_.value_or(0), size);
}

void Prober::restart(std::size_t largest) {
  *this = Prober{};
  while (next_ < kProbeSizes.size() && kProbeSizes[next_] > largest) ++next_;
}

}  // namespace portwick::mtu
