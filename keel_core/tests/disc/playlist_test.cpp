/*
 * Checks the two stages that lead from a disc to its main playlist. The ParsePlaylist tests feed
 * bytes from `build_mpls` to `parse_playlist` and compare the streams, times and names that come
 * back, including for truncated and malformed input. The Inspect tests fill a FakeReader with such
 * playlists, clip sizes and forced errors, then check which playlist `inspect` picks and which
 * errors it passes on.
 */
#include "keel/core/disc/playlist.hpp"

#include <gtest/gtest.h>

#include "disc/fake_reader.hpp"
#include "disc/mpls_builder.hpp"
#include "keel/core/disc/error.hpp"

namespace keel::core::disc {
namespace {

using dto::HdrFormat;
using test_support::audio_stream;
using test_support::build_mpls;
using test_support::FakeReader;
using test_support::MplsSpec;
using test_support::pg_stream;
using test_support::video_stream;

// Times count 45000 ticks to the second, so the default item lasts one second.
MplsSpec one_item(std::string clip = "00001", std::uint32_t in = 0, std::uint32_t out = 45000) {
  MplsSpec s;
  s.items.push_back({clip, in, out});
  return s;
}

TEST(ParsePlaylist, VideoAttributes) {
  struct Case {
    std::uint8_t coding, format, rate, dynamic;
    std::uint32_t w, h, num, den;
    HdrFormat hdr;
    Interlaced interlaced;
  };
  // The dynamic range code takes effect with coding type 0x24: code 1 reads as HDR10 and code 2 as
  // Dolby Vision. If either the format or the rate is unknown, the video counts as unread, even
  // when the other one is valid.
  const Case cases[] = {
      {0x1B, 6, 1, 0, 1920, 1080, 24000, 1001, HdrFormat::Sdr, Interlaced::No},
      {0x24, 8, 6, 0, 3840, 2160, 50, 1, HdrFormat::Sdr, Interlaced::No},
      {0x24, 8, 7, 1, 3840, 2160, 60000, 1001, HdrFormat::Hdr10, Interlaced::No},
      {0x24, 8, 2, 2, 3840, 2160, 24, 1, HdrFormat::DolbyVision, Interlaced::No},
      {0x1B, 4, 4, 1, 1920, 1080, 30000, 1001, HdrFormat::Sdr, Interlaced::Yes},  // HDR needs HEVC
      {0x02, 1, 4, 0, 720, 480, 30000, 1001, HdrFormat::Sdr, Interlaced::Yes},
      {0x02, 2, 3, 0, 720, 576, 25, 1, HdrFormat::Sdr, Interlaced::Yes},
      {0xEA, 3, 1, 0, 720, 480, 24000, 1001, HdrFormat::Sdr, Interlaced::No},
      {0x1B, 5, 6, 0, 1280, 720, 50, 1, HdrFormat::Sdr, Interlaced::No},
      {0x1B, 7, 3, 0, 720, 576, 25, 1, HdrFormat::Sdr, Interlaced::No},
      {0x1B, 9, 1, 0, 0, 0, 0, 0, HdrFormat::Sdr, Interlaced::Unknown},  // unknown format
      {0x1B, 6, 5, 0, 0, 0, 0, 0, HdrFormat::Sdr, Interlaced::Unknown},  // unknown rate
      {0x1B, 0, 1, 0, 0, 0, 0, 0, HdrFormat::Sdr, Interlaced::Unknown},
  };
  for (const Case& c : cases) {
    // The casts to int make the codes print as numbers, because a uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << int(c.coding) << " V" << int(c.format) << " R" << int(c.rate)
                                    << " D" << int(c.dynamic));
    MplsSpec s = one_item();
    s.video.push_back(video_stream(c.coding, c.format, c.rate, c.dynamic));
    // Format 1 means 720x480 interlaced, so reading this stream by mistake would show in the
    // checks below.
    s.video.push_back(video_stream(0x1B, 1, 1));  // only the first is read
    auto pl = parse_playlist(build_mpls(s));
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->video.interlaced, c.interlaced);
    // The zeros in the unknown rows are fillers and are not compared.
    if (c.interlaced == Interlaced::Unknown) continue;
    EXPECT_EQ(pl->video.coding_type, c.coding);
    EXPECT_EQ(pl->video.width, c.w);
    EXPECT_EQ(pl->video.height, c.h);
    EXPECT_EQ(pl->video.fps_num, c.num);
    EXPECT_EQ(pl->video.fps_den, c.den);
    EXPECT_EQ(pl->video.hdr, c.hdr);
  }
}

