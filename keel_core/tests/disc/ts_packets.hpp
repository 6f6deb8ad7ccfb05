/*
 * Builds transport packets with chosen timestamps so that tests know what each header holds.
 * `make_packet` lays out one packet from a PacketSpec, `put_ts` and `get_ts` write and read its
 * 33-bit PES times, and `clip_bytes` strings packets into a clip.
 */
#pragma once

// Hand-made 192-byte transport packets (4-byte arrival header + 188-byte TS packet).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace keel::core::disc::test_support {

struct PacketSpec {
  std::uint16_t pid = 0x1011;
  bool unit_start = true;
  std::optional<std::uint64_t> pcr;  ///< 33-bit base
  std::uint8_t af_len = 0;           ///< adaptation field length (0: none unless pcr)
  std::uint8_t stream_id = 0xE0;
  std::optional<std::uint64_t> pts, dts;
  bool pes = true;
  std::uint8_t sync = 0x47;
};

// Splits the value into 3, 15 and 15 bits, each group followed by a marker bit. With prefix 2,
// 90000 becomes 21 00 05 BF 21 in hex.
inline void put_ts(std::uint8_t* p, std::uint8_t prefix, std::uint64_t v) {
  p[0] = static_cast<std::uint8_t>(prefix << 4 | ((v >> 29) & 0x0E) | 1);
  p[1] = static_cast<std::uint8_t>(v >> 22);
  p[2] = static_cast<std::uint8_t>(((v >> 14) & 0xFE) | 1);
  p[3] = static_cast<std::uint8_t>(v >> 7);
  p[4] = static_cast<std::uint8_t>(((v << 1) & 0xFE) | 1);
}

inline std::uint64_t get_ts(const std::uint8_t* p) {
  return (std::uint64_t((p[0] >> 1) & 7) << 30) | (std::uint64_t(p[1]) << 22) |
         (std::uint64_t(p[2] >> 1) << 15) | (std::uint64_t(p[3]) << 7) | (p[4] >> 1);
}

inline std::array<std::uint8_t, 192> make_packet(const PacketSpec& s, std::uint8_t fill = 0xAB) {
  std::array<std::uint8_t, 192> p{};
  p.fill(fill);
  p[0] = 0x12, p[1] = 0x34, p[2] = 0x56, p[3] = 0x78;
  std::uint8_t* ts = p.data() + 4;
  ts[0] = s.sync;
  ts[1] = static_cast<std::uint8_t>((s.unit_start ? 0x40 : 0) | ((s.pid >> 8) & 0x1F));
  ts[2] = static_cast<std::uint8_t>(s.pid);
  std::uint8_t af = s.af_len;
  // A PCR needs 7 bytes: one for flags and six for the clock.
  if (s.pcr && af < 7) af = 7;
  ts[3] = static_cast<std::uint8_t>((af ? 0x30 : 0x10) | 0x05);
  std::size_t at = 4;
  if (af) {
    ts[4] = af;
    ts[5] = s.pcr ? 0x10 : 0x00;
    if (s.pcr) {
      const std::uint64_t b = *s.pcr;
      ts[6] = static_cast<std::uint8_t>(b >> 25);
      ts[7] = static_cast<std::uint8_t>(b >> 17);
      ts[8] = static_cast<std::uint8_t>(b >> 9);
      ts[9] = static_cast<std::uint8_t>(b >> 1);
      // The extension is 0x100 + 0x2C = 300.
      ts[10] = static_cast<std::uint8_t>(((b & 1) << 7) | 0x7E | 0x01);  // reserved, ext high
      ts[11] = 0x2C;                                                     // extension low
    }
    for (std::size_t i = (s.pcr ? 12 : 6); i < 5u + af && i < 188; ++i) ts[i] = 0xFF;
    at = 5 + af;
  }
  // Room for the largest header is required, 9 bytes plus two 5-byte times. With af_len above 164
  // no PES header is written and the fill bytes stay.
  if (s.pes && at + 19 <= 188) {
    std::uint8_t* pes = ts + at;
    pes[0] = 0, pes[1] = 0, pes[2] = 1, pes[3] = s.stream_id;
    pes[4] = 0, pes[5] = 0;
    pes[6] = 0x80;
    pes[7] = static_cast<std::uint8_t>((s.pts ? 0x80 : 0) | (s.dts ? 0x40 : 0));
    pes[8] = s.dts ? 10 : (s.pts ? 5 : 0);
    // The prefix tells whether a DTS follows: 3 if so, 2 if not.
    if (s.pts) put_ts(pes + 9, s.dts ? 3 : 2, *s.pts);
    if (s.dts) put_ts(pes + 14, 1, *s.dts);
  }
  return p;
}

/// `n` packets of one elementary stream, each starting a PES with a PTS `step` ticks apart.
inline std::vector<std::uint8_t> clip_bytes(std::size_t n, std::uint64_t first_pts,
                                            std::uint64_t step, std::uint8_t fill) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    PacketSpec s;
    s.pts = first_pts + i * step;
    // `first_pts` should be at least 3003, as the unsigned subtractions would wrap. Packet 0 has
    // both PCR and DTS, packet 1 neither, packet 2 a DTS, packet 3 a PCR.
    if (i % 3 == 0) s.pcr = first_pts + i * step - 900;
    if (i % 2 == 0) s.dts = *s.pts - 3003;
    auto p = make_packet(s, static_cast<std::uint8_t>(fill + i));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace keel::core::disc::test_support
