// Real files made by ffmpeg, served through the patched and audio-only views and read back by
// ffprobe and ffmpeg.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "keel/core/fsview/file_source.hpp"
#include "keel/core/mp4/audio.hpp"
#include "keel/core/mp4/audio_reader.hpp"
#include "keel/core/mp4/patched_reader.hpp"
#include "keel/core/mp4/plan.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace {

using keel::core::FileSource;
using keel::core::IoErrorKind;
using keel::core::RangeSource;
using keel::core::testing::TempDir;
using namespace keel::core::mp4;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
namespace fs = std::filesystem;

// The file: prefix keeps ffmpeg from taking a path with a colon for a protocol, or one with a
// leading dash for an option.
std::string input(const fs::path& p) { return "file:" + p.string(); }

/// The output without trailing white space.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// nw=1 and nk=1 drop the section wrappers and the keys, which leaves the bare value to compare.
std::string probe_stream(const fs::path& p, const std::string& entries) {
  return trimmed(run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=" + entries, "-of",
                           "default=nw=1:nk=1", input(p)})
                     .out);
}

// The hash covers the decoded output of the mapped stream and not the container's bytes, so two
// files with different headers agree when they decode to the same data.
std::string decoded_md5(const fs::path& p, const std::string& map) {
  const auto r = run_tool(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", input(p), "-map", map, "-f", "md5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return trimmed(r.out);
}

// A failed open is recorded as a test failure and gives null.
std::unique_ptr<FileSource> open(const fs::path& p) {
  auto src = FileSource::open(p);
  EXPECT_TRUE(src) << src.error().text();
  return src ? std::move(*src) : nullptr;
}

/// Writes the whole of `src` to `to` in reads of `chunk` bytes.
void copy_out(const RangeSource& src, const fs::path& to, std::size_t chunk) {
  std::ofstream out(to, std::ios::binary);
  std::vector<std::uint8_t> buf;
  for (std::uint64_t off = 0; off < src.len(); off += chunk) {
    // The last read shrinks to what is left: 10,000 bytes in chunks of 4099 are read as 4099, 4099
    // and 1802.
    buf.resize(std::min<std::uint64_t>(chunk, src.len() - off));
    auto r = src.read_exact_at(off, buf);
    ASSERT_TRUE(r) << r.error().text();
    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
  }
}

TEST(Mp4Ffmpeg, Hev1IsServedAsHvc1WithTheSameFrames) {
  TempDir dir("keel-mp4-");
  const fs::path original = dir / "hev1.mp4";
  make_fixture({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=10:duration=1", "-c:v", "libx265",
                "-x265-params", "log-level=none", "-pix_fmt", "yuv420p", "-tag:v", "hev1",
                input(original)});
  // Makes sure that ffmpeg wrote the tag asked for; with hvc1 already in place there would be
  // nothing to rewrite.
  ASSERT_EQ(probe_stream(original, "codec_tag_string"), "hev1");

  auto plan = keel::core::mp4::plan(*open(original));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->kind, PlanKind::Patched);
  EXPECT_EQ(plan->reason, PlanReason::TagRewrite);
  EXPECT_EQ(plan->patch_id, "tag-v1");
  ASSERT_EQ(plan->patches.size(), 1u);
  // The reader shares this copy of the plan, and the test goes on using its own for the patch
  // offset.
  const auto shared = std::make_shared<const PatchPlan>(*plan);

  // An odd range size so reads start and end inside the patch window at times.
  const PatchedReader reader(open(original), shared);
  const fs::path served = dir / "served.mp4";
  copy_out(reader, served, 4099);
  EXPECT_EQ(probe_stream(served, "codec_tag_string"), "hvc1");
  const std::string want = decoded_md5(original, "0:v");
  // Without this, two failed runs with empty output would compare as equal.
  EXPECT_TRUE(want.starts_with("MD5="));
  EXPECT_EQ(decoded_md5(served, "0:v"), want);

  // Change the last byte of the type in the file: the read covering it fails with the plan's
  // mismatch error at that byte.
  const std::uint64_t at = plan->patches[0].offset + 3;
  {
    const int fd = ::open(original.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Writes in place, so the reader's open file sees the new byte while the length stays the
    // same; only comparing the content can reveal the change.
    ASSERT_EQ(::pwrite(fd, "2", 1, off_t(at)), 1);
    ::close(fd);
  }
  std::vector<std::uint8_t> buf(64);
  // Starts 10 bytes early, so the offset in the error must be a file position and not the start of
  // the read.
  auto r = reader.read_exact_at(at - 10, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  ASSERT_NE(r.error().payload<PatchMismatch>(), nullptr);
  EXPECT_EQ(r.error().payload<PatchMismatch>()->offset, at);
  EXPECT_EQ(r.error().text(), "file bytes at offset " + std::to_string(at) +
                                  " differ from the patch plan (the file changed)");
}

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

TEST(Mp4Ffmpeg, AudioRenditionDecodesToTheSourceAudio) {
  TempDir dir("keel-mp4-");
  const fs::path original = dir / "av.mp4";
  // The video is mapped first, so the sound is the second track and the layout has to pass the
  // video to reach it.
  make_fixture(
      {"-f",           "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000:duration=2",
       "-f",           "lavfi",   "-i",       "testsrc=size=64x64:rate=10:duration=2",
       "-map",         "1:v",     "-map",     "0:a",
       "-c:v",         "libx264", "-pix_fmt", "yuv420p",
       "-c:a",         "aac",     "-b:a",     "96k",
       input(original)});

  auto layout = audio::audio_layout(*open(original));
  ASSERT_TRUE(layout) << layout.error().text();
  // One layout serves both the reader and the header checks below.
  const auto shared = std::make_shared<const AudioLayout>(std::move(*layout));
  const AudioReader reader(std::shared_ptr<const RangeSource>(open(original)), shared);
  const fs::path rendition = dir / "audio.m4a";
  copy_out(reader, rendition, 1000);

  const std::vector<std::uint8_t>& h = shared->header;
  const std::vector<std::uint8_t> ftyp = {0,   0,   0,   0x1c, 'f', 't', 'y', 'p', 'M', '4',
                                          'A', ' ', 0,   0,    2,   0,   'M', '4', 'A', ' ',
                                          'm', 'p', '4', '2',  'i', 's', 'o', 'm'};
  ASSERT_GE(h.size(), 28u);
  EXPECT_TRUE(std::equal(ftyp.begin(), ftyp.end(), h.begin()));

  const std::string_view stz2_type = "stz2";
  const auto it = std::search(h.begin(), h.end(), stz2_type.begin(), stz2_type.end());
  ASSERT_NE(it, h.end()) << "AAC frames fit 16 bits, so the sizes are compacted";
  // The search finds the type, which follows the 4-byte size, so the box starts 4 bytes earlier.
  const std::size_t stz2 = std::size_t(it - h.begin()) - 4;
  // Size, type, version with flags, and field size take 4 bytes each, which puts the count at 16.
  const std::uint32_t count = get32(h, stz2 + 16);
  EXPECT_EQ(count, shared->sample_count);
  // 20 bytes come before the list and each sample adds 2, so 95 samples would make a box of 210
  // bytes.
  EXPECT_EQ(get32(h, stz2), 20 + 2 * count);
  EXPECT_EQ(get32(h, stz2 + 8), 0u);
  // The field size is the low byte of this word, and the three reserved bytes above it must be 0
  // for the word to read as 16.
  EXPECT_EQ(get32(h, stz2 + 12), 16u);

  const std::uint64_t total = reader.len() - h.size();
  // The last 8 bytes of the header are the size and type of mdat, and that size includes those 8
  // bytes.
  EXPECT_EQ(get32(h, h.size() - 8), total + 8);
  EXPECT_EQ(std::string(h.end() - 4, h.end()), "mdat");

  EXPECT_EQ(probe_stream(rendition, "codec_type"), "audio");
  const std::string want = decoded_md5(original, "0:a");
  EXPECT_TRUE(want.starts_with("MD5="));
  // The sound was copied and not encoded again, so it has to decode to exactly the same samples.
  EXPECT_EQ(decoded_md5(rendition, "0:a"), want);
}

}  // namespace