TEST(ParsePlaylist, AudioStreams) {
  MplsSpec s = one_item();
  s.video.push_back(video_stream(0x1B, 6, 1));
  // Ten streams go in and nine come out, so from the third on the indexes of `want` run one
  // behind. Layout codes 6, 3, 1 and 12 give 6, 2, 1 and 6 channels. A language with a digit or a
  // non-ASCII letter costs the stream its language, not its place in the list.
  s.audio = {
      audio_stream(0x86, 6, 1, "eng"),        audio_stream(0x84, 3, 4, "fra"),
      audio_stream(0x20, 3, 1, "deu"),  // not an audio coding type of the table: skipped
      audio_stream(0x80, 1, 5, "en1"),        audio_stream(0x81, 12, 12, "ita"),
      audio_stream(0x83, 3, 14, "e\xC3\xA9"), audio_stream(0xA1, 3, 2, "jpn"),
      audio_stream(0x82, 3, 1, "spa"),        audio_stream(0x85, 3, 1, "por"),
      audio_stream(0xA2, 3, 1, "nld"),
  };
  auto pl = parse_playlist(build_mpls(s));
  ASSERT_TRUE(pl);
  struct Want {
    const char* codec;
    std::uint32_t channels;
    std::optional<std::string> lang;
    std::uint32_t rate;
  };
  const std::vector<Want> want = {
      {"dts", 6, "eng", 48000},  {"eac3", 2, "fra", 96000}, {"pcm_bluray", 1, {}, 192000},
      {"ac3", 6, "ita", 192000}, {"truehd", 2, {}, 96000},  {"eac3", 2, "jpn", 48000},
      {"dts", 2, "spa", 48000},  {"dts", 2, "por", 48000},  {"dts", 2, "nld", 48000},
  };
  ASSERT_EQ(pl->audio.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pl->audio[i].codec, want[i].codec);
    EXPECT_EQ(pl->audio[i].channels, want[i].channels);
    EXPECT_EQ(pl->audio[i].language, want[i].lang);
    EXPECT_EQ(pl->audio[i].sample_rate, want[i].rate);
    EXPECT_EQ(pl->audio[i].bit_rate_bps, std::nullopt);
  }
}

TEST(ParsePlaylist, SubtitleStreams) {
  MplsSpec s = one_item();
  // The PIDs are deliberately out of order, because the parser sorts the listed streams by PID.
  s.subtitles = {
      pg_stream(0x1202, "fra"), pg_stream(0x1200, "eng"),
      pg_stream(0x1800, "deu", 0x92),  // text subtitles: counted, not listed
      pg_stream(0x1201, "\xFF\xFEx"),  // not UTF-8
  };
  s.subtitles.push_back(pg_stream(0x1203, "ita"));
  s.subtitles.back().entry_type = 2;  // not a plain stream entry
  auto pl = parse_playlist(build_mpls(s));
  ASSERT_TRUE(pl);
  // The count covers all five entries, while the two lists hold the three plain ones. The
  // languages move with their PIDs when sorted, so "und", standing for the unreadable code of
  // 0x1201, ends up in the middle.
  EXPECT_EQ(pl->subtitle_streams, 5);
  EXPECT_EQ(pl->subtitle_pids, (std::vector<std::uint16_t>{0x1200, 0x1201, 0x1202}));
  EXPECT_EQ(pl->subtitle_languages, (std::vector<std::string>{"eng", "und", "fra"}));
  // With no video stream in the table, the video stays unknown.
  EXPECT_EQ(pl->video.interlaced, Interlaced::Unknown);
}

