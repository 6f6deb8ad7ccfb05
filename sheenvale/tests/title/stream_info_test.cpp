/*
 * Checks how an item record in JSON becomes a `StreamInfo`, or which error text refuses it,
 * without any network. The small builders paste JSON fragments into a record and `load` parses it
 * with one-second segments. Probing is replaced by lambdas passed in, which also show whether and
 * with what input the probe was called. The remaining tests call the frame rate, layout and
 * request id helpers directly.
 */
#include "sheenvale/title/stream_info.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sheenvale {
namespace {

// `video` and `parts` go in as raw JSON, unescaped. `extra` lands right after the parts, so it
// must bring its own leading comma.
std::string record(const std::string& video, const std::string& parts,
                   const std::string& extra = "") {
  return R"({"id":"i_x","video":)" + video +
         R"(,"stereo":{"layout":"sbs_half","projection":"flat"},"parts":)" + parts + extra + "}";
}

// The length comes out as a JSON number with six decimals, such as 600.000000; `mode` and `name`
// are pasted unescaped, so they must not hold quotes.
std::string part(double seconds, const std::string& mode = "direct",
                 const std::string& name = "a.mp4") {
  return R"({"id":"p_1","file_name":")" + name + R"(","duration_sec":)" + std::to_string(seconds) +
         R"(,"media_path":"/v1/media/p_1","playable":{"mode":")" + mode + R"("}})";
}

const std::string kVideo =
    R"({"width":1920,"height":1080,"codec":"h264","fps_num":24,"fps_den":1})";

// The base ends in a slash on purpose of the join: the part addresses expected below have just one
// slash there.
tl::expected<StreamInfo, EnhanceError> load(const std::string& body, bool tv = false) {
  return stream_info_from_record("http://127.0.0.1:1/", body, 1.0, tv);
}

TEST(StreamInfo, ReadsTheRecord) {
  auto info = load(record(kVideo, "[" + part(600) + "," + part(1200) + "]"));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->parts.size(), 2u);
  EXPECT_EQ(info->parts[0].url, "http://127.0.0.1:1/v1/media/p_1");
  // Each offset is the total length of the parts before it, so 600 and 1200 seconds start at 0 and
  // 600 and add up to 1800.
  EXPECT_EQ(info->part_offsets, (std::vector<double>{0, 600}));
  EXPECT_EQ(info->duration_sec, 1800);
  EXPECT_EQ(info->layout, "sbs_half");
  EXPECT_EQ(info->projection, "flat");
  EXPECT_EQ(info->codec, "h264");
  EXPECT_EQ(info->out_width, 1920);
  EXPECT_EQ(info->gop, 24);
  EXPECT_EQ(info->frames, 24 * 1800);
  EXPECT_FALSE(info->parts[0].local_path);
}

TEST(StreamInfo, FrameRates) {
  struct Case {
    double rate;
    std::uint32_t num, den;
  };
  // 23.976 snaps to the exact 24000/1001, about 23.97602. 29.9 is too far from 30000/1001 (about
  // 29.97) to snap, so it is kept in thousandths and not reduced. A whole rate gets denominator 1.
  for (Case c : {Case{24000.0 / 1001, 24000, 1001}, Case{23.976, 24000, 1001},
                 Case{29.9, 29900, 1000}, Case{60, 60, 1}, Case{1.001, 1001, 1000}}) {
    auto p = frame_rate(c.rate);
    ASSERT_TRUE(p) << c.rate;
    EXPECT_EQ(*p, std::pair(c.num, c.den)) << c.rate;
  }
  EXPECT_FALSE(frame_rate(5e6));
  // NaN compares false with everything, so a check for "too low or too high" alone would let it
  // through.
  EXPECT_FALSE(frame_rate(std::nan("")));
}

TEST(StreamInfo, LayOut) {
  StreamInfo info;
  info.duration_sec = 10;
  info.fps_num = 60000;
  info.fps_den = 1001;
  // Reads the length and rate set above, so they must come first. One second at 59.94 fps rounds
  // to 60 frames a segment; ten seconds hold 599.4, kept as 599 whole frames. That needs 10
  // segments, the last with 59 frames.
  info.lay_out(1);
  EXPECT_EQ(info.gop, 60);
  EXPECT_EQ(info.frames, 599);
  EXPECT_EQ(info.segments, 10);
}

