/*
 * Rewrites HEVC units from start codes to four-byte lengths, and builds the decoder configuration
 * record from a stream's parameter sets. The two functions do not depend on each other. The
 * record's fields come from the SPS alone, read bit by bit, so each field must be read or skipped
 * before the next can be found. The VPS and PPS are only copied in.
 */
#include <cstdint>

#include "sheenvale/encoder/encoder.hpp"

namespace sheenvale::hevc {
namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Reads the bits of a NAL unit's payload with the emulation-prevention bytes taken out.
class Bits {
 public:
  // A 3 after two zero bytes is only there to keep start codes out of the payload: 00 00 03 01 is
  // kept here as 00 00 01.
  explicit Bits(std::string_view nal) {
    int zeros = 0;
    for (unsigned char c : nal) {
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      rbsp_.push_back(static_cast<char>(c));
    }
  }
  bool ok() const { return ok_; }
  // A read past the end returns 0 and leaves ok_ false for good, so a caller may read many fields
  // and check once.
  std::uint64_t u(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= rbsp_.size() * 8) {
        ok_ = false;
        return 0;
      }
      auto byte = static_cast<unsigned char>(rbsp_[pos_ / 8]);
      v = (v << 1) | ((byte >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  // Exp-Golomb: the bits 00101 have two leading zeros, so the value is (4 - 1) + 1 = 4. The ok_
  // test ends the loop when data runs out, where u(1) keeps returning 0.
  std::uint64_t ue() {
    int leading = 0;
    while (u(1) == 0) {
      if (!ok_ || ++leading > 31) {
        ok_ = false;
        return 0;
      }
    }
    return ((std::uint64_t{1} << leading) - 1) + u(leading);
  }
  void skip(int n) { u(n); }

 private:
  std::string rbsp_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string annexb_to_length_prefixed(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto next_start = [&](std::size_t from) -> std::size_t {
    for (std::size_t k = from; k + 2 < in.size(); ++k) {
      if (in[k] == 0 && in[k + 1] == 0 && in[k + 2] == 1) return k;
    }
    return std::string_view::npos;
  };
  i = next_start(0);
  while (i != std::string_view::npos) {
    std::size_t begin = i + 3;
    std::size_t end = next_start(begin);
    std::size_t stop = end == std::string_view::npos ? in.size() : end;
    // Zero bytes before a start code belong to it, not to the unit.
    while (stop > begin && in[stop - 1] == 0) --stop;
    if (stop > begin) {
      put32(out, static_cast<std::uint32_t>(stop - begin));
      out.append(in.substr(begin, stop - begin));
    }
    i = end;
  }
  return out;
}

std::optional<std::string> decoder_configuration(std::string_view vps, std::string_view sps,
                                                 std::string_view pps) {
  if (sps.size() < 3) return std::nullopt;
  // The first two bytes are the NAL unit header.
  Bits b(sps.substr(2));
  b.skip(4);  // sps_video_parameter_set_id
  int sub_layers = static_cast<int>(b.u(3));
  int nested = static_cast<int>(b.u(1));
  // general profile_tier_level: 2 + 1 + 5 bits, 32 compatibility flags, 48 constraint bits,
  // the level; kept as they are.
  std::string ptl;
  for (int i = 0; i < 12; ++i) ptl += static_cast<char>(b.u(8));
  std::vector<std::pair<bool, bool>> present(static_cast<std::size_t>(sub_layers));
  for (auto& p : present) {
    p.first = b.u(1) != 0;
    p.second = b.u(1) != 0;
  }
  // With any sub-layers present, the flag pairs are padded to eight: after 2 pairs read, 6 are
  // skipped.
  if (sub_layers > 0) {
    for (int i = sub_layers; i < 8; ++i) b.skip(2);
  }
  for (const auto& p : present) {
    // More bits than u() can return; the upper ones shift out and only the position matters.
    if (p.first) b.skip(88);
    if (p.second) b.skip(8);
  }
  b.ue();  // sps_seq_parameter_set_id
  std::uint64_t chroma = b.ue();
  if (chroma == 3) b.skip(1);
  b.ue();
  b.ue();
  if (b.u(1)) {
    for (int i = 0; i < 4; ++i) b.ue();
  }
  std::uint64_t luma_depth = b.ue();
  std::uint64_t chroma_depth = b.ue();
  // These limits also keep the values inside the 2-bit and 3-bit fields they are OR-ed into below.
  if (!b.ok() || chroma > 3 || luma_depth > 7 || chroma_depth > 7) return std::nullopt;

  std::string out;
  out += '\x01';
  out += ptl;  // profile space, tier, profile, flags, constraints, level
  out += '\xF0';
  out += '\x00';  // min_spatial_segmentation_idc 0 (not given)
  out += '\xFC';  // parallelismType 0
  out += static_cast<char>(0xFC | chroma);
  out += static_cast<char>(0xF8 | luma_depth);
  out += static_cast<char>(0xF8 | chroma_depth);
  out += '\x00';
  out += '\x00';  // avgFrameRate 0
  // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3
  out += static_cast<char>(((sub_layers + 1) & 7) << 3 | (nested & 1) << 2 | 3);
  out += '\x03';
  // Each array holds one unit: a type byte, a 16-bit count of 1, then a 16-bit length, high byte
  // first.
  auto array = [&](int type, std::string_view nal) {
    out += static_cast<char>(0x80 | type);  // complete
    out += '\x00';
    out += '\x01';
    out += static_cast<char>((nal.size() >> 8) & 0xff);
    out += static_cast<char>(nal.size() & 0xff);
    out.append(nal);
  };
  array(32, vps);
  array(33, sps);
  array(34, pps);
  return out;
}

}  // namespace sheenvale::hevc
