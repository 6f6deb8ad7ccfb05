#include "portwick/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portwick/testing/decode.hpp"

namespace portwick {
namespace {

std::string header_bytes(std::uint32_t length, std::uint8_t type) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(type)};
}

using testing::decode_in_pieces;

TEST(FrameHeader, IsTheBigEndianLengthOfTypeAndPayloadThenTheType) {
  const auto h = frame_header(FrameType::Stats, 0x123456);
  EXPECT_EQ(std::string(h.begin(), h.end()), header_bytes(0x123457, 5));
  EXPECT_EQ(encode_frame(FrameType::Data, ""), header_bytes(1, 3));
  EXPECT_EQ(encode_frame(FrameType::Answer, "ab"), header_bytes(3, 1) + "ab");
}

TEST(FrameDecoder, EveryTypeRoundTripsWholeAndByteByByte) {
  std::string stream;
  std::vector<Frame> sent;
  for (std::uint8_t t : {0, 1, 2, 3, 4, 5, 200}) {
    Frame f{static_cast<FrameType>(t), std::string(t % 4, 'x') + "line\n\0tail"};
    stream += encode_frame(f.type, f.payload);
    sent.push_back(f);
  }
  stream += encode_frame(FrameType::Data, "");
  sent.push_back(Frame{FrameType::Data, ""});
  for (std::size_t piece :
       {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}}) {
    const auto got = decode_in_pieces(stream, piece);
    EXPECT_FALSE(got.error) << piece;
    EXPECT_EQ(got.frames, sent) << piece;
    EXPECT_FALSE(got.mid_frame) << piece;
  }
}

TEST(FrameDecoder, LengthLimits) {
  struct Case {
    std::uint32_t length;
    std::uint32_t max_length;
    bool ok;
  };
  const Case cases[] = {
      {1, kMaxFrameLength, true},
      {kMaxFrameLength, kMaxFrameLength, true},
      {kMaxFrameLength + 1, kMaxFrameLength, false},
      {0, kMaxFrameLength, false},
      {0xFFFFFFFF, kMaxFrameLength, false},
      {256 * 1024, 256 * 1024, true},
      {256 * 1024 + 1, 256 * 1024, false},
      // A larger limit than the frame format's own is held to the format's.
      {kMaxFrameLength + 1, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    FrameDecoder d(c.max_length);
    std::string h = header_bytes(c.length, 3);
    std::string_view in = h;
    auto r = d.take(in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.length;
      if (c.length == 1) {
        ASSERT_TRUE(*r);
        EXPECT_EQ(**r, (Frame{FrameType::Data, ""}));
      } else {
        EXPECT_FALSE(*r);
        EXPECT_EQ(d.room().size(), c.length - 1);
        EXPECT_TRUE(d.mid_frame());
      }
    } else {
      ASSERT_FALSE(r) << c.length;
      EXPECT_EQ(r.error().code, FrameErrc::ImpossibleSize);
      EXPECT_EQ(r.error().text(), "a message of an impossible size");
      // Spent: nothing more is taken in.
      EXPECT_TRUE(d.room().empty());
      EXPECT_FALSE(d.commit(0));
    }
  }
}

TEST(FrameDecoder, TheLargestFrameIsRead) {
  std::string payload(kMaxFrameLength - 1, '\0');
  for (std::size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<char>(i);
  const auto got = decode_in_pieces(encode_frame(FrameType::Data, payload), 65536);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].payload, payload);
}

TEST(FrameDecoder, KnowsWhenAFrameIsCut) {
  const std::string frame = encode_frame(FrameType::Answer, "{}");
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    const auto got = decode_in_pieces(std::string_view(frame).substr(0, cut), 1);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(got.mid_frame, cut > 0) << cut;
  }
}

}  // namespace
}  // namespace portwick
