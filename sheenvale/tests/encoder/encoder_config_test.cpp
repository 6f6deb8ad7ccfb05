/*
 * Tests the encoder's pure conversions, without opening an encoder: quality text to a CRF, a
 * configuration to x265 parameters, HDR light levels to bytes, 16-bit samples to 10-bit codes, and
 * Annex B units to length-prefixed ones. Expected values are written out, except for the planar
 * conversion, which is held against ten_bit_code sample by sample.
 */
#include <gtest/gtest.h>

#include "sheenvale/encoder/encoder.hpp"
#include "support/mp4_bytes.hpp"

namespace sheenvale {
namespace {

using testing::hex;

TEST(EncoderConfig, QualityFromText) {
  struct Case {
    std::optional<std::string_view> text;
    double quality;
  };
  // Numbers outside 0 to 1 are brought to the nearer end, while text that gives no usable number,
  // "nan" included, falls back to 0.75. "0" is a valid number and must not be taken for a missing
  // one.
  for (Case c : {Case{"2", 1.0}, Case{"-1", 0.0}, Case{"abc", 0.75}, Case{"", 0.75},
                 Case{std::nullopt, 0.75}, Case{"0.5", 0.5}, Case{"0", 0.0}, Case{"nan", 0.75}}) {
    EXPECT_DOUBLE_EQ(quality_from_text(c.text), c.quality) << c.text.value_or("(unset)");
  }
  EXPECT_DOUBLE_EQ(crf_for_quality(0.75), 23.0);
  EXPECT_DOUBLE_EQ(crf_for_quality(1.0), 16.0);
  EXPECT_DOUBLE_EQ(crf_for_quality(0.0), 44.0);
}

std::map<std::string, std::string> params(const EncoderConfig& c) {
  std::map<std::string, std::string> out;
  // If a key came twice, the map would keep the later value.
  for (const auto& [k, v] : x265_params(c)) out[k] = v;
  return out;
}

TEST(EncoderConfig, RateControlChoice) {
  EncoderConfig c;
  c.bitrate = 8000000;
  c.peak_bitrate = 12000000;
  // With the default quality the CRF rules, and the bit rate and peak set above leave no trace in
  // the parameters.
  auto crf = params(c);
  EXPECT_EQ(crf.at("crf"), "23.00");
  EXPECT_EQ(crf.count("bitrate"), 0u);
  EXPECT_EQ(crf.count("vbv-maxrate"), 0u);
  EXPECT_EQ(crf.at("bframes"), "0");
  // x265's own choice of frame threads unless asked, also after the zero-latency tuning.
  EXPECT_EQ(crf.at("frame-threads"), "0");
  c.frame_threads = 1;
  EXPECT_EQ(params(c).at("frame-threads"), "1");
  // Quality 0 switches to an average bit rate, so the CRF of 44 is not used. x265 counts in
  // kilobits, which turns 8000000 into "8000"; a peak of 0 means no limit is set.
  c.quality = 0;
  c.peak_bitrate = 0;
  auto average = params(c);
  EXPECT_EQ(average.at("bitrate"), "8000");
  EXPECT_EQ(average.count("vbv-maxrate"), 0u);
  EXPECT_EQ(average.count("crf"), 0u);
  c.peak_bitrate = 12000000;
  auto peak = params(c);
  EXPECT_EQ(peak.at("vbv-maxrate"), "12000");
  // The buffer is as large as the peak rate, so it holds one second at that rate.
  EXPECT_EQ(peak.at("vbv-bufsize"), "12000");
}

TEST(EncoderConfig, HdrLayouts) {
  HDR10Metadata m{1000, 400};
  std::string md = m.mastering_display();
  // Eight 16-bit values for the colour points and two 32-bit ones for the luminances: 16 + 8 = 24
  // bytes.
  ASSERT_EQ(md.size(), 24u);
  // The highest luminance is in steps of 0.0001, so 1000 becomes 10000000, the bytes 00989680
  // before the last four.
  EXPECT_EQ(hex(md),
            "33c286c41d4c0bb884d03e803d13404200989680"
            "00000032");
  EXPECT_EQ(hex(m.content_light_level()), "03e80190");
  // Light levels have 16 bits each: 100000 stops at ffff and -3 at 0. The mastering luminance has
  // 32 bits, so 100000 * 10000 still fits, as 3b9aca00.
  HDR10Metadata huge{100000, -3};
  EXPECT_EQ(hex(huge.content_light_level()), "ffff0000");
  EXPECT_EQ(hex(huge.mastering_display().substr(16, 4)), "3b9aca00");
}

TEST(EncoderConfig, TenBitRounding) {
  struct Case {
    std::uint16_t sample;
    std::uint16_t code;
  };
  // Rounds to the nearest code: 31 goes down to 0 and 32 up to 1. 65535 would round to 1024, one
  // more than ten bits hold, so it stops at 1023.
  for (Case c : {Case{0, 0}, Case{31, 0}, Case{32, 1}, Case{64, 1}, Case{1023 << 6, 1023},
                 Case{65535, 1023}, Case{(512 << 6) + 33, 513}}) {
    EXPECT_EQ(ten_bit_code(c.sample), c.code) << c.sample;
  }
}

// Sizes whose rows leave tails after the wide steps; edge samples and a spread of others.
TEST(EncoderConfig, PlanarCodesMatchTheRoundingOfEverySample) {
  for (auto [w, h] : {std::pair{18, 6}, std::pair{2, 2}, std::pair{64, 4}}) {
    Picture p = Picture::blank(w, h);
    // Values on both sides of a rounding step, and of the upper limit: 65503 still rounds to 1023,
    // while 65504 is the first that would reach 1024.
    const std::uint16_t edges[] = {0, 31, 32, 63, 64, 96, 65503, 65504, 65535, 1023 << 6};
    std::uint32_t seed = 12345;
    auto sample = [&](std::size_t i) -> std::uint16_t {
      if (i < std::size(edges)) return edges[i];
      // A fixed seed gives the same samples in each run. The seed carries on from luma to chroma,
      // so the two differ after the shared edge values.
      seed = seed * 1103515245u + 12345u;
      return static_cast<std::uint16_t>(seed >> 16);
    };
    for (std::size_t i = 0; i < p.luma.size(); ++i) p.luma[i] = sample(i);
    for (std::size_t i = 0; i < p.chroma.size(); ++i) p.chroma[i] = sample(i);
    // Each chroma plane has half the width and half the height: 9 * 3 = 27 samples for 18x6.
    std::size_t quarter = static_cast<std::size_t>(w / 2) * (h / 2);
    std::vector<std::uint16_t> y(p.luma.size()), cb(quarter), cr(quarter);
    to_planar_ten_bit(p, y.data(), cb.data(), cr.data());
    for (std::size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(y[i], ten_bit_code(p.luma[i])) << w << "x" << h << " luma " << i;
    }
    for (std::size_t i = 0; i < quarter; ++i) {
      EXPECT_EQ(cb[i], ten_bit_code(p.chroma[2 * i])) << w << "x" << h << " cb " << i;
      EXPECT_EQ(cr[i], ten_bit_code(p.chroma[2 * i + 1])) << w << "x" << h << " cr " << i;
    }
  }
}

TEST(Hevc, AnnexBToLengthPrefixed) {
  using testing::unhex;
  // Start codes of four and of three bytes both become a four-byte length, here 3 and 4. The zero
  // at the end belongs to no unit and is left out of the second length.
  EXPECT_EQ(hex(hevc::annexb_to_length_prefixed(unhex("00000001 4001 0c 000001 4201 0203 00"))),
            "00000003"
            "40010c"
            "00000004"
            "42010203");
  EXPECT_EQ(hevc::annexb_to_length_prefixed(""), "");
  // Bytes without a start code hold no unit, so the result is empty.
  EXPECT_EQ(hevc::annexb_to_length_prefixed(unhex("0102")), "");
}

}  // namespace
}  // namespace sheenvale
