/*
 * Tests how a film is assembled from a playlist's clips and read back as one continuous stream.
 * Assembly lays the clips' extents end to end and gives each clip a timestamp offset; the source
 * then maps a byte range to those extents, opens the files behind them and shifts the timestamps
 * packet by packet. The tests follow that path from a single packet, through the offsets, to
 * random and concurrent reads. Expected bytes are built in memory with the same packet shift, so
 * the shift itself is checked first against a separate parser.
 */
#include "keel/core/disc/film.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "disc/fake_reader.hpp"
#include "disc/ts_packets.hpp"
#include "keel/core/testing/memory_source.hpp"

namespace keel::core::disc {
namespace {

using test_support::clip_bytes;
using test_support::get_ts;
using test_support::make_packet;
using test_support::PacketSpec;
using Bytes = std::vector<std::uint8_t>;

// PCR base, PTS and DTS are 33-bit counters, so sums are compared modulo 2^33.
constexpr std::uint64_t kMask = (1ull << 33) - 1;

struct Read {
  std::optional<std::uint64_t> pcr, pts, dts;
};

// Reads the timestamps independently of the code under test. The pointer is to a whole 192-byte
// packet whose transport part starts after a 4-byte prefix. Stream ids are not looked at, so a
// value found here need not be one that should move.
Read timestamps(const std::uint8_t* p) {
  const std::uint8_t* ts = p + 4;
  Read r;
  std::size_t at = 4;
  if (ts[3] & 0x20) {
    // A PCR needs the flags byte and six more, so the field must be at least 7 long; the flag
    // alone is not enough.
    if (ts[4] > 6 && (ts[5] & 0x10)) {
      r.pcr = (std::uint64_t(ts[6]) << 25) | (std::uint64_t(ts[7]) << 17) |
              (std::uint64_t(ts[8]) << 9) | (std::uint64_t(ts[9]) << 1) | (ts[10] >> 7);
    }
    at = 5 + ts[4];
  }
  // Requires room for the 9 fixed header bytes and two 5-byte timestamps, even when only a PTS is
  // present. A payload at 175 would need 194 of 188 bytes and is skipped.
  if (at + 19 <= 188 && ts[at] == 0 && ts[at + 1] == 0 && ts[at + 2] == 1) {
    const std::uint8_t* pes = ts + at;
    if (pes[7] & 0x80) r.pts = get_ts(pes + 9);
    if ((pes[7] & 0xC0) == 0xC0) r.dts = get_ts(pes + 14);
  }
  return r;
}

TEST(ShiftPacket, Timestamps) {
  struct Case {
    const char* name;
    PacketSpec spec;
    std::int64_t offset;
    bool pcr_moves, pes_moves;
  };
  PacketSpec pts_only;
  pts_only.pts = 1000;
  PacketSpec both;
  // With the offset -80000 these become PTS 10000, DTS 7000 and PCR 6000, all still positive.
  both.pts = 90000, both.dts = 87000, both.pcr = 86000;
  PacketSpec short_af;  // an adaptation field of 6 bytes holds no PCR, whatever its flag says
  short_af.af_len = 6, short_af.pts = 9000;
  PacketSpec padding;
  padding.stream_id = 0xBE, padding.pts = 4000;
  PacketSpec private2;
  private2.stream_id = 0xBF, private2.pts = 4000;
  PacketSpec no_start;
  no_start.unit_start = false, no_start.pts = 4000;
  PacketSpec late_payload;  // payload at transport byte 175: too late for a PES header
  late_payload.pcr = 7000, late_payload.af_len = 170, late_payload.pts = 4000;
  PacketSpec wrap;
  // Adding 100 carries PTS and PCR past the top of the counter, to 89 and 99, while the DTS simply
  // becomes 105.
  wrap.pts = kMask - 10, wrap.dts = 5, wrap.pcr = kMask;
  PacketSpec no_sync;
  no_sync.sync = 0x48, no_sync.pts = 4000, no_sync.pcr = 100;
  const Case cases[] = {
      {"pts only", pts_only, 270000, false, true},
      {"pcr pts dts", both, 540000, true, true},
      {"negative offset", both, -80000, true, true},
      {"adaptation of 6", short_af, 1000, false, true},
      {"padding stream", padding, 1000, false, false},
      {"private stream 2", private2, 1000, false, false},
      {"no unit start", no_start, 1000, false, false},
      {"payload too late", late_payload, 1000, true, false},
      {"wraps modulo 2^33", wrap, 100, true, true},
      {"no sync byte", no_sync, 1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_packet(c.spec);
    // Sets the PCR flag in the short adaptation field, so that only its length can keep the shift
    // from writing a PCR there.
    if (c.spec.af_len == 6) p[4 + 5] = 0x10;
    const auto before = p;
    const Read r0 = timestamps(p.data());
    shift_packet_timestamps(p, c.offset);
    const Read r1 = timestamps(p.data());
    // Converting a negative offset to unsigned wraps modulo 2^64, and the mask reduces that to the
    // right 33-bit value.
    auto moved = [&](std::optional<std::uint64_t> v) {
      return (*v + static_cast<std::uint64_t>(c.offset)) & kMask;
    };
    // When nothing may move, the whole packet is compared, which also catches stray writes outside
    // the timestamps.
    if (!c.pcr_moves && !c.pes_moves) {
      EXPECT_EQ(p, before);
      continue;
    }
    if (c.pcr_moves) {
      EXPECT_EQ(*r1.pcr, moved(r0.pcr));
      // reserved bits and the extension stay
      EXPECT_EQ(p[4 + 10] & 0x7F, before[4 + 10] & 0x7F);
      EXPECT_EQ(p[4 + 11], before[4 + 11]);
    }
    if (c.pes_moves) {
      EXPECT_EQ(*r1.pts, moved(r0.pts));
      if (r0.dts) {
        EXPECT_EQ(*r1.dts, moved(r0.dts));
      }
      // Finds the PES header again from the adaptation flag and length, as the bytes to check move
      // with the field.
      const std::size_t pes = 4 + ((p[7] & 0x20) ? 5 + p[8] : 4);
      EXPECT_EQ(p[pes + 9] & 0xF1, before[pes + 9] & 0xF1);  // prefix and marker
      EXPECT_EQ(p[pes + 11] & 1, 1);
      EXPECT_EQ(p[pes + 13] & 1, 1);
    } else {
      // The PCR ends at byte 15, so with only the PCR moving, everything from byte 16 on must be
      // unchanged.
      EXPECT_TRUE(std::equal(p.begin() + 16, p.end(), before.begin() + 16));
    }
  }
}

TEST(MinPts, SmallestOfTheWholePackets) {
  Bytes b = clip_bytes(5, 90000, 3000, 1);
  auto p = make_packet(PacketSpec{.pts = 80000});
  b.insert(b.end(), p.begin(), p.end());
  EXPECT_EQ(min_pts(b), 80000u);
  b.resize(b.size() - 1);  // the last packet is no longer whole
  EXPECT_EQ(min_pts(b), 90000u);
  // A zeroed packet has no sync byte, so it gives no PTS at all rather than 0.
  EXPECT_EQ(min_pts(Bytes(192, 0)), std::nullopt);
}

TEST(AssembleFilm, OffsetsFollowThePlayItems) {
  test_support::FakeReader r;
  r.clips["00001"] = {ClipExtent{"/d/1.m2ts", 0, 1920}};
  r.clips["00002"] = {ClipExtent{"/img.iso", 4096, 1000}, ClipExtent{"/img.iso", 8192, 920}};
  r.clips["00003"] = {ClipExtent{"/d/3.m2ts", 0, 384}};
  TitlePlaylist pl;
  pl.clip_names = {"00001", "00002", "00003", "00001"};
  // Times tick at 45 kHz and offsets at 90 kHz, hence the doubling. The first clip ends at 180000
  // and the second starts at 45000, so its offset is 2 * 135000 = 270000. That clip then ends at
  // 270000 on the film's time line, and the third, starting at 0, gets 540000.
  pl.clip_times = {{90000, 180000}, {45000, 135000}, {0, 90000}};  // the fourth has no times
  auto film = assemble_film(r, pl);
  ASSERT_TRUE(film && *film);
  ASSERT_EQ((*film)->clips.size(), 3u);
  EXPECT_EQ((*film)->clips[0], (FilmClip{0, 0}));
  EXPECT_EQ((*film)->clips[1], (FilmClip{1920, 270000}));
  EXPECT_EQ((*film)->clips[2], (FilmClip{3840, 540000}));
  EXPECT_EQ((*film)->extents.size(), 4u);
  EXPECT_EQ((*film)->len, 1920u + 1920u + 384u);

  pl.clip_names = {"00001", "00001"};
  pl.clip_times = {{0, 10}, {0, 10}};
  film = assemble_film(r, pl);
  ASSERT_TRUE(film && *film);
  EXPECT_EQ((*film)->extents.size(), 2u);  // played twice, appended twice
  EXPECT_EQ((*film)->clips[1], (FilmClip{1920, 20}));

  pl.clip_names = {"00001", "00009"};
  film = assemble_film(r, pl);
  ASSERT_TRUE(film);
  EXPECT_FALSE(*film);  // a missing clip: no film

  // An error while looking up a clip fails the whole call, unlike a clip that is merely absent.
  r.failing.emplace("00009", IoError::from_errno(EIO));
  EXPECT_FALSE(assemble_film(r, pl));

  r.clips["00000"] = {};
  pl.clip_names = {"00000"};
  pl.clip_times = {{0, 10}};
  film = assemble_film(r, pl);
  ASSERT_TRUE(film);
  EXPECT_FALSE(*film);  // nothing to play
  EXPECT_FALSE(*assemble_film(r, TitlePlaylist{}));
}

struct Fixture {
  std::map<std::filesystem::path, Bytes> files;
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);

  // Captures a copy of the files, so changes to the map must come before this call. The counter is
  // shared and stays readable through the fixture; failed opens count too.
  std::shared_ptr<const OpenFn> open() {
    auto files_copy = files;
    auto count = opens;
    return std::make_shared<const OpenFn>(
        [files_copy,
         count](const std::filesystem::path& p) -> tl::expected<RangeSourcePtr, IoError> {
          ++*count;
          auto it = files_copy.find(p);
          if (it == files_copy.end()) return tl::unexpected(IoError::from_errno(ENOENT));
          return core::testing::memory_source(it->second);
        });
  }
};

// Two clips; the second is stored in the image in two pieces and shifted.
struct TwoClips {
  Fixture fx;
  Bytes clip1 = clip_bytes(20, 126000, 3750, 0x10);
  Bytes clip2 = clip_bytes(30, 126000, 3750, 0x60);
  std::shared_ptr<const Film> film;
  std::int64_t offset2 = 2 * 45000;

