/*
 * Builds MP4 boxes by hand and feeds them to `SoundFragments` to check how samples are cut and
 * timed, then checks the ffmpeg arguments for copying sound. The parser keeps state between calls:
 * `moov` gives the timescale and defaults, `moof` the sizes and start time, and `mdat` the bytes
 * that are cut into samples and handed to the callback. They have to arrive in that order.
 */
#include <gtest/gtest.h>

#include "sheenvale/ffmpeg/sound_reader.hpp"

namespace sheenvale {
namespace {

// MP4 stores its numbers high byte first; each cast keeps only the low 8 bits.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// A box's size counts its own 8-byte header, so a 4-byte body gives 12.
std::string box(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(body.size() + 8)) + type + body;
}
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// Returns only the body of the box, since `take` receives the type separately; `moof` does the
// same.
std::string moov(std::uint32_t timescale) {
  // Default duration 1024 and default size 7. The fragments list their own sizes, so only the
  // duration is used.
  std::string trex = box("trex", zeros(12) + be32(1024) + be32(7));
  std::string mdhd = box("mdhd", zeros(12) + be32(timescale) + zeros(8));
  std::string entry = box("mp4a", zeros(28));
  std::string stsd = box("stsd", zeros(4) + be32(1) + entry);
  std::string trak = box("trak", box("mdia", mdhd + box("minf", box("stbl", stsd))));
  return box("mvex", trex) + trak;
}

// A fragment at decode time `start` with samples of the given sizes (durations from trex).
std::string moof(std::uint32_t start, const std::vector<std::uint32_t>& sizes) {
  std::string tfhd = box("tfhd", be32(0x020000) + be32(1));
  std::string tfdt = box("tfdt", zeros(4) + be32(start));
  std::string entries;
  for (auto s : sizes) entries += be32(s);
  std::string trun =
      box("trun", be32(0x000200) + be32(static_cast<std::uint32_t>(sizes.size())) + entries);
  return box("traf", tfhd + tfdt + trun);
}

TEST(SoundFragments, TimingSizesAndEntry) {
  SoundFragments parser;
  std::vector<CutSample> got;
  auto receive = [&](std::vector<CutSample> cut) {
    for (auto& c : cut) got.push_back(std::move(c));
  };
  std::string m = moov(24000);
  parser.take("moov", m, receive);
  ASSERT_TRUE(parser.sample_entry());
  EXPECT_EQ(parser.sample_entry()->substr(4, 4), "mp4a");
  EXPECT_EQ(parser.sample_entry()->size(), 36u);
  EXPECT_EQ(parser.timescale(), 24000u);
  std::string f = moof(1000, {3, 2, 4});
  parser.take("moof", f, receive);
  // The sizes 3, 2 and 4 need 9 bytes and only 7 are here: after "aaa" and "bb", two bytes are
  // left for a sample of four.
  parser.take("mdat", "aaabbcc", receive);  // the third sample does not fit
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 1000);
  EXPECT_EQ(got[0].duration, 1024u);
  EXPECT_EQ(got[0].data, "aaa");
  // The second sample starts where the first ends: 1000 + 1024.
  EXPECT_EQ(got[1].start, 2024);
  EXPECT_EQ(got[1].data, "bb");
  parser.take("mdat", "zzzz", receive);  // nothing pending any more
  EXPECT_EQ(got.size(), 2u);

  // Going from 24000 to 48000 ticks a second doubles each value, so 2024 becomes 4048, and the
  // offset is then added.
  auto ticks = SoundReader::to_ticks(std::move(got), 24000, 172800000);
  EXPECT_EQ(ticks[0].tick, 172800000 + 2000);
  EXPECT_EQ(ticks[0].duration, 2048u);
  EXPECT_EQ(ticks[1].tick, 172800000 + 4048);
}

TEST(SoundFragments, ACountBeyondTheBoxAddsOnlyWhatIsThere) {
  SoundFragments parser;
  parser.take("moov", moov(48000), [](std::vector<CutSample>) {});
  std::string tfhd = box("tfhd", be32(0x020000) + be32(1));
  std::string tfdt = box("tfdt", zeros(4) + be32(0));
  // Claims a million samples but carries two sizes of 1 byte. The 100 bytes of data would be
  // enough for more, so the limit of two comes from the box.
  std::string trun = box("trun", be32(0x000200) + be32(1000000) + be32(1) + be32(1));
  parser.take("moof", box("traf", tfhd + tfdt + trun), [](std::vector<CutSample>) {});
  std::size_t n = 0;
  parser.take("mdat", std::string(100, 'x'), [&](std::vector<CutSample> c) { n = c.size(); });
  EXPECT_EQ(n, 2u);
}

TEST(SoundArguments, StampedWithTheInputsOwnTimes) {
  SoundPlan plan{1, "aac", 2, 48000, false, false};
  // No length is given, so no `-t` appears; the plan's ordinal 1 becomes `0:a:1`.
  auto a = sound_arguments(plan, {"/m/a.mkv", "", 0}, 95.5, std::nullopt).value();
  std::string all;
  for (const auto& s : a) all += s + " ";
  EXPECT_EQ(all,
            "-hide_banner -nostdin -loglevel error -ss 95.500000 -copyts -start_at_zero "
            "-protocol_whitelist file -i file:/m/a.mkv -map 0:a:1 -vn -sn -dn -map_chapters -1 "
            "-map_metadata -1 -c:a copy -avoid_negative_ts disabled -f mp4 -movflags "
            "delay_moov+default_base_moof+frag_discont -frag_duration 500000 pipe:1 ");
  auto b = sound_arguments(plan, {"/m/a.mkv", "", 0}, 0, 1.0).value();
  // A start of 0 leaves out `-ss`, so `-t` takes its place right after the four common arguments.
  EXPECT_EQ(b[4], "-t");
  EXPECT_EQ(b[5], "1.000");
}

}  // namespace
}  // namespace sheenvale
