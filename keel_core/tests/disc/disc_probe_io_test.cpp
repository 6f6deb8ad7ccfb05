// Probe, cover art and the picture-subtitle check on small hand-made discs, and the texts of
// every way a path can fail to be a Blu-ray.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "disc/counting_view.hpp"
#include "disc/mpls_builder.hpp"
#include "disc/ts_packets.hpp"
#include "keel/core/disc/error.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/core/disc/probe.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core::disc {
namespace {

namespace fs = std::filesystem;
using test_support::audio_stream;
using test_support::build_mpls;
using test_support::CountingView;
using test_support::MplsSpec;
using test_support::pg_stream;
using test_support::video_stream;
using Bytes = std::vector<std::uint8_t>;
using keel::core::testing::TempDir;

// Shared by all tests that need no read log; those that count reads use a CountingView instead.
const OsFileSystem kOs;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

void write_bytes(const TempDir& t, const std::string& rel, const Bytes& b) {
  t.write_file(rel, text(b));
}

MplsSpec film_spec(std::vector<std::string> clips = {"00001"}) {
  MplsSpec s;
  std::uint32_t at = 0;
  for (auto& c : clips) {
    // With two clips the items span 0 to 90000 and 90000 to 180000, which is where the 4.0 seconds
    // of the "missing clip" case come from.
    s.items.push_back({c, at, at + 90000});
    at += 90000;
  }
  s.video = {video_stream(0x1B, 6, 1)};
  s.audio = {audio_stream(0x83, 6, 1, "eng"), audio_stream(0x81, 3, 1, "fra")};
  s.subtitles = {pg_stream(0x1201, "fra"), pg_stream(0x1200, "eng")};
  return s;
}

// A disc folder "disc" with an index, the playlists given and clips of packets.
fs::path make_disc(const TempDir& t, const std::vector<MplsSpec>& playlists,
                   const std::vector<std::string>& clips = {"00001"}) {
  t.write_file("disc/BDMV/index.bdmv", "INDX0200");
  // Playlists are numbered by position, so index 0 becomes 00000.mpls and would overwrite a file a
  // test had already written under that name.
  for (std::size_t i = 0; i < playlists.size(); ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "disc/BDMV/PLAYLIST/%05zu.mpls", i);
    write_bytes(t, name, build_mpls(playlists[i]));
  }
  // The clips on disc are independent of those the playlists name. A test can leave one out, or
  // pass an empty list and write 00001.m2ts itself.
  for (const auto& c : clips) {
    write_bytes(t, "disc/BDMV/STREAM/" + c + ".m2ts", test_support::clip_bytes(10, 90000, 3750, 1));
  }
  return t / "disc";
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. On
// failure the caller gets a default result, so its later checks fail too instead of dereferencing
// an empty one.
probe::ProbeResult must_probe(const fs::path& p) {
  auto r = probe(kOs, p);
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : probe::ProbeResult{};
}

TEST(DiscProbe, FormatNamesAndVideo) {
  // Each row gives a way to build a disc and the values expected from it. An audio count of 0 also
  // stands for "no subtitles", as the checks below derive both subtitle expectations from it.
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> make;
    std::string format;
    std::optional<double> duration;
    std::string codec;
    std::uint32_t width, height, fps_num, fps_den;
    std::uint8_t bit_depth;
    std::string pix_fmt, field_order;
    std::size_t audio;
  };
  const std::vector<Case> cases = {
      {"plain", [](const TempDir& t) { return make_disc(t, {film_spec()}); }, "bluray", 2.0, "h264",
       1920, 1080, 24000, 1001, 8, "yuv420p", "progressive", 2},
      {"encrypted",
       [](const TempDir& t) {
         // The presence of this file beside BDMV is what changes the format name; the streams are
         // still described as on a plain disc.
         t.write_file("disc/AACS/Unit_Key_RO.inf", "key");
         return make_disc(t, {film_spec()});
       },
       "bluray-encrypted", 2.0, "h264", 1920, 1080, 24000, 1001, 8, "yuv420p", "progressive", 2},
      {"missing clip",
       [](const TempDir& t) {
         // The playlist names 00009, but make_disc writes only 00001. The film cannot be put
         // together, yet duration and streams still come from the playlist.
         MplsSpec s = film_spec({"00001", "00009"});
         s.video = {video_stream(0x24, 8, 6)};
         return make_disc(t, {s});
       },
       "bluray-no-film", 4.0, "hevc", 3840, 2160, 50, 1, 10, "yuv420p10le", "progressive", 2},
      {"no readable playlist",
       [](const TempDir& t) {
         // Written by hand because the empty list below makes make_disc add no playlist, leaving
         // this unreadable one as the only candidate. Video details then fall back to defaults,
         // and the duration is absent.
         t.write_file("disc/BDMV/PLAYLIST/00000.mpls", "MPLS but nothing else");
         return make_disc(t, {});
       },
       "bluray-no-film", std::nullopt, "h264", 1920, 1080, 24000, 1001, 8, "yuv420p", "progressive",
       0},
      {"interlaced vc1",
       [](const TempDir& t) {
         MplsSpec s = film_spec();
         s.video = {video_stream(0xEA, 4, 4)};
         return make_disc(t, {s});
       },
       "bluray", 2.0, "vc1", 1920, 1080, 30000, 1001, 8, "yuv420p", "tt", 2},
      {"mpeg2 with unusable attributes",
       [](const TempDir& t) {
         MplsSpec s = film_spec();
         // Format 9 cannot be used, and the fallback replaces the whole description, codec
         // included: h264 is expected here, while the next case shows the same 0x02 giving
         // mpeg2video.
         s.video = {video_stream(0x02, 9, 1)};
         return make_disc(t, {s});
       },
       "bluray", 2.0, "h264", 1920, 1080, 24000, 1001, 8, "yuv420p", "progressive", 2},
      {"mpeg2",
       [](const TempDir& t) {
         MplsSpec s = film_spec();
         s.video = {video_stream(0x02, 3, 3)};
         return make_disc(t, {s});
       },
       "bluray", 2.0, "mpeg2video", 720, 480, 25, 1, 8, "yuv420p", "progressive", 2},
      {"zero duration",
       [](const TempDir& t) {
         MplsSpec s = film_spec();
         // An item that ends where it starts adds no time. The expected duration is then absent
         // rather than 0.0, while the disc still counts as having a film.
         s.items[0].out = s.items[0].in;
         return make_disc(t, {s});
       },
       "bluray", std::nullopt, "h264", 1920, 1080, 24000, 1001, 8, "yuv420p", "progressive", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one disc's files, such as the AACS key file, from changing
    // the next result.
    TempDir t;
    const fs::path disc = c.make(t);
    const probe::ProbeResult r = must_probe(disc);
    EXPECT_EQ(r.format_name, c.format);
    EXPECT_EQ(r.duration_sec, c.duration);
    EXPECT_EQ(r.bit_rate_bps, std::nullopt);
    ASSERT_TRUE(r.video);
    const probe::VideoInfo& v = *r.video;
    EXPECT_EQ(v.codec, c.codec);
    EXPECT_EQ(v.codec_tag, "");
    EXPECT_EQ(v.profile, std::nullopt);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    EXPECT_EQ(v.fps_num, c.fps_num);
    EXPECT_EQ(v.fps_den, c.fps_den);
    EXPECT_EQ(v.bit_depth, c.bit_depth);
    EXPECT_EQ(v.pix_fmt, c.pix_fmt);
    EXPECT_EQ(v.field_order, c.field_order);
    EXPECT_EQ(v.hdr, dto::HdrFormat::Sdr);
    EXPECT_EQ(v.start_time_sec, 0.0);
    EXPECT_EQ(v.nb_frames, std::nullopt);
    EXPECT_EQ(v.sar(), std::nullopt);
    EXPECT_EQ(r.audio.size(), c.audio);
    EXPECT_EQ(r.subtitle_streams, c.audio ? 2u : 0u);
    // English comes first because its PID 0x1200 is below 0x1201, although film_spec lists French
    // first.
    const std::vector<std::string> languages =
        c.audio ? std::vector<std::string>{"eng", "fra"} : std::vector<std::string>{};
    EXPECT_EQ(r.subtitle_languages, languages);
    // Probing leaves this list empty even when there are subtitle streams; the answer comes from
    // subtitles_over_picture, tested further down.
    EXPECT_TRUE(r.subtitles_over_picture.empty());
    EXPECT_EQ(r.container_metadata,
              (rules::ContainerMetadata{rules::ContainerStereo::Mono, std::nullopt, std::nullopt}));
    EXPECT_EQ(r.content_rect, std::nullopt);
    // The reported size covers every regular file below the disc folder, so the index, playlists
    // and key file count as well as the clips.
    std::uint64_t sum = 0;
    for (const auto& e : fs::recursive_directory_iterator(disc)) {
      if (e.is_regular_file()) sum += e.file_size();
    }
    EXPECT_EQ(r.size_bytes, sum);
  }
}

// A path that is no disc at all is a successful call with an empty answer, not an error, even when
// nothing exists there. Hence the outer result must hold while the inner optional is empty; the
// subtitle check, which has no optional, gives an empty list.
TEST(DiscProbe, NotADisc) {
  TempDir t;
  t.write_file("film.mkv", "not a disc");
  for (const fs::path& p : {t / "film.mkv", t / "missing"}) {
    SCOPED_TRACE(p.string());
    auto pr = probe(kOs, p);
    ASSERT_TRUE(pr);
    EXPECT_FALSE(*pr);
    auto f = film(kOs, p);
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f);
    EXPECT_FALSE(art(kOs, p));
    auto s = subtitles_over_picture(kOs, p, dto::ContentRect{0, 0, 1, 1}, 1920, 1080);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->empty());
  }
}