TEST(ParsePlaylist, TableRunningOutOfFile) {
  MplsSpec s = one_item();
  s.video.push_back(video_stream(0x1B, 6, 1));
  s.audio.push_back(audio_stream(0x81, 6, 1, "eng"));
  s.subtitles = {pg_stream(0x1200, "eng"), pg_stream(0x1201, "fra")};
  const auto full = build_mpls(s);
  // Cut inside the second subtitle entry: the play item is whole (22 bytes), the table is not.
  auto cut = full;
  // The last four bytes are the coding type and the language, so the entry's length byte remains
  // but its attributes are gone. Video, audio and the count survive, while the subtitle lists are
  // dropped whole, including the intact first entry.
  cut.resize(full.size() - 4);
  auto pl = parse_playlist(cut);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->clip_names, std::vector<std::string>{"00001"});
  EXPECT_EQ(pl->video.width, 1920u);
  EXPECT_EQ(pl->audio.size(), 1u);
  EXPECT_EQ(pl->subtitle_streams, 2);
  EXPECT_TRUE(pl->subtitle_pids.empty());
  EXPECT_TRUE(pl->subtitle_languages.empty());

  // A language whose bytes lie past the end of the file reads "und".
  MplsSpec one = one_item();
  one.subtitles = {pg_stream(0x1200, "eng")};
  auto lang_cut = build_mpls(one);
  // Here the coding type is still in the file, which is enough to list the stream.
  lang_cut.resize(lang_cut.size() - 3);  // its length byte still claims four bytes
  pl = parse_playlist(lang_cut);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->subtitle_pids, std::vector<std::uint16_t>{0x1200});
  EXPECT_EQ(pl->subtitle_languages, std::vector<std::string>{"und"});
}

TEST(ParsePlaylist, MultiAngleTable) {
  // The angle table sits between the item's fixed fields and its stream table, so the right video
  // size proves that it was skipped by the right amount: 2 bytes for one angle, 2 + 2 * 10 = 22
  // for three.
  for (std::uint8_t angles : {1, 3, 0}) {
    SCOPED_TRACE(int(angles));
    MplsSpec s = one_item();
    s.items[0].angles = angles;
    s.video.push_back(video_stream(0x24, 8, 6));
    auto bytes = build_mpls(s);
    if (angles == 0) {
      // The builder writes no angle entries for 0, which a count of 0 read as 1 agrees with.
      s.items[0].angles = 1;
      bytes = build_mpls(s);
      // The first item starts at 68: section start 58, plus 4 length bytes and three 2-byte
      // fields. The angle count follows the item's 2-byte length and 32 fixed bytes, hence 34.
      const std::size_t p = 58 + 10;
      bytes[p + 34] = 0;
    }
    auto pl = parse_playlist(bytes);
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->video.width, 3840u);
    EXPECT_EQ(pl->video.fps_num, 50u);
  }
}

TEST(ParsePlaylist, TimesAndNames) {
  MplsSpec s;
  s.items = {{"00001", 90000, 180000}, {"00002", 45000, 135000}, {"00003", 0, 90000}};
  auto pl = parse_playlist(build_mpls(s));
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->clip_names, (std::vector<std::string>{"00001", "00002", "00003"}));
  EXPECT_EQ(pl->clip_times[1], (std::pair<std::uint32_t, std::uint32_t>{45000, 135000}));
  // Durations add up over the items: three spans of 90000 ticks are 270000 / 45000 = 6 seconds.
  EXPECT_DOUBLE_EQ(pl->duration_sec, 6.0);

  // The literal is split because the digits after 0xFF would otherwise join the escape. The
  // explicit length keeps the name at five bytes.
  s.items[1].clip = std::string(
      "0\xFF"
      "002",
      5);
  pl = parse_playlist(build_mpls(s));
  ASSERT_TRUE(pl);
  // The invalid byte turns into U+FFFD, three bytes in UTF-8, and the playlist stays usable.
  EXPECT_EQ(pl->clip_names[1],
            "0\xEF\xBF\xBD"
            "002");
}

