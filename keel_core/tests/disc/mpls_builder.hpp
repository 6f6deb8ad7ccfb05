/*
 * Turns a small description of play items and streams into the bytes of a playlist file, so that
 * parser tests can state just the fields they care about. The stream helpers pack attribute bytes,
 * and `build_mpls` writes the fixed header followed by one section holding all items. Each item is
 * assembled in its own buffer first, because its length goes in front of it. The streams belong to
 * the whole spec, so every item gets the same stream table.
 */
#pragma once

// Writes movie playlist (".mpls") bytes for tests.

#include <cstdint>
#include <string>
#include <vector>

namespace keel::core::disc::test_support {

struct MplsItem {
  std::string clip;  ///< five characters
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  std::uint8_t angles = 0;  ///< 0: no multi-angle flag; else the flag and this angle count
};

struct MplsStream {
  std::uint8_t entry_type = 1;
  std::uint16_t pid = 0;
  std::vector<std::uint8_t> attrs;  ///< attrs[0] is the coding type
};

struct MplsSpec {
  std::vector<MplsItem> items;
  std::vector<MplsStream> video, audio, subtitles;
};

// Format and rate share one byte, four bits each: format 6 with rate 1 gives 0x61. Both must stay
// below 16, or the fields run into each other.
inline MplsStream video_stream(std::uint8_t coding, std::uint8_t format, std::uint8_t rate,
                               std::uint8_t dynamic_range = 0, std::uint16_t pid = 0x1011) {
  return {1,
          pid,
          {coding, static_cast<std::uint8_t>(format << 4 | rate),
           static_cast<std::uint8_t>(dynamic_range << 4), 0, 0}};
}
// The language is appended byte by byte without a check, which lets tests store invalid codes. Its
// length also changes the attribute length written later.
inline MplsStream audio_stream(std::uint8_t coding, std::uint8_t layout, std::uint8_t rate,
                               std::string lang, std::uint16_t pid = 0x1100) {
  MplsStream s{1, pid, {coding, static_cast<std::uint8_t>(layout << 4 | rate)}};
  s.attrs.insert(s.attrs.end(), lang.begin(), lang.end());
  return s;
}
inline MplsStream pg_stream(std::uint16_t pid, std::string lang, std::uint8_t coding = 0x90) {
  MplsStream s{1, pid, {coding}};
  s.attrs.insert(s.attrs.end(), lang.begin(), lang.end());
  return s;
}

namespace mpls_detail {
// Writes the low 16 bits, high byte first; higher bits are dropped, so lengths passed here must
// stay below 65536.
inline void be16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
inline void be32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  be16(o, v >> 16);
  be16(o, v & 0xFFFF);
}
inline void stream(std::vector<std::uint8_t>& o, const MplsStream& s) {
  o.push_back(9);  // stream entry: type, PID, padding
  o.push_back(s.entry_type);
  be16(o, s.pid);
  for (int i = 0; i < 6; ++i) o.push_back(0);
  o.push_back(static_cast<std::uint8_t>(s.attrs.size()));
  o.insert(o.end(), s.attrs.begin(), s.attrs.end());
}
}  // namespace mpls_detail

inline std::vector<std::uint8_t> build_mpls(const MplsSpec& spec) {
  using namespace mpls_detail;
  std::vector<std::uint8_t> out{'M', 'P', 'L', 'S', '0', '2', '0', '0'};
  // The section offset is fixed, and the header is zero-filled to meet it: the length field of 14
  // ends at byte 44, and 44 + 14 = 58.
  const std::uint32_t s = 58;
  be32(out, s);
  be32(out, 0);  // playlist marks
  be32(out, 0);  // extension data
  out.resize(40, 0);
  be32(out, 14);  // AppInfoPlayList
  out.resize(s, 0);

  std::vector<std::uint8_t> items;
  for (std::size_t k = 0; k < spec.items.size(); ++k) {
    const MplsItem& it = spec.items[k];
    std::vector<std::uint8_t> item;
    std::string name = it.clip;
    // Forces exactly five characters, padding on the right ("12" becomes "12000") or cutting,
    // since the fields after the name sit at fixed positions.
    name.resize(5, '0');
    item.insert(item.end(), name.begin(), name.end());
    for (char c : std::string("M2TS")) item.push_back(static_cast<std::uint8_t>(c));
    item.push_back(0);
    item.push_back(it.angles ? 0x11 : 0x01);  // multi-angle flag, connection condition 1
    item.push_back(0);                        // STC id
    be32(item, it.in);
    be32(item, it.out);
    for (int i = 0; i < 8; ++i) item.push_back(0);  // UO mask
    item.push_back(0);
    item.push_back(0);
    be16(item, 0);
    if (it.angles) {
      item.push_back(it.angles);
      item.push_back(0);
      // Starts at 1 because the item itself is the first angle: a count of 3 adds two entries of
      // 10 bytes, a count of 1 adds none.
      for (int a = 1; a < it.angles; ++a) {
        for (int i = 0; i < 10; ++i) item.push_back('9');
      }
    }
    std::vector<std::uint8_t> stn;
    stn.push_back(0);
    stn.push_back(0);
    // Each count takes one byte, so a spec may hold at most 255 streams of a kind.
    stn.push_back(static_cast<std::uint8_t>(spec.video.size()));
    stn.push_back(static_cast<std::uint8_t>(spec.audio.size()));
    stn.push_back(static_cast<std::uint8_t>(spec.subtitles.size()));
    for (int i = 0; i < 9; ++i) stn.push_back(0);
    for (const auto& v : spec.video) stream(stn, v);
    for (const auto& a : spec.audio) stream(stn, a);
    for (const auto& p : spec.subtitles) stream(stn, p);
    be16(item, static_cast<std::uint32_t>(stn.size()));
    item.insert(item.end(), stn.begin(), stn.end());
    be16(items, static_cast<std::uint32_t>(item.size()));
    items.insert(items.end(), item.begin(), item.end());
  }
  std::vector<std::uint8_t> section;
  be16(section, 0);
  be16(section, static_cast<std::uint32_t>(spec.items.size()));
  be16(section, 0);  // sub-paths
  section.insert(section.end(), items.begin(), items.end());
  be32(out, static_cast<std::uint32_t>(section.size()));
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

}  // namespace keel::core::disc::test_support
