/*
 * Checks the fragmented MP4 writer without an encoder or a player: small hand-made pictures go in,
 * and the resulting boxes are compared byte for byte or looked up by path. Two tests pin complete
 * init and media segments. The others walk the box tree to check what a sound track, HDR metadata,
 * very long durations and unusual segments change. The helpers between the tests turn a box path
 * into child names, or a byte position into a big-endian number.
 */
#include "sheenvale/fmp4/fmp4_writer.hpp"

#include <gtest/gtest.h>

#include "sheenvale/mp4/mp4_track.hpp"
#include "support/mp4_bytes.hpp"

namespace sheenvale {
namespace {

using testing::hex;
using testing::u32;
using testing::unhex;

// 24000 / 1001 frames per second makes durations that are not whole milliseconds per frame, so a
// mix-up of clocks shows. The hvcc text reappears as the bytes 48564343 in the expected hvcC box.
VideoTrack small_track() {
  VideoTrack t;
  t.width = 64;
  t.height = 32;
  t.timescale = 24000;
  t.frame_duration = 1001;
  t.hvcc = "HVCC";
  return t;
}

// Joins the units in length-prefixed form: a 4-byte size, then the bytes. The unit 0201d0 becomes
// 00000003 0201d0.
EncodedPicture unit_picture(bool key, std::initializer_list<std::string> units) {
  EncodedPicture p;
  p.key = key;
  for (const std::string& u : units) p.data += u32(static_cast<std::uint32_t>(u.size())) + u;
  return p;
}

// A key picture of delimiter, three parameter sets and one slice; then one plain slice.
std::vector<EncodedPicture> two_pictures() {
  return {unit_picture(true, {unhex("460150"), unhex("40010c"), unhex("420101"), unhex("4401c1"),
                              unhex("2601af01")}),
          unit_picture(false, {unhex("0201d0")})};
}

TEST(Fmp4Writer, InitSegmentBytes) {
  std::string expected = unhex(
      "000000206674797069736f360000000069736f3669736f6d686c73666d703431"          // ftyp
      "000002666d6f6f76"                                                          // moov
      "0000006c6d766864000000000000000000000000000003e8000007d20001000001000000"  //   mvhd
      "000000000000000000010000000000000000000000000000000100000000000000000000"
      "000000004000000000000000000000000000000000000000000000000000000000000002"
      "000001ca7472616b"                                                          //   trak
      "0000005c746b68640000000300000000000000000000000100000000000007d200000000"  //     tkhd
      "000000000000000000000000000100000000000000000000000000000001000000000000"
      "0000000000000000400000000040000000200000"
      "000001666d646961"                                                          //     mdia
      "000000206d64686400000000000000000000000000005dc00000bbb055c40000"          //       mdhd
      "0000002d68646c7200000000000000007669646500000000000000000000000056696465"  //       hdlr
      "6f48616e646c657200"
      "000001116d696e66"                                                          //       minf
      "00000014766d6864000000010000000000000000"                                  //         vmhd
      "0000002464696e66"                                                          //         dinf
      "0000001c647265660000000000000001"                                          //           dref
      "0000000c75726c2000000001"                                                  //             url
      "000000d17374626c"                                                          //         stbl
      "00000085737473640000000000000001"                                          //           stsd
      "000000756876633100000000000000010000000000000000000000000000000000400020"  //             hvc1
      "004800000048000000000000000100000000000000000000000000000000000000000000"
      "000000000000000000000018ffff"
      "0000000c6876634348564343"                                          //               hvcC
      "00000013636f6c726e636c7800010001000100"                            //               colr
      "00000010737474730000000000000000"                                  //           stts
      "00000010737473630000000000000000"                                  //           stsc
      "000000147374737a000000000000000000000000"                          //           stsz
      "000000107374636f0000000000000000"                                  //           stco
      "000000286d766578"                                                  //   mvex
      "0000002074726578000000000000000100000001000000000000000000000000"  //     trex
  );
  // The 48 frames last 48 x 1001 = 48048 ticks, which is bbb0 in mdhd. In the movie's 1000 Hz
  // clock that is 2002, the 7d2 in mvhd and tkhd.
  EXPECT_EQ(hex(make_init_segment(small_track(), 48)), hex(expected));
}

TEST(Fmp4Writer, MediaSegmentBytes) {
  std::string expected = unhex(
      "0000006c6d6f6f66"                                                  // moof
      "000000106d6668640000000000000007"                                  //   mfhd
      "0000005474726166"                                                  //   traf
      "00000018746668640002002800000001000003e901010000"                  //     tfhd
      "0000001474666474010000000000000000005dd8"                          //     tfdt
      "000000207472756e000002050000000200000074020000000000000800000007"  //     trun
      "000000176d646174"                                                  // mdat
      "000000042601af01000000030201d0"                                    // the two slices
  );
  // The third argument is a frame number, not a time: tfdt holds 24 x 1001 = 24024, or 5dd8. The
  // data offset 74 in trun is the moof's 108 bytes plus the 8-byte mdat header. The sample sizes
  // are 8 and 7 because the delimiter and parameter sets are left out of mdat, leaving each slice
  // with its 4-byte length.
  EXPECT_EQ(hex(make_media_segment(7, small_track(), 24, two_pictures(), {})), hex(expected));
}

// A path that does not exist gives an empty list, so a missing box shows up as a readable mismatch
// of names in the comparison.
std::vector<BoxEntry> list(std::string_view data, std::initializer_list<std::string_view> path) {
  auto at = child(data, path);
  return at ? boxes(data, at->first, at->second) : std::vector<BoxEntry>{};
}

std::vector<std::string> types(const std::vector<BoxEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.type);
  return out;
}

// The casts to unsigned char keep bytes of 80 and above from being sign-extended, and the top byte
// is widened to 32 unsigned bits before it is shifted by 24. The caller must make sure that four
// bytes follow `at`.
std::uint32_t be32_at(std::string_view d, std::uint64_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<unsigned char>(d[at + 1]) << 16) |
         (static_cast<unsigned char>(d[at + 2]) << 8) | static_cast<unsigned char>(d[at + 3]);
}