  TwoClips() {
    // Filler of 0xEE before and between the pieces makes a read from a wrong image offset show up
    // as wrong bytes.
    Bytes image(4096, 0xEE);
    // Cuts the clip 50 bytes into its twelfth packet, so that packet lies in two extents and must
    // be joined before its timestamps can be shifted.
    image.insert(image.end(), clip2.begin(), clip2.begin() + 192 * 11 + 50);
    image.resize(image.size() + 1000, 0xEE);
    const std::uint64_t second_at = image.size();
    image.insert(image.end(), clip2.begin() + 192 * 11 + 50, clip2.end());
    fx.files["/d/00001.m2ts"] = clip1;
    fx.files["/img.iso"] = image;
    Film f;
    f.extents = {ClipExtent{"/d/00001.m2ts", 0, clip1.size()},
                 ClipExtent{"/img.iso", 4096, 192 * 11 + 50},
                 ClipExtent{"/img.iso", second_at, clip2.size() - (192 * 11 + 50)}};
    f.clips = {FilmClip{0, 0}, FilmClip{clip1.size(), offset2}};
    f.len = clip1.size() + clip2.size();
    film = std::make_shared<const Film>(std::move(f));
  }

  // Shifts the second clip as one unbroken buffer, so the result does not depend on how the image
  // splits it.
  Bytes expected() const {
    Bytes out = clip1;
    Bytes shifted = clip2;
    for (std::size_t p = 0; p < shifted.size(); p += 192) {
      shift_packet_timestamps(std::span<std::uint8_t, 192>(shifted.data() + p, 192), offset2);
    }
    out.insert(out.end(), shifted.begin(), shifted.end());
    return out;
  }
};

TEST(FilmSource, ShiftsTheSecondClipAndReadsAnyRange) {
  TwoClips t;
  FilmSource src(t.film, t.fx.open());
  EXPECT_EQ(src.len(), t.clip1.size() + t.clip2.size());
  const Bytes want = t.expected();
  Bytes all(src.len());
  ASSERT_TRUE(src.read_exact_at(0, all));
  EXPECT_EQ(all, want);

  // The second clip's first PTS follows on from the first clip's time line.
  const Read first2 = timestamps(all.data() + t.clip1.size());
  EXPECT_EQ(*first2.pts, 126000u + 90000u);

  // Ranges of 1 to 1500 bytes start anywhere, mostly inside a packet, so timestamps must come out
  // right even when only part of one is asked for. The fixed seed keeps a failure repeatable.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t a = rng() % src.len();
    const std::uint64_t n = rng() % std::min<std::uint64_t>(src.len() - a, 1500) + 1;
    Bytes part(n);
    ASSERT_TRUE(src.read_exact_at(a, part)) << a << "+" << n;
    ASSERT_TRUE(std::equal(part.begin(), part.end(), want.begin() + static_cast<std::ptrdiff_t>(a)))
        << a << "+" << n;
  }
  EXPECT_EQ(*t.fx.opens, 2);  // each file opened once