// Every "not a Blu-ray" text that a disc folder or an image file can give, through each entry
// point that reports errors.
TEST(DiscProbe, NotABluRayTexts) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> make;
    std::string want;
    IoErrorKind kind;
  };
  // A BDMV folder or an .iso extension in either case commits the path to being a disc, so a
  // defect is now an error. The two image files differ in length: 600000 bytes reach far enough
  // for the anchor to be looked for and not found, while 1000 bytes end before it and give
  // UnexpectedEof.
  const std::vector<Case> cases = {
      {"folder without index",
       [](const TempDir& t) {
         t.write_file("disc/BDMV/PLAYLIST/00000.mpls", "MPLS");
         return t / "disc";
       },
       "not a Blu-ray: there is no BDMV/index.bdmv", IoErrorKind::InvalidData},
      {"damaged index",
       [](const TempDir& t) {
         t.write_file("disc/BDMV/index.bdmv", "IND");
         return t / "disc";
       },
       "not a Blu-ray: index.bdmv is damaged", IoErrorKind::InvalidData},
      {"image without anchor",
       [](const TempDir& t) { return t.write_file("film.iso", std::string(600000, 'x')); },
       "not a Blu-ray image: no volume anchor", IoErrorKind::InvalidData},
      {"image too short for an anchor",
       [](const TempDir& t) { return t.write_file("film.ISO", std::string(1000, 'x')); }, "",
       IoErrorKind::UnexpectedEof},
      {"image that is a folder", [](const TempDir& t) { return t.make_dir("folder.iso"); },
       "not a regular file", IoErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path p = c.make(t);
    auto pr = probe(kOs, p);
    auto f = film(kOs, p);
    auto s = subtitles_over_picture(kOs, p, dto::ContentRect{0, 0, 1, 1}, 1920, 1080);
    ASSERT_FALSE(pr);
    ASSERT_FALSE(f);
    ASSERT_FALSE(s);
    // The three entry points must agree on kind and text, so a caller sees the same reason
    // whichever it asks first.
    for (const IoError& e : {pr.error(), f.error(), s.error()}) {
      EXPECT_EQ(e.kind(), c.kind);
      // An empty text means only the kind is compared, as for the image that is too short.
      if (!c.want.empty()) {
        EXPECT_EQ(e.text(), c.want);
      }
    }
    // The result of art is only tested for presence here: on the same broken paths it comes back
    // empty.
    EXPECT_FALSE(art(kOs, p));
  }
}