TEST(ParsePlaylist, UnusablePlaylists) {
  MplsSpec backwards;
  // One bad item rejects the whole playlist, although the first item is fine.
  backwards.items = {{"00001", 0, 100}, {"00002", 500, 400}};
  auto good = build_mpls(one_item());
  auto wrong_magic = good;
  wrong_magic[0] = 'X';
  auto far_section = good;
  // Byte 8 is the highest byte of the offset, which becomes 0x7F00003A.
  far_section[8] = 0x7F;  // the section offset points past the file
  auto item_cut = good;
  // An item's out-time ends 22 bytes after its start, counting the length field, so 21 bytes cut
  // off its last byte.
  item_cut.resize(58 + 10 + 21);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"eleven bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)},
      {"not MPLS", wrong_magic},
      {"section past the end", far_section},
      {"play item cut short", item_cut},
      {"out-time before in-time", build_mpls(backwards)},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(parse_playlist(bytes)) << name;
  }
}

// The braces pick the iterator constructor here, since the pointers cannot become single bytes.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

FakeReader disc_with_index() {
  FakeReader r;
  r.add("BDMV/index.bdmv", bytes_of("INDX0200"));
  return r;
}

// A clip made of one extent; these tests rely on its length, not on the path.
std::vector<ClipExtent> extent(std::uint64_t len) { return {ClipExtent{"/d/x.m2ts", 0, len}}; }

TEST(Inspect, IndexChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> index;
    const char* want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "not a Blu-ray: there is no BDMV/index.bdmv"},
      {"short", "IND", "not a Blu-ray: index.bdmv is damaged"},
      {"wrong signature", "XNDX0200", "not a Blu-ray: index.bdmv is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader r;
    if (c.index) r.add("BDMV/index.bdmv", bytes_of(*c.index));
    auto t = inspect(r);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(t.error().text(), c.want);
    ASSERT_NE(t.error().payload<DiscError>(), nullptr);
  }
  // A read error on the index keeps its own kind and is not reported as a damaged or missing
  // index.
  FakeReader failing;
  failing.failing.emplace("BDMV/index.bdmv", IoError::from_errno(EACCES));
  auto t = inspect(failing);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), IoErrorKind::PermissionDenied);
}

TEST(Inspect, MainPlaylistChoice) {
  const std::uint64_t gb = 1'000'000'000;
  MplsSpec repeat;
  // Clip 00010 appears twice, so this playlist loses despite having the most data. Otherwise 00003
  // wins with 1 + 1 = 2 GB against 1 GB for 00002, which also shows that a capital suffix is
  // accepted.
  repeat.items = {{"00010", 0, 1000}, {"00010", 0, 1000}, {"00011", 0, 10}};
  MplsSpec small = one_item("00020");
  MplsSpec mid;
  mid.items = {{"00030", 0, 100}, {"00031", 0, 100}};
  FakeReader r = disc_with_index();
  r.add("BDMV/PLAYLIST/00001.mpls", build_mpls(repeat));
  r.add("BDMV/PLAYLIST/00002.mpls", build_mpls(small));
  r.add("BDMV/PLAYLIST/00003.MPLS", build_mpls(mid));
  r.add("BDMV/PLAYLIST/00004.mpls.bak", build_mpls(one_item("00040")));
  // A playlist that cannot be parsed, like one whose read fails with EIO below, is passed over
  // without failing the inspection.
  r.add("BDMV/PLAYLIST/00005.mpls", bytes_of("MPLS garbage"));
  r.add("BDMV/PLAYLIST/00006.mpls", {});
  r.failing.emplace("BDMV/PLAYLIST/00006.mpls", IoError::from_errno(EIO));
  r.clips["00010"] = extent(15 * gb);
  r.clips["00011"] = extent(15 * gb);
  r.clips["00020"] = extent(gb);
  r.clips["00030"] = extent(gb);
  r.clips["00031"] = extent(gb);
  // Large enough to win if the ".bak" file were considered.
  r.clips["00040"] = extent(100 * gb);
  auto t = inspect(r);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(t->playlist);
  EXPECT_EQ(t->playlist->clip_names, (std::vector<std::string>{"00030", "00031"}));
  EXPECT_FALSE(t->encrypted);
  // Files not ending in ".mpls" are never read.
  EXPECT_EQ(std::count(r.reads.begin(), r.reads.end(), "BDMV/PLAYLIST/00004.mpls.bak"), 0);

  // Without a playlist free of repeats the largest repeating one is taken.
  FakeReader only_repeats = disc_with_index();
  only_repeats.add("BDMV/PLAYLIST/00001.mpls", build_mpls(repeat));
  only_repeats.clips = r.clips;
  t = inspect(only_repeats);
  ASSERT_TRUE(t && t->playlist);
  EXPECT_EQ(t->playlist->clip_names.size(), 3u);
}

