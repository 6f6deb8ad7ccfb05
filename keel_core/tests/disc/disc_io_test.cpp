// A Blu-ray folder made from ffmpeg clips and hand-written navigation files, and UDF images of
// it (genisoimage's and a hand-built UDF 2.50 one with a metadata partition), read end to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "disc/mpls_builder.hpp"
#include "disc/udf_builder.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/core/disc/folder.hpp"
#include "keel/core/disc/probe.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core::disc {
namespace {

namespace fs = std::filesystem;
using core::testing::run_ffmpeg;
using core::testing::run_tool;
using test_support::audio_stream;
using test_support::build_mpls;
using test_support::MplsSpec;
using test_support::pg_stream;
using test_support::UdfBuilder;
using test_support::video_stream;
using Bytes = std::vector<std::uint8_t>;

const OsFileSystem kOs;

struct ClipFacts {
  // Start and end on the clip's own clock, not lengths: 1.5 s of material gives out - in = 67500.
  std::uint32_t in = 0, out = 0;  // 45 kHz
};

// A file that cannot be opened gives an empty vector.
Bytes read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_all(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Makes an H.264 and AC-3 clip whose timestamps are moved by ts_offset seconds. Without B-frames
// (-bf 0) packets are stored in display order, which lets the tests demand rising times in file
// order. The m2ts mode puts four extra bytes before each 188-byte packet, as on a Blu-ray. The
// result is returned as well as expected, so that the suite's setup can stop early.
bool make_clip(const fs::path& out, const std::string& pattern, double seconds, double ts_offset) {
  const auto r = run_ffmpeg({"-f",
                             "lavfi",
                             "-i",
                             pattern + "=size=320x180:rate=24",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:sample_rate=48000",
                             "-t",
                             std::to_string(seconds),
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-bf",
                             "0",
                             "-g",
                             "12",
                             "-pix_fmt",
                             "yuv420p",
                             "-c:a",
                             "ac3",
                             "-b:a",
                             "96k",
                             "-output_ts_offset",
                             std::to_string(ts_offset),
                             "-f",
                             "mpegts",
                             "-mpegts_m2ts_mode",
                             "1",
                             out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

// The clip's first timestamp and length, as a playlist would record them.
ClipFacts clip_facts(const fs::path& clip) {
  const auto r = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=start_time,duration",
                           "-of", "csv=p=0", clip.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  double start = 0, duration = 0;
  EXPECT_EQ(std::sscanf(r.out.c_str(), "%lf,%lf", &start, &duration), 2) << r.out;
  ClipFacts f;
  // Seconds to 45 kHz ticks: a start of 1.4 s becomes 63000. The end is the rounded start plus the
  // rounded duration, so out - in does not depend on how the start was rounded.
  f.in = static_cast<std::uint32_t>(std::lround(start * 45000));
  f.out = f.in + static_cast<std::uint32_t>(std::lround(duration * 45000));
  return f;
}

// Packet times of one stream of a transport stream file, in file order.
std::vector<double> packet_times(const fs::path& file, const char* stream) {
  const auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                           "packet=pts_time", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<double> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // std::stod throws on an empty line, so those are skipped.
    if (!line.empty()) out.push_back(std::stod(line));
  }
  return out;
}

// Adds every file under `dir` to the builder, folders first-come in name order.
void add_tree(UdfBuilder& b, int node, const fs::path& dir) {
  std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
  // The directory iterator gives no fixed order; sorting makes the image layout the same on each
  // run.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) {
      add_tree(b, b.dir(node, name), e.path());
    } else {
      const int f = b.file(node, name, read_all(e.path()));
      // Clips in a few extents, the last one recorded two blocks longer than the data left:
      // the reader must cut the extents at the file's length.
      const std::uint64_t size = fs::file_size(e.path());
      // The first two extents take 49152 bytes, and only a larger file leaves something for the
      // third; for a smaller one the unsigned subtraction would wrap. For 100000 bytes, 50848 are
      // left, rounded up to 25 blocks (51200), plus two blocks: 55296.
      if (size > 3 * 16384) {
        b.node(f).extent_sizes = {16384, 2 * 16384,
                                  (size - 3 * 16384 + 2047) / 2048 * 2048 + 2 * 2048};
      }
    }
  }
}

// Reads the whole film in one call through FilmSource, with the timestamps shifted as they are
// when served. A failed read is reported but still returns the buffer.
Bytes film_bytes(const Film& film) {
  auto open = std::make_shared<const OpenFn>([](const fs::path& p) { return kOs.open_read(p); });
  FilmSource src(std::make_shared<const Film>(film), std::move(open));
  Bytes out(src.len());
  auto r = src.read_exact_at(0, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return out;
}

// Builds the discs once for the whole suite, since each needs external tools. folder, iso and
// iso250 hold the same files, so the tests can demand equal results from all three. second_folder
// differs in its playlists and serves only the late-item test.
class BluRay : public ::testing::Test {
 protected:
  static inline std::unique_ptr<keel::core::testing::TempDir> dir;
  static inline fs::path folder, iso, iso250, second_folder;
  static inline ClipFacts c1, c2;
  // Set as the last step of the setup. An early return leaves it false, and SetUp() then fails
  // each test instead of letting it run on half-made discs.
  static inline bool ready = false;

  static void SetUpTestSuite() {
    dir = std::make_unique<keel::core::testing::TempDir>("keel-disc-");
    folder = dir->path() / "lib" / "Film";
    const fs::path stream = folder / "BDMV" / "STREAM";
    fs::create_directories(stream);
    // The second clip's clock starts ten seconds later than the first's, so joining the two needs
    // a timestamp shift. The third is for a short playlist of its own, which must not be taken for
    // the film.
    if (!make_clip(stream / "00001.m2ts", "testsrc2", 1.5, 0) ||
        !make_clip(stream / "00002.m2ts", "testsrc", 1.0, 10) ||
        !make_clip(stream / "00003.m2ts", "smptebars", 0.5, 0)) {
      return;
    }
    c1 = clip_facts(stream / "00001.m2ts");
    c2 = clip_facts(stream / "00002.m2ts");
    const ClipFacts c3 = clip_facts(stream / "00003.m2ts");

    Bytes index{'I', 'N', 'D', 'X', '0', '2', '0', '0'};
    index.resize(120, 0);
    write_all(folder / "BDMV" / "index.bdmv", index);
    MplsSpec main;
    main.items = {{"00001", c1.in, c1.out}, {"00002", c2.in, c2.out}};
    main.video = {video_stream(0x1B, 6, 1)};
    main.audio = {audio_stream(0x81, 3, 1, "eng", 0x1100)};
    // Declared in the playlist only: make_clip writes one video and one audio stream and no
    // subtitles.
    main.subtitles = {pg_stream(0x1200, "eng")};
    write_all(folder / "BDMV" / "PLAYLIST" / "00000.mpls", build_mpls(main));
    MplsSpec trailer;
    trailer.items = {{"00003", c3.in, c3.out}};
    write_all(folder / "BDMV" / "PLAYLIST" / "00001.mpls", build_mpls(trailer));
    Bytes small_cover{0xFF, 0xD8, 0xFF, 0xE0};
    small_cover.resize(100, 1);
    // resize() fills only the added bytes, so the copy keeps the JPEG start marker. The 500-byte
    // file lacks it, so the largest file is not the right cover.
    Bytes big_cover = small_cover;
    big_cover.resize(300, 2);
    Bytes fake_cover(500, 3);
    write_all(folder / "BDMV" / "META" / "DL" / "cover_s.jpg", small_cover);
    write_all(folder / "BDMV" / "META" / "DL" / "cover_l.JPEG", big_cover);
    write_all(folder / "BDMV" / "META" / "DL" / "cover_x.jpg", fake_cover);

    iso = dir->path() / "lib" / "film.iso";
    const auto g = run_tool({"genisoimage", "-quiet", "-udf", "-iso-level", "3", "-V", "FILM", "-o",
                             iso.string(), folder.string()});
    if (g.exit_code != 0) {
      ADD_FAILURE() << "genisoimage: " << g.err;
      return;
    }

    UdfBuilder b(true);
    add_tree(b, b.root(), folder);
    // The upper-case extension, like that of cover_l.JPEG, makes the tests cover names in either
    // case.
    iso250 = dir->path() / "lib" / "film250.ISO";
    write_all(iso250, b.build());

    // The same clips, but the second play item starts one second into its clip.
    second_folder = dir->path() / "lib" / "Late";
    fs::create_directories(second_folder / "BDMV" / "PLAYLIST");
    fs::copy(folder / "BDMV" / "STREAM", second_folder / "BDMV" / "STREAM");
    write_all(second_folder / "BDMV" / "index.bdmv", index);
    MplsSpec late = main;
    // 45000 ticks are one second. Only the start mark in the playlist moves; the clip file stays
    // the same.
    late.items[1].in += 45000;
    write_all(second_folder / "BDMV" / "PLAYLIST" / "00000.mpls", build_mpls(late));
    ready = true;
  }
  static void TearDownTestSuite() { dir.reset(); }

  void SetUp() override { ASSERT_TRUE(ready) << "fixtures could not be made"; }

  static std::vector<fs::path> discs() { return {folder, iso, iso250}; }
};

TEST_F(BluRay, SameProbeResultFromFolderAndImages) {
  // The folder comes first in discs(). Its result is checked field by field, and the images'
  // results are then compared with it as a whole.
  std::optional<probe::ProbeResult> first;
  for (const fs::path& p : discs()) {
    SCOPED_TRACE(p.filename().string());
    auto r = probe(kOs, p);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    probe::ProbeResult pr = **r;
    if (p == folder) {
      // For a folder the size is the sum of all its files, navigation and covers included; for an
      // image it is the size of the image file.
      std::uint64_t sum = 0;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) sum += e.file_size();
      }
      EXPECT_EQ(pr.size_bytes, sum);
    } else {
      EXPECT_EQ(pr.size_bytes, fs::file_size(p));
    }
    pr.size_bytes.reset();  // the one field that tells a folder from an image
    if (!first) {
      first = pr;
      EXPECT_EQ(pr.format_name, "bluray");
      ASSERT_TRUE(pr.duration_sec);
      // Sum of the two play items on the 45 kHz clock: items of 67500 and 45000 ticks would give
      // 2.5 s. The short third clip is not part of it.
      EXPECT_DOUBLE_EQ(*pr.duration_sec, (c1.out - c1.in + c2.out - c2.in) / 45000.0);
      ASSERT_TRUE(pr.video);
      EXPECT_EQ(pr.video->codec, "h264");
      // The clips are encoded at 320x180 and 24 fps, so the width and the frame rate asserted here
      // come from the playlist's stream attributes, not from the video itself.
      EXPECT_EQ(pr.video->width, 1920u);
      EXPECT_EQ(pr.video->fps_num, 24000u);
      EXPECT_EQ(pr.video->field_order, "progressive");
      ASSERT_EQ(pr.audio.size(), 1u);
      EXPECT_EQ(pr.audio[0].codec, "ac3");
      EXPECT_EQ(pr.audio[0].channels, 2u);
      EXPECT_EQ(pr.audio[0].language, "eng");
      EXPECT_EQ(pr.subtitle_streams, 1u);
      EXPECT_EQ(pr.subtitle_languages, std::vector<std::string>{"eng"});
      EXPECT_TRUE(pr.subtitles_over_picture.empty());
      EXPECT_FALSE(pr.content_rect);
    } else {
      EXPECT_EQ(pr, *first);
    }
  }
}

TEST_F(BluRay, SameFilmBytesFromFolderAndImages) {
  std::optional<Bytes> first;
  std::optional<std::vector<FilmClip>> clips;
  for (const fs::path& p : discs()) {
    SCOPED_TRACE(p.filename().string());
    auto f = film(kOs, p);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(*f);
    ASSERT_EQ((*f)->clips.size(), 2u);
    if (p != folder) {
      // In an image, the extents must point into the image file itself rather than at a clip path.
      for (const auto& e : (*f)->extents) EXPECT_EQ(e.path, p);
    }
    Bytes bytes = film_bytes(**f);
    if (!first) {
      first = std::move(bytes);
      clips = (*f)->clips;
      // Only the two clips of the main playlist count, each with its full file size.
      EXPECT_EQ((*f)->len, fs::file_size(folder / "BDMV/STREAM/00001.m2ts") +
                               fs::file_size(folder / "BDMV/STREAM/00002.m2ts"));
    } else {
      EXPECT_EQ((*f)->clips, *clips);
      EXPECT_TRUE(bytes == *first) << "film bytes differ";
    }
  }
  ASSERT_TRUE(clips);
  // The shift that puts the second item's start on the first one's end, doubled from 45 kHz to 90
  // kHz ticks. With c1.out = 130500 and c2.in = 513000 it is -765000, or -8.5 s. The values are
  // widened to signed first because the unsigned difference would wrap.
  EXPECT_EQ((*clips)[1].pts_offset, 2 * std::int64_t{c1.out} - 2 * std::int64_t{c2.in});
}

TEST_F(BluRay, ServedFilmHasContinuousTimestamps) {
  auto f = film(kOs, iso);
  ASSERT_TRUE(f && *f);
  const fs::path out = dir->path() / "served.m2ts";
  write_all(out, film_bytes(**f));

  const double frame = 1001.0 / 24000.0;
  // About 2.5 s at 24 fps are 60 video frames, and an AC-3 packet of 1536 samples at 48 kHz lasts
  // 32 ms, or some 78 packets. The minimum counts leave room for a few missing at the ends. The
  // gap limits, 62.5 ms and 50 ms, allow less than two frames or packets, so a hole at the join
  // fails.
  for (const auto& [stream, max_gap, min_count] :
       {std::tuple{"v:0", 1.5 / 24.0, 58}, std::tuple{"a:0", 0.05, 70}}) {
    SCOPED_TRACE(stream);
    const auto times = packet_times(out, stream);
    ASSERT_GE(times.size(), static_cast<std::size_t>(min_count));
    double worst = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GT(times[i], times[i - 1]) << i;
      worst = std::max(worst, times[i] - times[i - 1]);
    }
    EXPECT_LE(worst, max_gap);
    EXPECT_NEAR(times.front(), c1.in / 45000.0, frame);
    // The last packet must lie near the first clip's start plus both item lengths, that is, on the
    // first clip's clock.
    EXPECT_NEAR(times.back(), (c1.in + (c1.out - c1.in) + (c2.out - c2.in)) / 45000.0, 0.1);
  }