TEST(StreamInfo, RefusalsAndEdges) {
  const std::string shape =
      "Vorelan Server does not know this title's size, frame rate or length yet.";
  struct Case {
    std::string body;
    bool tv;
    std::string error;
  };
  // Each body spoils an otherwise usable record in one way, so the text shows which check refused
  // it. One part of length 0 refuses the whole title even beside a good one, a zero `fps_den` is
  // refused rather than divided by, and "A.MKV" shows that the extension is matched in any case.
  std::vector<Case> cases{
      {"[1,2]", false, "Vorelan Server sent an item the Mac cannot read."},
      {"nope", false, "Vorelan Server sent an item the Mac cannot read."},
      {record(kVideo, "[" + part(600) + "," + part(0) + "]"), false, shape},
      {record(R"({"width":1920,"height":1080,"fps_num":24,"fps_den":0})", "[" + part(10) + "]"),
       false, shape},
      {record(R"({"width":1920,"height":1080,"fps":1.0})", "[" + part(10) + "]"), false, shape},
      // A width of 1 rounds to 0 and is refused rather than kept.
      {record(R"({"width":1,"height":1080,"fps":24})", "[" + part(10) + "]"), false, shape},
      {record(kVideo, "[]"), false, shape},
      {record(kVideo, "[" + part(10, "pending") + "]"), false,
       "A part of this title is not ready on the Mac yet."},
      {record(kVideo, "[" + part(10, "direct", "A.MKV") + "]"), false,
       "This title is Matroska (MKV), which the Mac's enhancer cannot read yet."},
      {record(kVideo, R"([{"duration_sec":3,"playable":{"mode":"direct"}}])"), false,
       "Vorelan Server sent a part without a media path."},
      {record(kVideo, R"([{"duration_sec":3,"media_path":"/a b","playable":{"mode":"direct"}}])"),
       false, "Vorelan Server sent a part without a media path."},
  };
  for (const auto& c : cases) {
    auto info = load(c.body, c.tv);
    ASSERT_FALSE(info) << c.body;
    EXPECT_EQ(info.error().text(), c.error) << c.body;
  }
  std::string many = "[" + part(1);
  // The string already holds one part, so adding `kMaxParts` more goes exactly one over the limit.
  for (std::size_t i = 0; i < kMaxParts; ++i) many += "," + part(1);
  auto too_many = load(record(kVideo, many + "]"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "Vorelan Server sent an item the Mac cannot read.");
  // The same Matroska part that was refused above loads for a TV stream.
  EXPECT_TRUE(load(record(kVideo, "[" + part(10, "direct", "A.MKV") + "]"), true));
  // An unsupported part that carries `if_decoder` is accepted for a TV stream and refused
  // otherwise.
  auto tv_ready =
      R"([{"duration_sec":3,"media_path":"/m","playable":{"mode":"unsupported","if_decoder":{}}}])";
  EXPECT_TRUE(load(record(kVideo, tv_ready), true));
  EXPECT_FALSE(load(record(kVideo, tv_ready), false));

  // The odd width drops to the even 1918. A bit rate of 0 counts as unknown and is worked out from
  // size and length: 1000000000 bytes × 8 / 1000 seconds = 8000000.
  auto odd = load(record(R"({"width":1919,"height":1080,"fps":24,"bit_rate_bps":0})",
                         "[" + part(1000) + "]", R"(,"total_bytes":1000000000)"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 1918);
  EXPECT_EQ(odd->bit_rate, 8000000);
}

TEST(StreamInfo, ATvStreamTakesThePicturesShapeAndColourFromItsProbe) {
  const std::string body = record(R"({"width":720,"height":576,"fps":25})",
                                  R"([{"duration_sec":3,"media_path":"/m","local_path":"/",
                                      "playable":{"mode":"direct"}}])");
  // Records each probe call, so the checks below can tell which input was chosen and that the
  // second load made no call.
  std::vector<std::string> inputs;
  auto probe = [&](std::string_view input) -> tl::expected<ProbedTitle, EnhanceError> {
    inputs.emplace_back(input);
    ProbedTitle t;
    t.color = SourceColor{"ITU_R_2020", "SMPTE_ST_2084_PQ", "ITU_R_2020"};
    t.sar = 64.0 / 45;
    return t;
  };
  auto tv = stream_info_from_record("http://127.0.0.1:1", body, 1.0, true, probe);
  ASSERT_TRUE(tv) << tv.error().text();
  EXPECT_EQ(tv->width, 1024);  // 720 × 64/45, shown as the probe says
  EXPECT_EQ(tv->out_width, 1024);
  EXPECT_EQ(tv->height, 576);
  EXPECT_EQ(tv->source_color.transfer, "SMPTE_ST_2084_PQ");
  EXPECT_EQ(inputs, std::vector<std::string>{"/"});  // the local file before the address

  // Same record and same probe, but not for TV: the stored width of 720 stays, without the stretch
  // to 1024.
  auto flat = stream_info_from_record("http://127.0.0.1:1", body, 1.0, false, probe);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->width, 720);
  EXPECT_EQ(inputs.size(), 1u);  // only TV streams are probed

  auto failing = [](std::string_view) -> tl::expected<ProbedTitle, EnhanceError> {
    return tl::unexpected(EnhanceError("This Mac has no ffprobe, which a TV stream needs."));
  };
  // A failed probe refuses the title, and its own error text reaches the caller unchanged.
  auto refused = stream_info_from_record("http://127.0.0.1:1", body, 1.0, true, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "This Mac has no ffprobe, which a TV stream needs.");
}

TEST(StreamInfo, RequestIds) {
  for (const char* ok : {"i_abc", "tv/i_abc", "plex:123"}) EXPECT_TRUE(is_request_id(ok)) << ok;
  // Empty and dot segments would change which path a URL resolves to, and "?" would start a query.
  // "%" is refused too, so an id must arrive unencoded.
  for (const char* bad : {"", "a b", "../x", "a//b", "a?b", "a%2f", "x/."}) {
    EXPECT_FALSE(is_request_id(bad)) << bad;
  }
  // The slash is encoded as well, which keeps an id with a slash within a single path segment.
  EXPECT_EQ(percent_encode("plex:1/a"), "plex%3A1%2Fa");
}

}  // namespace
}  // namespace sheenvale
