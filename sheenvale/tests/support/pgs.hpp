/*
 * Writes a PGS subtitle stream segment by segment into one string. At `from` come the composition
 * with its window, the palette, the run-length coded box and an end segment; at `to` an empty
 * composition and another end segment take the caption away. The local lambdas write big-endian
 * fields, and all segments go through `segment`, which adds the header.
 */
#pragma once

#include <cstdint>
#include <string>

namespace sheenvale::testing {

/// A PGS (.sup) stream with one caption: a white box of `box_w`×`box_h` at (`x`, `y`) on a
/// `width`×`height` canvas, shown from `from` to `to` seconds.
inline std::string pgs_sup(int width, int height, int x, int y, int box_w, int box_h, double from,
                           double to) {
  std::string out;
  auto u8 = [](std::string& s, unsigned v) { s.push_back(static_cast<char>(v & 0xff)); };
  auto u16 = [&](std::string& s, unsigned v) {
    u8(s, v >> 8);
    u8(s, v);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v >> 16);
    u16(s, v & 0xffff);
  };
  auto segment = [&](double at, unsigned type, const std::string& body) {
    out += "PG";
    // PGS times tick at 90 kHz, so 1.5 seconds is written as 135000.
    u32(out, static_cast<std::uint32_t>(at * 90000));
    u32(out, 0);
    u8(out, type);
    u16(out, static_cast<unsigned>(body.size()));
    out += body;
  };
  auto composition = [&](double at, unsigned number, bool shown) {
    std::string pcs;
    u16(pcs, width);
    u16(pcs, height);
    u8(pcs, 0x10);
    u16(pcs, number);
    u8(pcs, shown ? 0x80 : 0x00);
    u8(pcs, 0);
    u8(pcs, 0);
    u8(pcs, shown ? 1 : 0);
    if (shown) {
      u16(pcs, 0);
      u8(pcs, 0);
      u8(pcs, 0);
      u16(pcs, x);
      u16(pcs, y);
    }
    segment(at, 0x16, pcs);
    std::string wds;
    u8(wds, 1);
    u8(wds, 0);
    u16(wds, x);
    u16(wds, y);
    u16(wds, box_w);
    u16(wds, box_h);
    segment(at, 0x17, wds);
  };
  composition(from, 0, true);
  std::string pds;
  u8(pds, 0);
  u8(pds, 0);
  for (unsigned v : {1u, 235u, 128u, 128u, 255u}) u8(pds, v);  // entry 1: opaque white
  segment(from, 0x14, pds);
  std::string rle;
  for (int row = 0; row < box_h; ++row) {
    u8(rle, 0);
    // A long run has a 14-bit length, its top six bits sharing a byte with the 0xC0 marker: width
    // 300 (0x012C) gives C1 2C. Colour 1 follows, then two zeros end the row.
    u8(rle, 0xC0 | ((box_w >> 8) & 0x3f));
    u8(rle, box_w & 0xff);
    u8(rle, 1);
    u8(rle, 0);
    u8(rle, 0);
  }
  std::string ods;
  u16(ods, 0);
  u8(ods, 0);
  u8(ods, 0xC0);
  // The length also covers the four bytes of width and height after it: ten rows make 60 bytes of
  // runs and a length of 64.
  std::uint32_t len = static_cast<std::uint32_t>(rle.size() + 4);
  u8(ods, len >> 16);
  u16(ods, len & 0xffff);
  u16(ods, box_w);
  u16(ods, box_h);
  ods += rle;
  segment(from, 0x15, ods);
  segment(from, 0x80, "");
  composition(to, 1, false);
  segment(to, 0x80, "");
  return out;
}

}  // namespace sheenvale::testing