TEST(Fmp4Writer, SoundTrackAndHdrBoxes) {
  VideoTrack t = small_track();
  // A non-empty sound entry is what makes the writer add the second trak and the second trex;
  // small_track() leaves it unset.
  t.sound_entry = testing::box("mp4a", std::string(28, '\0'));
  t.mastering_display = HDR10Metadata{}.mastering_display();
  t.content_light_level = HDR10Metadata{}.content_light_level();
  t.color = SourceColor::nclx(9, 18, 9);
  std::string init = make_init_segment(t, 48);
  EXPECT_EQ(types(list(init, {"moov"})),
            (std::vector<std::string>{"mvhd", "trak", "trak", "mvex"}));
  EXPECT_EQ(types(list(init, {"moov", "mvex"})), (std::vector<std::string>{"trex", "trex"}));
  auto mvhd = child(init, {"moov", "mvhd"});
  // The last four bytes of mvhd are the next free track ID: 3 once video and sound have taken 1
  // and 2, and 2 for the video-only file below.
  EXPECT_EQ(be32_at(init, mvhd->second - 4), 3u);
  auto stsd = child(init, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
  // The entries of stsd begin after 8 bytes: version and flags, then the entry count.
  auto entry = boxes(init, stsd->first + 8, stsd->second).at(0);
  // A video sample entry has 78 bytes of fixed fields between its header and its child boxes.
  auto children = boxes(init, entry.start + 78, entry.end);
  EXPECT_EQ(types(children), (std::vector<std::string>{"hvcC", "colr", "mdcv", "clli"}));
  // The 11 bytes are the text nclx, three 16-bit values for primaries 9, transfer 18 and matrix 9,
  // and a final byte for the range flag.
  EXPECT_EQ(hex(init.substr(children[1].start, 11)),
            "6e636c78"
            "0009"
            "0012"
            "0009"
            "00");

  std::string plain = make_init_segment(small_track(), 48);
  auto plain_mvhd = child(plain, {"moov", "mvhd"});
  EXPECT_EQ(be32_at(plain, plain_mvhd->second - 4), 2u);
  EXPECT_EQ(types(list(plain, {"moov", "mvex"})), (std::vector<std::string>{"trex"}));
}

// mdhd duration of the first (video) and of the last (sound) track, and mvhd's.
struct Durations {
  // The three clocks differ: movie counts milliseconds, video counts ticks of the track's
  // timescale and sound counts 1/48000 s.
  std::uint32_t movie, video, sound;
};
Durations durations(std::string_view init) {
  Durations d{};
  // In a version 0 mvhd or mdhd the duration follows version and flags, two dates and the
  // timescale, four bytes each, hence offset 16.
  d.movie = be32_at(init, child(init, {"moov", "mvhd"})->first + 16);
  std::vector<std::uint32_t> media;
  auto moov = child(init, {"moov"});
  // The trak boxes are visited one by one, since a path alone cannot tell two children of the same
  // name apart. With a single track, front and back would be the same value.
  for (const auto& b : boxes(init, moov->first, moov->second)) {
    if (b.type != "trak") continue;
    auto mdhd = child(init, {"mdia", "mdhd"}, b.start, b.end);
    media.push_back(be32_at(init, mdhd->first + 16));
  }
  d.video = media.front();
  d.sound = media.back();
  return d;
}

TEST(Fmp4Writer, Durations) {
  VideoTrack t = small_track();
  t.sound_entry = testing::box("mp4a", std::string(28, '\0'));
  Durations ten_minutes = durations(make_init_segment(t, 14400));
  // 14400 x 1001 / 24000 = 600.6 s, so 600600 ms; the sound clock runs 48 ticks for each of them.
  EXPECT_EQ(ten_minutes.movie, 600600u);
  EXPECT_EQ(ten_minutes.video, 14414400u);
  EXPECT_EQ(ten_minutes.sound, 600600u * 48);
  // 30 hours: the sound duration is clipped like the others instead of wrapping.
  Durations long_title = durations(make_init_segment(t, 30ull * 3600 * 24));
  EXPECT_EQ(long_title.movie, 108108000u);
  EXPECT_EQ(long_title.video, 2594592000u);
  // 108108000 x 48 = 5189184000 no longer fits in 32 bits, while the video duration of 2592000 x
  // 1001 still does.
  EXPECT_EQ(long_title.sound, 0xFFFFFFFFu);
  // With 2^40 frames the movie and video durations are too large as well and stop at the maximum.
  Durations endless = durations(make_init_segment(t, 1ull << 40));
  EXPECT_EQ(endless.movie, 0xFFFFFFFFu);
  EXPECT_EQ(endless.video, 0xFFFFFFFFu);
}

TEST(Fmp4Writer, MediaSegmentEdges) {
  VideoTrack t = small_track();
  auto pictures = two_pictures();
  // Puts the plain picture first, so the segment does not open on a key picture.
  std::swap(pictures[0], pictures[1]);
  // The first sample starts 5 ticks before zero and the second where it ends, at -5 + 1024 = 1019.
  // The negative start must come out as a decode time of 0.
  std::vector<SoundSample> sound{{-5, 1024, "abc"}, {1019, 1024, "defg"}};
  std::string seg = make_media_segment(1, t, 0, pictures, sound);
  EXPECT_EQ(types(list(seg, {"moof"})), (std::vector<std::string>{"mfhd", "traf", "traf"}));
  auto moof = boxes(seg, 0).at(0);
  // The moof starts at byte 0, so its end is also its length. Both data offsets below count from
  // there.
  std::uint64_t moof_length = moof.end;
  auto trun = child(seg, {"moof", "traf", "trun"});
  EXPECT_EQ(be32_at(seg, trun->first + 8), moof_length + 8);
  EXPECT_EQ(be32_at(seg, trun->first + 12), 0x01010000u);  // first picture not a key picture
  auto trafs = list(seg, {"moof"});
  auto sound_tfdt = child(seg, {"tfdt"}, trafs[2].start, trafs[2].end);
  EXPECT_EQ(hex(seg.substr(sound_tfdt->first + 4, 8)), "0000000000000000");
  auto sound_trun = child(seg, {"trun"}, trafs[2].start, trafs[2].end);
  // The plain slice takes 4 + 3 bytes and the key slice 4 + 4; the key picture's other units are
  // not stored. Sound data follows directly after these 15 bytes.
  std::uint32_t video_bytes = 7 + 8;
  EXPECT_EQ(be32_at(seg, sound_trun->first + 8), moof_length + video_bytes + 8);
  EXPECT_EQ(seg.substr(seg.size() - 7), "abcdefg");
  auto mdat = boxes(seg, 0).at(1);
  EXPECT_EQ(mdat.type, "mdat");
  EXPECT_EQ(mdat.end - mdat.start, video_bytes + 7);

  // Without pictures or sound the video traf is still written, but there is no sound traf, even
  // though the track has a sound entry.
  std::string empty = make_media_segment(2, t, 0, {}, {});
  EXPECT_EQ(types(list(empty, {"moof"})), (std::vector<std::string>{"mfhd", "traf"}));
  auto empty_trun = child(empty, {"moof", "traf", "trun"});
  // The first-sample flags keep the key picture's value when there is no first picture to ask.
  EXPECT_EQ(be32_at(empty, empty_trun->first + 12), 0x02000000u);
}

}  // namespace
}  // namespace sheenvale