TEST(Inspect, TiesGoToTheLongerThenTheFirst) {
  MplsSpec short_one;
  short_one.items = {{"00001", 0, 4500}, {"00002", 0, 4500}};
  MplsSpec long_one = short_one;
  // Both playlists refer to the same 2000 bytes, but this one lasts 13500 ticks instead of 9000.
  // It is listed second, so its win comes from duration and not from order.
  long_one.items[1].out = 9000;
  MplsSpec twin = short_one;
  twin.items[0].in = 0;  // same clips, same duration

  FakeReader r = disc_with_index();
  r.add("BDMV/PLAYLIST/00001.mpls", build_mpls(short_one));
  r.add("BDMV/PLAYLIST/00002.mpls", build_mpls(long_one));
  r.clips["00001"] = extent(1000);
  r.clips["00002"] = extent(1000);
  auto t = inspect(r);
  ASSERT_TRUE(t && t->playlist);
  EXPECT_EQ(t->playlist->clip_times[1].second, 9000u);

  FakeReader same = disc_with_index();
  MplsSpec first = short_one;
  // Video does not affect size or duration, so the two still tie; it marks the first playlist, as
  // the twin has no video and would read as Unknown.
  first.video.push_back(video_stream(0x1B, 6, 1));
  same.add("BDMV/PLAYLIST/00001.mpls", build_mpls(first));
  same.add("BDMV/PLAYLIST/00002.mpls", build_mpls(twin));
  same.clips = r.clips;
  t = inspect(same);
  ASSERT_TRUE(t && t->playlist);
  EXPECT_EQ(t->playlist->video.interlaced, Interlaced::No);  // the first listed one
}

TEST(Inspect, MissingClipsCountNothingAndEncryption) {
  FakeReader r = disc_with_index();
  r.add("BDMV/PLAYLIST/00001.mpls", build_mpls(one_item("00001")));
  r.add("BDMV/PLAYLIST/00002.mpls", build_mpls(one_item("00002")));
  r.clips["00002"] = extent(10);
  // Keyed by clip name, so it is the clip lookup that fails. Playlist 00002 then wins with its 10
  // bytes.
  r.failing.emplace("00001", IoError::from_errno(EIO));  // counts 0, not an error
  r.add("AACS/Unit_Key_RO.inf", bytes_of("key"));
  auto t = inspect(r);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->playlist);
  EXPECT_EQ(t->playlist->clip_names[0], "00002");
  EXPECT_TRUE(t->encrypted);

  FakeReader no_playlists = disc_with_index();
  t = inspect(no_playlists);
  // A disc without playlists is still a valid result, with the playlist left empty.
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->playlist);

  FakeReader key_fails = disc_with_index();
  // An absent key file means not encrypted, but one that cannot be read fails the inspection, as
  // the answer is unknown.
  key_fails.failing.emplace("AACS/Unit_Key_RO.inf", IoError::from_errno(EIO));
  EXPECT_FALSE(inspect(key_fails));
}

}  // namespace
}  // namespace keel::core::disc
