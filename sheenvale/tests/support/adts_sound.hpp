/*
 * Supplies AAC sound to tests without a demuxer. adts_frames cuts a raw ADTS stream into samples
 * with ticks, AdtsSound hands those samples out by tick range, and mp4a_entry builds the sample
 * entry that describes such sound in an MP4 file.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sheenvale/run/sources.hpp"

namespace sheenvale::testing {

/// The frames of an ADTS stream (AAC-LC, 48 kHz, stereo), 1024 ticks each from tick 0.
inline std::vector<SoundSample> adts_frames(const std::string& bytes) {
  std::vector<SoundSample> out;
  std::size_t at = 0;
  while (at + 7 <= bytes.size()) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    if (b(0) != 0xff || (b(1) & 0xf0) != 0xf0) break;
    // The header is 9 bytes when a checksum follows it, otherwise 7.
    std::size_t header = (b(1) & 1) ? 7 : 9;
    // The 13-bit length is spread over three bytes and includes the header: low bits 0, then 0x2e
    // and 0x60, give 368 + 3 = 371.
    std::size_t length = ((b(3) & 3u) << 11) | (b(4) << 3) | (b(5) >> 5);
    // A length below the header size would make the payload size wrap around, and a length of 0
    // would never advance. A bad or cut-off frame ends the parse, and the frames before it are
    // kept.
    if (length < header || at + length > bytes.size()) break;
    out.push_back(SoundSample{static_cast<std::int64_t>(out.size()) * 1024, 1024,
                              bytes.substr(at + header, length - header)});
    at += length;
  }
  return out;
}

/// An "mp4a" sample entry for AAC-LC at 48 kHz in stereo.
inline std::string mp4a_entry() {
  auto be = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  std::string specific = std::string("\x05\x02\x11\x90", 4);
  std::string config =
      std::string("\x04\x11\x40\x15", 4) + be(0, 3) + be(128000, 4) + be(128000, 4) + specific;
  std::string es = std::string("\x03\x19", 2) + be(1, 2) + std::string(1, '\0') + config +
                   std::string("\x06\x01\x02", 3);
  // 12 counts the box's size, type and version fields, 4 bytes each.
  std::string esds = be(static_cast<std::uint32_t>(12 + es.size()), 4) + "esds" + be(0, 4) + es;
  // The rate is 16.16 fixed point. 48000 shifted by 16 does not fit a signed 32-bit integer, hence
  // the unsigned literal.
  std::string body = std::string(6, '\0') + be(1, 2) + std::string(8, '\0') + be(2, 2) + be(16, 2) +
                     be(0, 4) + be(48000u << 16, 4) + esds;
  return be(static_cast<std::uint32_t>(8 + body.size()), 4) + "mp4a" + body;
}

/// Serves the sound of a whole ADTS stream read ahead of time.
class AdtsSound final : public SoundSource {
 public:
  explicit AdtsSound(std::vector<SoundSample> frames) : frames_(std::move(frames)) {}
  std::vector<SoundSample> take(std::int64_t from, std::optional<std::int64_t> to, int) override {
    std::vector<SoundSample> out;
    for (const auto& f : frames_) {
      // A frame belongs to the range that holds its first tick: from 1000 to 3000 gives the frames
      // at 1024 and 2048. Without an end, the rest of the stream is returned.
      if (f.tick >= from && (!to || f.tick < *to)) out.push_back(f);
    }
    return out;
  }
  void stop() override {}

 private:
  std::vector<SoundSample> frames_;
};

}  // namespace sheenvale::testing
