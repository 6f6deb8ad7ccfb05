/*
 * Reads pictures from real ffmpeg runs and from shell scripts that stand in for ffmpeg, and checks
 * their times, sample codes, captions and failures. The first group of tests shares one film,
 * encoded once and then only read; the next ones make their own film and compare what
 * `FFmpegPictures` gives with a raw decode of it or with picture numbers worked out in advance.
 * The last group points VORELAN_FFMPEG at a script, so that a broken stream can be written byte
 * for byte. A `seek` has to come before the first `read`; an empty optional then marks the end of
 * the title, while a failure comes back as an error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/ffmpeg/pictures.hpp"
#include "sheenvale/ffmpeg/title_probe.hpp"
#include "support/pgs.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::make_fixture;
using keel::core::testing::TempDir;

// These must agree with the `s=320x240` spelled out in the ffmpeg arguments below: the caption
// canvas and the titles are built from the constants, the picture from the text.
constexpr int kW = 320;
constexpr int kH = 240;

// A 3 s black 25 fps film with two sound streams and a PGS caption (a white box at
// (100,150) 120×40 from 0.5 s to 2.5 s), made by ffmpeg from a hand-built .sup stream.
class FfmpegFixture : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the encode is paid for once. The tests may
  // share the film because none of them writes to it.
  static void SetUpTestSuite() {
    dir_ = new TempDir("sheenvale-ffmpeg-");
    // The unnamed stream is closed at the end of this statement, so the whole caption file is on
    // disk before ffmpeg opens it.
    std::ofstream(*dir_ / "caption.sup", std::ios::binary)
        << testing::pgs_sup(kW, kH, 100, 150, 120, 40, 0.5, 2.5);
    // The order of the `-map` pairs fixes the stream numbers the tests use: sound 0 is the 48000
    // Hz AAC, sound 1 the 44100 Hz six-channel AC-3, subtitle 0 the caption. The colour tags are
    // there for the probe test to read back.
    make_fixture({"-f",
                  "lavfi",
                  "-i",
                  "color=black:s=320x240:r=25:d=3",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=f=440:r=48000:d=3",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=f=880:r=44100:d=3",
                  "-i",
                  (*dir_ / "caption.sup").string(),
                  "-map",
                  "0",
                  "-map",
                  "1",
                  "-map",
                  "2",
                  "-map",
                  "3",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-pix_fmt",
                  "yuv420p",
                  "-color_primaries",
                  "bt709",
                  "-color_trc",
                  "bt709",
                  "-colorspace",
                  "bt709",
                  "-chroma_sample_location",
                  "topleft",
                  "-c:a:0",
                  "aac",
                  "-c:a:1",
                  "ac3",
                  "-ac:a:1",
                  "6",
                  "-c:s",
                  "copy",
                  (*dir_ / "film.mkv").string()});
  }
  // Deleting the object removes the folder with the film. The null leaves no stale pointer if the
  // suite is set up again in the same process, as with repeated runs.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string film() { return (*dir_ / "film.mkv").string(); }

  // `burn` is left at its default; a test that wants captions in the picture sets it afterwards.
  static FfmpegTitle title(std::vector<TvPart> parts) {
    FfmpegTitle t;
    t.parts = std::move(parts);
    t.width = kW;
    t.height = kH;
    t.codec = "h264";
    t.fps_num = 25;
    t.fps_den = 1;
    return t;
  }

  // A pointer, so that the folder is made and removed by the suite's set-up and tear-down and not
  // during static initialisation and exit.
  static TempDir* dir_;
};
TempDir* FfmpegFixture::dir_ = nullptr;

// Reads one luma sample as a 10-bit code. The code sits in the upper bits of a 16-bit sample, so
// video black, 64, is stored as 4096 and comes back as 64, and white, 940, is stored as 60160.
// Rows follow one another without padding, and nothing checks the range: x and y must lie inside
// the picture.
int luma10(const Picture& p, int x, int y) {
  return p.luma[static_cast<std::size_t>(y * p.width + x)] >> 6;
}

TEST_F(FfmpegFixture, ProbeFindsColourSoundAndSubtitles) {
  // The 1 asks for the second sound stream, counted from 0 among the sound streams alone, which is
  // why AC-3 values are expected below and not those of the AAC.
  auto probed = probe_title(film(), 1);
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(probed->color, (SourceColor{"ITU_R_709_2", "ITU_R_709_2", "ITU_R_709_2", "TopLeft"}));
  EXPECT_DOUBLE_EQ(probed->sar, 1);
  ASSERT_TRUE(probed->sound);
  EXPECT_EQ(probed->sound->ordinal, 1);
  EXPECT_EQ(probed->sound->codec, "ac3");
  EXPECT_EQ(probed->sound->channels, 6);
  EXPECT_EQ(probed->sound->rate_hz, 44100);

  EXPECT_EQ(subtitle_codecs(film()).value(), std::vector<std::string>{"hdmv_pgs_subtitle"});
  EXPECT_EQ(pgs_canvas(film(), 0), (std::pair<int, int>{kW, kH}));
  // The canvas in the result is the caption stream's own 320x240, not the 1920x800 passed in.
  EXPECT_EQ(SubtitleBurn::of(film(), 0, 1920, 800), (SubtitleBurn{0, kW, kH, 1.0}));
  // The film's one subtitle stream has index 0, so index 3 names nothing to burn.
  EXPECT_FALSE(SubtitleBurn::of(film(), 3, kW, kH));

  auto missing = probe_title((dir_->path() / "none.mkv").string(), 0);
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. What follows the prefix is the tool's own wording, of which only a piece is checked.
  EXPECT_EQ(missing.error().text().rfind("ffprobe could not read this title: ", 0), 0u);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
}

TEST_F(FfmpegFixture, BurnsTheCaptionIntoThePictures) {
  auto t = title({{film(), "", 0}});
  t.burn = SubtitleBurn{0, kW, kH, 1.0};
  FFmpegPictures source(t);
  // The caption came up at 0.5 s, before this point, so it must show even though reading starts
  // after its first appearance.
  ASSERT_TRUE(source.seek(1.0));
  auto first = source.read();
  // There are two layers to check before the picture can be used: the result may hold an error,
  // and the optional inside is empty at the end of the title.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  EXPECT_DOUBLE_EQ((*first)->pts, 1.0);
  // The box covers x 100 to 219 and y 150 to 189, so (160,170) is well inside it and (10,10) well
  // outside.
  EXPECT_GT(luma10(*(*first)->picture, 160, 170), 800);  // inside the caption
  EXPECT_LT(luma10(*(*first)->picture, 10, 10), 100);    // black outside
  int frames = 1;
  int last_caption = 0;
  for (;;) {
    auto f = source.read();
    ASSERT_TRUE(f) << f.error().text();
    if (!*f) break;
    // `frames` counts the pictures already read, the first included, so the second picture is
    // expected at 1 + 1/25 = 1.04 s.
    EXPECT_DOUBLE_EQ((*f)->pts, 1.0 + frames / 25.0);
    ++frames;
    // Overwritten on each pass, so after the loop it holds the value from the last picture, which
    // lies past the caption's end.
    last_caption = luma10(*(*f)->picture, 160, 170);
  }
  EXPECT_GE(frames, 50);  // 1 s to the end at 3 s (ffmpeg may repeat the last picture)
  EXPECT_LE(frames, 52);
  EXPECT_LT(last_caption, 100);  // cleared at 2.5 s
  // Reading again after the end gives the end again, not an error.
  EXPECT_TRUE(source.read().value() == std::nullopt);
}

// Seeks and then collects the time of each picture up to the end, so one source can be measured
// several times. It uses EXPECT and a plain `break` because ASSERT cannot be used in a function
// that returns a value; a failed read still ends the loop.
std::vector<double> all_times(FFmpegPictures& source, double from) {
  std::vector<double> pts;
  EXPECT_TRUE(source.seek(from));
  for (;;) {
    auto f = source.read();
    EXPECT_TRUE(f) << f.error().text();
    if (!f || !*f) break;
    pts.push_back((*f)->pts);
  }
  return pts;
}

TEST_F(FfmpegFixture, PartsFollowOneAnotherOnTheTitleTimeLine) {
  // The counts are measured from a single part, not fixed at 75 and 25, because ffmpeg may repeat
  // the last picture; the two-part title is then held to the same counts.
  FFmpegPictures one(title({{film(), "", 0}}));
  const std::size_t whole = all_times(one, 0).size();
  const std::size_t tail = all_times(one, 2).size();
  ASSERT_GE(whole, 75u);

  FFmpegPictures two(title({{film(), "", 0}, {film(), "", 100}}));
  // Starts in the last second of the first part. The second part is placed at 100 s, so the times
  // jump from about 3 s straight to 100 s, with no pictures made up for the gap.
  auto pts = all_times(two, 2.0);
  ASSERT_EQ(pts.size(), tail + whole);
  EXPECT_DOUBLE_EQ(pts[0], 2.0);
  EXPECT_DOUBLE_EQ(pts[tail - 1], 2.0 + (tail - 1) / 25.0);
  EXPECT_DOUBLE_EQ(pts[tail], 100.0);
  EXPECT_DOUBLE_EQ(pts.back(), 100.0 + (whole - 1) / 25.0);
  // Title time 101 is 1 s into the second part, so its first 25 pictures are skipped and nothing
  // comes from the first part.
  EXPECT_EQ(all_times(two, 101.0).size(), whole - 25);  // the second part from 1 s
}

// A film whose picture starts 21 ms after its sound, as remuxed films often do: the pictures
// read are the source's, one for one, none repeated or lost.
TEST(FfmpegPictures, PictureNIsTheSourcesPictureNWhenThePictureStartsLate) {
  TempDir dir("sheenvale-late-");
  const auto film = dir.path() / "late.mkv";
  // The 21 ms delay is just over half of a 24 fps picture's 41.7 ms, so rounding times to the
  // nearest picture slot would put each picture one place late.
  keel::core::testing::make_late_video_fixture(film, "testsrc2=size=160x96:rate=24:duration=3", 3,
                                               0.021);
  // The source's own pictures, each as it is stored.
  const auto reference = dir.path() / "reference.raw";
  // `passthrough` keeps ffmpeg from repeating or dropping pictures to even out the rate, so
  // picture n of the raw file is picture n of the film. p010le holds its 10-bit codes in the upper
  // bits, hence the shift by 6 on both sides of the comparison.
  make_fixture({"-i", film.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                "format=p010le", "-f", "rawvideo", reference.string()});
  std::ifstream in(reference, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These hide the 320x240 constants of the same names for the rest of this test.
  constexpr std::size_t kW = 160, kH = 96;
  // Luma takes 2 bytes a pixel and chroma half as many samples, so a picture is 160 * 96 * 3 =
  // 46080 bytes.
  constexpr std::size_t kFrame = kW * kH * 3;  // 10-bit luma and half-height chroma
  ASSERT_EQ(bytes.size() % kFrame, 0u);
  const std::size_t count = bytes.size() / kFrame;
  ASSERT_EQ(count, 72u);

  FfmpegTitle t;
  t.parts = {{film.string(), "", 0}};
  t.width = kW;
  t.height = kH;
  t.codec = "h264";
  t.fps_num = 24;
  t.fps_den = 1;
  FFmpegPictures source(t);
  ASSERT_TRUE(source.seek(0));
  std::size_t n = 0;
  for (;; ++n) {
    auto f = source.read();
    ASSERT_TRUE(f) << f.error().text();
    if (!*f) break;
    // Surplus pictures are still counted, so the check at the end reports them, but they are not
    // compared, as that would read past the reference.
    if (n >= count) continue;
    const auto* want = reinterpret_cast<const std::uint16_t*>(bytes.data() + n * kFrame);
    double squares = 0;
    for (std::size_t i = 0; i < kW * kH; ++i) {
      const double d = static_cast<double>((*f)->picture->luma[i] >> 6) - (want[i] >> 6);
      squares += d * d;
    }
    const double mse = squares / static_cast<double>(kW * kH);
    // Equal pictures would divide by zero, so they are given 99. The 40 dB limit allows a mean
    // squared error of about 105, or some 10 codes out of 1023.
    const double psnr = mse == 0 ? 99 : 10 * std::log10(1023.0 * 1023.0 / mse);
    EXPECT_GT(psnr, 40.0) << "picture " << n;
  }
  EXPECT_EQ(n, count);
}

// An MKV made by ffmpeg with AAC sound: the AAC's priming delay moves every stream, so the
// picture starts at 0.023 s, and the captions with it. Each caption stays on the pictures it
// was made for: 0 to 3 s and 5 to 8 s at 24 fps are pictures 0-71 and 120-191.
TEST(FfmpegPictures, BurntInCaptionsKeepTheirPicturesWhenThePictureStartsLate) {
  TempDir dir("sheenvale-burn-late-");
  // Two caption streams written one after the other make a single .sup file with two captions.
  std::ofstream(dir / "captions.sup", std::ios::binary)
      << testing::pgs_sup(kW, kH, 100, 150, 120, 40, 0, 3)
      << testing::pgs_sup(kW, kH, 100, 150, 120, 40, 5, 8);
  const auto film = dir / "film.mkv";
  make_fixture({"-f",         "lavfi",
                "-i",         "color=black:s=320x240:r=24:d=9",
                "-f",         "lavfi",
                "-i",         "sine=f=440:r=44100:d=9",
                "-i",         (dir / "captions.sup").string(),
                "-map",       "0",
                "-map",       "1",
                "-map",       "2",
                "-c:v",       "libx264",
                "-preset",    "ultrafast",
                "-pix_fmt",   "yuv420p",
                "-c:a",       "aac",
                "-c:s",       "copy",
                film.string()});
  const double start = picture_start(film.string()).value();
  // Checks that the film has the late start the test is about: clearly after 0, yet by less than
  // one picture.
  ASSERT_GT(start, 0.01);
  ASSERT_LT(start, 1.0 / 24);

  FfmpegTitle t;
  t.parts = {{film.string(), "", 0}};
  t.width = kW;
  t.height = kH;
  t.codec = "h264";
  t.fps_num = 24;
  t.fps_den = 1;
  t.burn = SubtitleBurn{0, kW, kH, 1.0};
  FFmpegPictures source(t);
  ASSERT_TRUE(source.seek(0));
  std::vector<int> captioned;
  for (int n = 0;; ++n) {
    auto f = source.read();
    ASSERT_TRUE(f) << f.error().text();
    if (!*f) break;
    // The sampled point is inside the box, and 800 lies far from both black (64) and white (940),
    // so `captioned` lists the pictures that carry a caption. Comparing the whole list catches a
    // caption that is one picture early or late at either end.
    if (luma10(*(*f)->picture, 160, 170) > 800) captioned.push_back(n);
  }
  std::vector<int> want;
  for (int n = 0; n < 72; ++n) want.push_back(n);
  for (int n = 120; n < 192; ++n) want.push_back(n);
  EXPECT_EQ(captioned, want);
}

// Whatever the source's depth, each of its codes reaches the picture as it is: an 8-bit code c
// is the 10-bit code 4c, not a value stretched to the full 10-bit range.
TEST(FfmpegPictures, TheSourcesCodesArriveUnchangedAtEitherDepth) {
  struct Case {
    const char* pix_fmt;
    const char* codec;
    int bits;
  };
  // The lossy libx264 case can still be compared exactly, because both sides are decoded from the
  // same encoded film.
  for (const Case& c : {Case{"yuv420p", "libx264", 8}, Case{"yuv420p10le", "ffv1", 10}}) {
    SCOPED_TRACE(c.pix_fmt);
    TempDir dir("sheenvale-depth-");
    const auto film = dir.path() / "film.mkv";
    const auto raw = dir.path() / "source.raw";
    make_fixture({"-f", "lavfi", "-i", "testsrc2=size=64x32:rate=24:duration=1", "-c:v", c.codec,
                  "-pix_fmt", c.pix_fmt, film.string()});
    // The raw file keeps the film's own pixel format, so its codes go through no conversion of
    // depth.
    make_fixture({"-i", film.string(), "-fps_mode", "passthrough", "-pix_fmt", c.pix_fmt, "-f",
                  "rawvideo", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kW = 64, kH = 32, kQuarter = (kW / 2) * (kH / 2);
    const std::size_t sample = c.bits == 8 ? 1 : 2;
    // One luma plane and two quarter-size chroma planes: 2048 + 2 * 512 = 3072 samples, which is
    // 3072 bytes at 8 bits and 6144 at 10.
    const std::size_t frame = (kW * kH + 2 * kQuarter) * sample;
    ASSERT_EQ(bytes.size(), 24 * frame);
    // Returns a sample of the raw file by its index across the planes: luma from 0, the first
    // chroma plane from 2048, the second from 2560. At 10 bits a sample is two bytes, low byte
    // first.
    auto code = [&](std::size_t picture, std::size_t index) -> unsigned {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + picture * frame;
      return sample == 1 ? p[index] : p[2 * index] | (p[2 * index + 1] << 8);
    };

    FfmpegTitle t;
    t.parts = {{film.string(), "", 0}};
    t.width = kW;
    t.height = kH;
    t.codec = c.bits == 8 ? "h264" : "ffv1";
    t.fps_num = 24;
    t.fps_den = 1;
    FFmpegPictures source(t);
    ASSERT_TRUE(source.seek(0));
    // Puts the code at the top of 16 bits: the 8-bit code 200 shifted by 8 is 51200, the same as
    // the 10-bit code 800 shifted by 6.
    const unsigned shift = 16 - static_cast<unsigned>(c.bits);
    std::size_t n = 0, wrong = 0;
    for (;; ++n) {
      auto f = source.read();
      ASSERT_TRUE(f) << f.error().text();
      if (!*f) break;
      // Must come before the comparison, as `code` would read past the raw file for a 25th
      // picture.
      ASSERT_LT(n, 24u);
      const Picture& got = *(*f)->picture;
      // The shift binds before `!=`, so each unequal sample adds 1 to `wrong`.
      for (std::size_t i = 0; i < kW * kH; ++i) wrong += got.luma[i] != code(n, i) << shift;
      // The picture holds its chroma as alternating pairs, while the raw file has one whole plane
      // after the other.
      for (std::size_t i = 0; i < kQuarter; ++i) {
        wrong += got.chroma[2 * i] != code(n, kW * kH + i) << shift;
        wrong += got.chroma[2 * i + 1] != code(n, kW * kH + kQuarter + i) << shift;
      }
    }
    EXPECT_EQ(n, 24u);
    EXPECT_EQ(wrong, 0u);
  }
}

class FakeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before each test; a test may put another script under the same name before it seeks.
    write("ffmpeg", script_);
    ::setenv("VORELAN_FFMPEG", (dir_ / "ffmpeg").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VORELAN_FFMPEG"); }
  void write(const char* name, const std::string& body) {
    // The stream is closed at the end of the statement, which matters because Linux refuses to run
    // a file that is still open for writing.
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
  }
  // The media files need not exist: the script only looks for `a.mkv` among its arguments. The
  // size has to match the script's header, and part b begins at title time 10.
  FfmpegTitle title() {
    FfmpegTitle t;
    t.parts = {{"/media/a.mkv", "", 0}, {"/media/b.mkv", "", 10}};
    t.width = 16;
    t.height = 8;
    return t;
  }
  TempDir dir_;
  // Part a: two pictures, then a failure; part b: one picture, ends well. Pictures of 16x8
  // at 10 bits are 384 bytes.
  std::string script_ =
      "picture() { printf 'FRAME\\n'; head -c 384 /dev/zero; }\n"
      "printf 'YUV4MPEG2 W16 H8 F25:1 Ip A1:1 C420p10 XYSCSS=420P10\\n'\n"
      "case \"$*\" in *a.mkv*) picture; picture; echo 'Invalid data found' >&2; exit 1;;"
      " *) picture;; esac";
};

TEST_F(FakeFfmpeg, AFailureInTheMiddleOfAPartIsAFailureNotTheEnd) {
  FFmpegPictures source(title());
  ASSERT_TRUE(source.seek(0));
  EXPECT_TRUE(source.read().value());
  EXPECT_TRUE(source.read().value());
  auto broken = source.read();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "ffmpeg could not read this title: Invalid data found");

  // A seek makes the source usable again after a failure. Title time 12 is 2 s into part b, and
  // the script's one picture is stamped with the time sought.
  ASSERT_TRUE(source.seek(12));  // the good part still reads, and then the title ends
  auto f = source.read();
  ASSERT_TRUE(f && *f);
  EXPECT_DOUBLE_EQ((*f)->pts, 12);
  EXPECT_EQ(source.read().value(), std::nullopt);
}

// A stream other than the one asked for is a failure, given once its first bad byte is read
// (the tool is not waited for), and never read as pictures or as the end of the title.
TEST_F(FakeFfmpeg, AStreamNotAskedForFailsAtOnce) {
  // `output` is the shell code that writes the stream, and `pictures` is how many good pictures
  // come before the failure.
  struct Case {
    std::string output;
    int pictures;
  };
  // An 8-bit 16x8 picture is 16 * 8 * 3 / 2 = 192 bytes. This form is accepted, so the cases built
  // on it fail only at their second marker.
  const std::string eight_bit =
      "printf 'YUV4MPEG2 W16 H8 F25:1 C420jpeg\\nFRAME\\n'; "
      "head -c 192 /dev/zero; ";
  const std::vector<Case> cases{
      {"head -c 4000 /dev/zero; ", 0},                               // raw pictures, no header
      {"printf 'YUV4MPEG2 W32 H8 C420p10\\n'; ", 0},                 // another size
      {"printf 'YUV4MPEG2 W16 H8 C444\\n'; ", 0},                    // another layout
      {eight_bit + "printf 'FRAMX\\n'; ", 1},                        // a broken marker
      {eight_bit + "printf 'FRAME '; head -c 2000 /dev/zero; ", 1},  // an endless marker line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The sleep keeps the pipe open, so no end of output arrives to help the reader: the failure
    // has to come from the bytes alone. With `exec` the sleep replaces the shell, so ending the
    // tool ends the sleep too.
    write("ffmpeg", c.output + "exec sleep 30");
    FFmpegPictures source(title());
    ASSERT_TRUE(source.seek(0));
    for (int i = 0; i < c.pictures; ++i) {
      auto f = source.read();
      ASSERT_TRUE(f && *f);
      EXPECT_EQ((*f)->picture->luma[0], 0);
    }
    auto broken = source.read();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(),
              "ffmpeg could not read this title: its pictures came in a form not asked for");
  }
}

TEST_F(FakeFfmpeg, NoFfmpegIsNamed) {
  ::setenv("VORELAN_FFMPEG", "/nonexistent/ffmpeg", 1);
  ::setenv("PATH", "/nonexistent", 1);
  FFmpegPictures source(title());
  // The result is kept and a usable PATH is set before the assertions, because a failing ASSERT
  // leaves the test at once.
  auto r = source.seek(0);
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "This Mac has no ffmpeg, which a TV stream needs.");
}

}  // namespace
}  // namespace sheenvale
