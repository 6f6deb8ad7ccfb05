#include "portwick/sctp_checksum.hpp"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <vector>

namespace portwick::sctp {
namespace {

// Bit by bit, as RFC 4960's appendix gives it.
std::uint32_t reference(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffff;
  for (const std::uint8_t c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82f63b78 & (0u - (crc & 1)));
  }
  return ~crc;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(SctpChecksum, MatchesTheBitwiseSumAtEveryLengthAndAlignment) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32c({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0xe3069283u);
  const auto bytes = random_bytes(2100, 7);
  for (std::size_t from = 0; from < 9; ++from) {
    for (const std::size_t n : {0, 1, 7, 8, 9, 15, 16, 63, 1200, 1432, 2008, 2091}) {
      const std::span<const std::uint8_t> part(bytes.data() + from, n);
      EXPECT_EQ(crc32c(part), reference(part)) << from << " " << n;
    }
  }
}

TEST(SctpChecksum, ASealedPacketCarriesTheSumTheStackWouldWrite) {
  for (const std::size_t n : {12, 16, 28, 1200, 2008}) {
    auto packet = random_bytes(n, static_cast<unsigned>(n));
    seal(packet);
    EXPECT_TRUE(sealed(packet)) << n;
    auto zeroed = packet;
    std::memset(zeroed.data() + 8, 0, 4);
    // usrsctp's sum, stored as it stores it.
    const std::uint32_t theirs = usrsctp_crc32c(zeroed.data(), zeroed.size());
    EXPECT_EQ(std::memcmp(packet.data() + 8, &theirs, 4), 0) << n;
    for (const std::size_t flip : {std::size_t{0}, std::size_t{9}, n - 1}) {
      auto bad = packet;
      bad[flip] ^= 0x01;
      EXPECT_FALSE(sealed(bad)) << n << " " << flip;
    }
  }
  std::vector<std::uint8_t> short_one(11, 0);
  seal(short_one);
  EXPECT_EQ(short_one, std::vector<std::uint8_t>(11, 0));
  EXPECT_FALSE(sealed(short_one));
}

}  // namespace
}  // namespace portwick::sctp