  // The clips as stored jump by ten seconds at the join: the shifting is what mends it.
  auto open = std::make_shared<const OpenFn>([](const fs::path& p) { return kOs.open_read(p); });
  FilmSource src(std::make_shared<const Film>(**f), std::move(open));
  Bytes raw(src.len());
  // The same bytes without the timestamp shift, as the control for the checks above.
  ASSERT_TRUE(src.read_unshifted(0, raw));
  const fs::path raw_out = dir->path() / "raw.m2ts";
  write_all(raw_out, raw);
  const auto raw_times = packet_times(raw_out, "v:0");
  double jump = 0;
  for (std::size_t i = 1; i < raw_times.size(); ++i) {
    jump = std::max(jump, raw_times[i] - raw_times[i - 1]);
  }
  // The second clip starts ten seconds after the first, which lasts 1.5 s, so the gap is about 8.5
  // s. The limit of 5 is far from both that and a normal frame gap.
  EXPECT_GT(jump, 5.0);
}

TEST_F(BluRay, CoverArtAndSubtitleCheck) {
  for (const fs::path& p : discs()) {
    SCOPED_TRACE(p.filename().string());
    auto cover = art(kOs, p);
    ASSERT_TRUE(cover);
    // The size of big_cover: larger than the 100-byte cover, and chosen over the 500-byte file
    // without a JPEG start.
    EXPECT_EQ(cover->size(), 300u);
    auto over = subtitles_over_picture(kOs, p, dto::ContentRect{0, 0, 1, 1}, 1920, 1080);
    ASSERT_TRUE(over) << over.error().text();
    EXPECT_EQ(*over, std::vector<bool>{false});  // the PID never appears in the clips
  }
}

TEST_F(BluRay, LatePlayItemIsReportedAndStillServed) {
  auto captured = std::make_unique<core::testing::CapturedLog>();
  auto f = film(kOs, second_folder);
  // Both films are opened under the same capture, so the log can show a warning for one disc and
  // none for the other.
  auto on_time = film(kOs, folder);
  const std::string log = captured->text();
  captured.reset();  // the logger is back before anything can fail

  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->clips.size(), 2u);
  // Items are counted from 1 in the message, so item 2 is late.items[1]; the 45000 added ticks
  // show up as 1.0.
  EXPECT_NE(log.find("play item 2 (clip 00002) starts 1.0"), std::string::npos) << log;
  EXPECT_NE(log.find("overlap"), std::string::npos) << log;
  // "Film" is the on-time disc's folder name and is not part of the late disc's name, "Late".
  EXPECT_EQ(log.find("Film"), std::string::npos) << "the on-time disc warned too: " << log;
  ASSERT_TRUE(on_time && *on_time);
}

}  // namespace
}  // namespace keel::core::disc