  Bytes raw(src.len());
  ASSERT_TRUE(src.read_unshifted(0, raw));
  Bytes stored = t.clip1;
  stored.insert(stored.end(), t.clip2.begin(), t.clip2.end());
  EXPECT_EQ(raw, stored);
}

TEST(FilmSource, EndOfFilm) {
  TwoClips t;
  FilmSource src(t.film, t.fx.open());
  Bytes tail(10, 0);
  // Ten bytes are asked for where nine remain: the read fails, but the nine available bytes must
  // still be delivered, already shifted.
  auto r = src.read_exact_at(src.len() - 9, tail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  const Bytes want = t.expected();
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 9, want.end() - 9));

  Bytes empty;
  EXPECT_TRUE(src.read_exact_at(src.len(), empty));
  Bytes one(1);
  // Offset plus length would wrap to 0 here, so an end check by plain addition would let it
  // through.
  EXPECT_FALSE(src.read_exact_at(~std::uint64_t{0}, one));

  // Unshifted films take the plain path and fail the same way.
  Film plain = *t.film;
  for (auto& c : plain.clips) c.pts_offset = 0;
  FilmSource flat(std::make_shared<const Film>(plain), t.fx.open());
  r = flat.read_exact_at(flat.len() - 9, tail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST(FilmSource, OpenFailuresPassThrough) {
  TwoClips t;
  t.fx.files.erase("/img.iso");
  FilmSource src(t.film, t.fx.open());
  Bytes b(100);
  // The first clip reads fine although the image cannot be opened; the error appears only when the
  // next range reaches 50 bytes into the second clip.
  ASSERT_TRUE(src.read_exact_at(0, b));
  auto r = src.read_exact_at(t.clip1.size() - 50, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
}

TEST(FilmSource, ConcurrentReaders) {
  TwoClips t;
  FilmSource src(t.film, t.fx.open());
  const Bytes want = t.expected();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 rng(k);
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t a = rng() % src.len();
        Bytes part(std::min<std::uint64_t>(src.len() - a, 700));
        // Threads only count mismatches; the assertion comes after the join, when no thread uses
        // the source or the expected bytes any more.
        if (!src.read_exact_at(a, part) ||
            !std::equal(part.begin(), part.end(), want.begin() + static_cast<std::ptrdiff_t>(a))) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  // Even when several threads need a file at the same moment, it must be opened only once.
  EXPECT_EQ(*t.fx.opens, 2);
}

}  // namespace
}  // namespace keel::core::disc
