#include "portwick/mtu_probe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace portwick::mtu {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 8> kAddressing{0x13, 0x88, 0x13, 0x88, 0xde, 0xad, 0xbe, 0xef};
constexpr std::uint32_t kNonce = 0x01020304;

// CRC32c bit by bit, as RFC 4960's appendix gives it; the sum travels least significant byte
// first.
std::uint32_t crc32c(std::string_view bytes) {
  std::uint32_t crc = 0xffffffff;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82f63b78 & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string chunk(std::uint8_t type, std::string_view value) {
  std::string c(4, '\0');
  c[0] = static_cast<char>(type);
  const std::size_t length = 4 + value.size();
  c[2] = static_cast<char>(length >> 8);
  c[3] = static_cast<char>(length);
  c += value;
  c.resize((c.size() + 3) & ~std::size_t{3}, '\0');
  return c;
}

std::string packet(const std::vector<std::string>& chunks) {
  std::string p(reinterpret_cast<const char*>(kAddressing.data()), kAddressing.size());
  p.append(4, '\0');
  for (const auto& c : chunks) p += c;
  return p;
}

// The peer's answer: a HEARTBEAT ACK that echoes the probe's heartbeat information.
std::string echo(const std::string& probe) {
  const std::size_t length =
      (static_cast<unsigned char>(probe[14]) << 8) | static_cast<unsigned char>(probe[15]);
  return chunk(5, probe.substr(16, length - 4));
}

TEST(MtuProbe, AProbeIsAPaddedHeartbeatOfExactlyItsSizeWithItsChecksum) {
  for (const std::size_t size : kProbeSizes) {
    const std::string p = probe(kAddressing, kNonce, size);
    ASSERT_EQ(p.size(), size);
    EXPECT_EQ(p.substr(0, 8), std::string(reinterpret_cast<const char*>(kAddressing.data()), 8));
    EXPECT_EQ(p[12], 4) << "HEARTBEAT first, so even a receiver that stops at PAD answers";
    const std::size_t heartbeat =
        (static_cast<unsigned char>(p[14]) << 8) | static_cast<unsigned char>(p[15]);
    const std::size_t pad_at = 12 + heartbeat;
    EXPECT_EQ(static_cast<unsigned char>(p[pad_at]), 0x84);
    const std::size_t pad = (static_cast<unsigned char>(p[pad_at + 2]) << 8) |
                            static_cast<unsigned char>(p[pad_at + 3]);
    EXPECT_EQ(pad_at + pad, size) << "the PAD chunk fills the packet";

    std::string zeroed = p;
    std::memset(zeroed.data() + 8, 0, 4);
    const std::uint32_t sum = crc32c(zeroed);
    const std::string wire{static_cast<char>(sum), static_cast<char>(sum >> 8),
                           static_cast<char>(sum >> 16), static_cast<char>(sum >> 24)};
    EXPECT_EQ(p.substr(8, 4), wire) << size;
  }
}

TEST(MtuProbe, OnlyTheAckOfOurOwnProbeConfirmsItsSize) {
  const std::string p = probe(kAddressing, kNonce, 1432);
  const std::string ack = echo(p);
  const std::string sack = chunk(3, std::string(12, '\x01'));
  EXPECT_EQ(confirmed(packet({ack}), kNonce), 1432u);
  // Bundled behind a SACK, as a peer may send it.
  EXPECT_EQ(confirmed(packet({sack, ack}), kNonce), 1432u);

  std::string other_size = probe(kAddressing, kNonce, 1000);
  struct Case {
    const char* what;
    std::string packet;
  };
  const std::vector<Case> refused{
      {"another link's nonce", packet({echo(probe(kAddressing, kNonce + 1, 1432))})},
      {"the probe itself, not its ACK", packet({chunk(4, p.substr(16, 16))})},
      {"a size never probed", packet({echo(other_size)})},
      {"the stack's own heartbeat information", packet({chunk(5, std::string(44, '\x07'))})},
      {"only a SACK", packet({sack})},
      {"cut inside the ACK", packet({ack}).substr(0, 12 + 10)},
      {"a chunk length below its header", packet({std::string("\x00\x00\x00\x02", 4), ack})},
      {"a common header alone", packet({})},
      {"nothing", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(confirmed(c.packet, kNonce)) << c.what;
}

TEST(MtuProbe, AddressingComesOnlyFromPacketsOfTheEstablishedAssociation) {
  for (const std::uint8_t type : {0, 3}) {
    const auto a = addressing(packet({chunk(type, "abcd")}));
    ASSERT_TRUE(a) << int{type};
    EXPECT_EQ(*a, kAddressing);
  }
  // INIT carries a tag of 0, and the handshake's tags may still change.
  for (const std::uint8_t type : {1, 2, 10, 11}) {
    EXPECT_FALSE(addressing(packet({chunk(type, "abcd")}))) << int{type};
  }
  EXPECT_FALSE(addressing(packet({})));
}

TEST(MtuProbe, TheSearchTriesEachSizeThenSettlesOnTheBase) {
  Prober prober;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<std::pair<std::chrono::milliseconds, std::optional<std::size_t>>> expected;
  for (int size = 0; size < 2; ++size) {
    for (int i = 0; i < kTries; ++i) {
      const auto at = kRetry * (size * kTries + i);
      expected.push_back({at, kProbeSizes[size]});
      expected.push_back({at + kRetry / 2, std::nullopt});  // the probe is still under way
    }
  }
  for (const auto& [at, size] : expected) {
    EXPECT_EQ(prober.due(t0 + at), size) << at.count() << " ms";
    EXPECT_TRUE(prober.searching());
  }
  EXPECT_FALSE(prober.due(t0 + kRetry * (2 * kTries)));
  EXPECT_FALSE(prober.searching());
  EXPECT_EQ(prober.size(), kBaseSize);
}

TEST(MtuProbe, AnAnswerEndsTheSearchAndANewPathSearchesBelowThePresentSize) {
  Prober prober;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ASSERT_EQ(prober.due(t0), kProbeSizes[0]);
  for (int i = 1; i <= kTries; ++i) prober.due(t0 + kRetry * i);
  prober.answered(kProbeSizes[1]);
  EXPECT_FALSE(prober.searching());
  EXPECT_EQ(prober.size(), kProbeSizes[1]);
  EXPECT_FALSE(prober.due(t0 + 1h));
  // The largest probe's answer, late, still counts.
  prober.answered(kProbeSizes[0]);
  EXPECT_EQ(prober.size(), kProbeSizes[0]);

  prober.restart(kProbeSizes[1]);
  EXPECT_TRUE(prober.searching());
  EXPECT_EQ(prober.size(), kBaseSize);
  EXPECT_EQ(prober.due(t0), kProbeSizes[1]);
  prober.restart(kBaseSize);
  EXPECT_FALSE(prober.searching());
}

}  // namespace
}  // namespace portwick::mtu