// Makes a file that passes for a JPEG by its first two bytes alone. The size n must be at least 2,
// and the fill byte tells files of equal size apart when the result is compared.
Bytes jpeg(std::size_t n, std::uint8_t fill) {
  Bytes b(n, fill);
  b[0] = 0xFF, b[1] = 0xD8;
  return b;
}

TEST(DiscArt, LargestJpeg) {
  TempDir t;
  const fs::path disc = make_disc(t, {film_spec()});
  write_bytes(t, "disc/BDMV/META/DL/small.jpg", jpeg(10'000, 1));
  // The expected winner; its upper-case extension shows that the match ignores case.
  write_bytes(t, "disc/BDMV/META/DL/LARGE.JPG", jpeg(20'000, 2));
  write_bytes(t, "disc/BDMV/META/DL/same.jpeg", jpeg(20'000, 3));  // not strictly larger
  // Larger than the winner but without the JPEG start bytes, so choosing by size and extension
  // alone would pick it.
  write_bytes(t, "disc/BDMV/META/DL/fake.jpg", Bytes(50'000, 4));
  // One byte, too short to hold the two-byte signature, so the signature check has to cope with a
  // short file.
  write_bytes(t, "disc/BDMV/META/DL/one.jpg", Bytes{0xFF});
  // Valid start bytes and the largest size: only the extension rules this file out. The next one
  // is ruled out only by lying in a subfolder.
  write_bytes(t, "disc/BDMV/META/DL/other.png", jpeg(90'000, 5));
  write_bytes(t, "disc/BDMV/META/DL/sub/deeper.jpg", jpeg(90'000, 6));
  CountingView view;
  auto a = art(view, disc);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, jpeg(20'000, 2));
  // The excluded files must not even be read, which the returned bytes alone could not show.
  for (const auto& p : view.log->read_files) {
    EXPECT_NE(p.filename(), "other.png");
    EXPECT_NE(p.filename(), "deeper.jpg");
  }

  TempDir bare;
  EXPECT_FALSE(art(kOs, make_disc(bare, {film_spec()})));
}

// kNever is listed in the playlist but has no packet in the clip; kUnlisted is the reverse. The
// numeric order matters, since the results come in ascending PID order.
constexpr std::uint16_t kInside = 0x1200, kOutside = 0x1201, kNever = 0x1202, kUnlisted = 0x1203,
                        kPartial = 0x1204;

// Position and size in pixels of the full 1920x1080 frame, not of the picture inside its bars.
struct Window {
  std::uint16_t x, y, w, h;
};

// A packet of a presentation-graphics stream starting a window definition segment.
std::array<std::uint8_t, 192> wds_packet(std::uint16_t pid, const std::vector<Window>& windows,
                                         std::uint8_t af_len = 0) {
  test_support::PacketSpec s;
  s.pid = pid;
  s.stream_id = 0xBD;
  s.pts = 90000;
  s.af_len = af_len;
  auto p = test_support::make_packet(s, 0);
  // The payload follows the 4-byte prefix and 4-byte transport header. An adaptation field adds
  // its length byte and its content, so af_len 20 puts the payload at 8 + 21 = 29.
  const std::size_t payload = 8 + (af_len ? 1 + af_len : 0);
  // Skips the 9 fixed PES header bytes and the optional ones counted by the last of them. With
  // only a PTS that count is 5, so without an adaptation field the segment starts at 8 + 9 + 5 =
  // 22.
  std::uint8_t* seg = p.data() + payload + 9 + p[payload + 8];
  seg[0] = 0x17;
  // The length has two bytes but only the low one is filled, which is enough up to 28 windows
  // (253). Twenty windows give 181.
  seg[1] = 0, seg[2] = static_cast<std::uint8_t>(1 + 9 * windows.size());
  seg[3] = static_cast<std::uint8_t>(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    std::uint8_t* w = seg + 4 + 9 * i;
    // Keeps the write inside the packet while the header still declares all windows. For twenty,
    // index 18 would start at 22 + 4 + 162 = 188 and end at 197, past 192, so writing stops after
    // eighteen.
    if (w + 9 > p.data() + 192) break;
    const Window& win = windows[i];
    w[0] = static_cast<std::uint8_t>(i);
    // Values are stored high byte first: a width of 1500 becomes 0x05, 0xDC.
    w[1] = win.x >> 8, w[2] = win.x & 0xFF, w[3] = win.y >> 8, w[4] = win.y & 0xFF;
    w[5] = win.w >> 8, w[6] = win.w & 0xFF, w[7] = win.h >> 8, w[8] = win.h & 0xFF;
  }
  return p;
}

TEST(SubtitlesOverPicture, WindowsAgainstThePicture) {
  TempDir t;
  MplsSpec s = film_spec();
  s.subtitles = {pg_stream(kOutside, "fra"), pg_stream(kPartial, "ita"), pg_stream(kInside, "eng"),
                 pg_stream(kNever, "deu")};
  // No clip is written here, because the test builds its own 00001.m2ts below.
  make_disc(t, {s}, {});
  Bytes clip = test_support::clip_bytes(40, 90000, 3750, 1);
  auto add = [&](const std::array<std::uint8_t, 192>& p) {
    clip.insert(clip.end(), p.begin(), p.end());
  };
  add(wds_packet(kInside, {{200, 800, 1500, 100}}));
  // Both windows fit the first picture area; the one at x 150 is what fails against the tighter
  // area. The adaptation field of 20 moves the segment, so a fixed payload offset would miss it.
  add(wds_packet(kInside, {{300, 850, 1000, 80}, {150, 700, 100, 50}}, 20));
  add(wds_packet(kOutside, {{200, 800, 1500, 100}}));
  // Rows 1000 to 1060 lie below the picture's last row, 940. One such window is enough to make the
  // stream false, although its earlier window fits.
  add(wds_packet(kOutside, {{200, 1000, 1500, 60}}));  // reaches into the bottom bar
  // A full-frame window on a PID the playlist does not list must neither add an entry nor change
  // another stream's answer.
  add(wds_packet(kUnlisted, {{0, 0, 1920, 1080}}));
  // Twenty windows declared, eighteen fit in the packet; the cut-off one (all zeros, so at the
  // frame's corner) is not read.
  add(wds_packet(kPartial, std::vector<Window>(20, Window{200, 800, 100, 100})));
  clip.insert(clip.end(), 192 * 3, 0);
  write_bytes(t, "disc/BDMV/STREAM/00001.m2ts", clip);

  // Picture columns 96..1824, rows 140..940.
  const dto::ContentRect rect{0.05, 140.0 / 1080, 0.9, 800.0 / 1080};
  auto got = subtitles_over_picture(kOs, t / "disc", rect, 1920, 1080);
  ASSERT_TRUE(got) << got.error().text();
  // In ascending PID order: inside, outside, never seen, partial packet.
  EXPECT_EQ(*got, (std::vector<bool>{true, false, false, true}));

  // Columns 192..1728, rows 108..972: the window at x 150 no longer fits.
  auto tighter =
      subtitles_over_picture(kOs, t / "disc", dto::ContentRect{0.1, 0.1, 0.8, 0.8}, 1920, 1080);
  ASSERT_TRUE(tighter);
  // The partial stream stays true because its windows cover columns 200 to 300 and rows 800 to
  // 900, still inside. A stream never seen counts as false, not as fitting.
  EXPECT_EQ(*tighter, (std::vector<bool>{false, false, false, true}));
}

// Checks where the film is sampled: 16 reads of one chunk each, the chunk being the film or 32
// MiB, whichever is smaller, cut to whole 192-byte packets.
TEST(SubtitlesOverPicture, SampledPositions) {
  struct Case {
    std::uint64_t film_len, chunk;
  };
  const std::uint64_t mib = 1024 * 1024;
  for (const Case& c :
       {Case{10'000'000, 10'000'000 / 192 * 192}, Case{40 * mib, 32 * mib / 192 * 192}}) {
    SCOPED_TRACE(c.film_len);
    TempDir t;
    make_disc(t, {film_spec()}, {});
    // A sparse file of zeros: nothing in it is a subtitle, which leaves only the reads to check.
    const fs::path clip = t.write_file("disc/BDMV/STREAM/00001.m2ts", "");
    // Extends the file without writing data, so a 40 MiB film costs almost nothing to create.
    ASSERT_EQ(truncate(clip.c_str(), static_cast<off_t>(c.film_len)), 0);
    CountingView view;
    auto got = subtitles_over_picture(view, t / "disc", dto::ContentRect{0, 0, 1, 1}, 1920, 1080);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<bool>{false, false}));
    EXPECT_EQ(view.log->opens, 1);
    ASSERT_EQ(view.log->ranges.size(), 16u);
    for (int k = 0; k < 16; ++k) {
      // The fractions run from 0.05 to 0.95, leaving out both ends of the range of possible
      // starts. Rounding down to 6144, which is 32 packets, keeps each read on a packet boundary.
      // For 40 MiB the range is 8388736 bytes, so the first read starts at 417792 and the last at
      // 7968768. For the small film it is only 64 bytes, so all 16 start at 0.
      const double f = k * 0.9 / 15 + 0.05;
      const std::uint64_t pos =
          static_cast<std::uint64_t>(f * static_cast<double>(c.film_len - c.chunk)) / 6144 * 6144;
      EXPECT_EQ(view.log->ranges[k], (std::pair<std::uint64_t, std::uint64_t>{pos, c.chunk})) << k;
    }
  }
}

}  // namespace
}  // namespace keel::core::disc
