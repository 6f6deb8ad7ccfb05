#include "portwick/sctp_checksum.hpp"

#include <array>
#include <cstring>

namespace portwick::sctp {

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChecksumAt = 8;

constexpr std::array<std::uint32_t, 256> kTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
    t[i] = c;
  }
  return t;
}();

std::uint32_t update_by_table(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n-- > 0) crc = (crc >> 8) ^ kTable[(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t update_by_instruction(std::uint32_t crc,
                                                                      const std::uint8_t* p,
                                                                      std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    c = __builtin_ia32_crc32di(c, v);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

const bool kHasInstruction = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

// The sum with its own four bytes taken as zero.
std::uint32_t sum_of(std::span<const std::uint8_t> packet) {
  static constexpr std::array<std::uint8_t, 4> kZero{};
  auto update = &update_by_table;
#if defined(__x86_64__)
  if (kHasInstruction) update = &update_by_instruction;
#endif
  std::uint32_t crc = update(0xffffffffu, packet.data(), kChecksumAt);
  crc = update(crc, kZero.data(), kZero.size());
  crc = update(crc, packet.data() + kCommonHeader, packet.size() - kCommonHeader);
  return ~crc;
}

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t crc = 0xffffffffu;
#if defined(__x86_64__)
  if (kHasInstruction) return ~update_by_instruction(crc, bytes.data(), bytes.size());
#endif
  return ~update_by_table(crc, bytes.data(), bytes.size());
}

void seal(std::span<std::uint8_t> packet) noexcept {
  if (packet.size() < kCommonHeader) return;
  const std::uint32_t sum = sum_of(packet);
  // Least significant byte first, as SCTP carries it.
  for (int i = 0; i < 4; ++i) packet[kChecksumAt + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

bool sealed(std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < kCommonHeader) return false;
  const std::uint32_t sum = sum_of(packet);
  for (int i = 0; i < 4; ++i) {
    if (packet[kChecksumAt + i] != static_cast<std::uint8_t>(sum >> (8 * i))) return false;
  }
  return true;
}

}  // namespace portwick::sctp
