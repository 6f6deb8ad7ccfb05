/*
 * Checks a reader that swaps four-byte codes in an MP4 file as it is read, along with the overlay
 * step alone, the ETag for the changed bytes and the MIME type for an extension. The reader tests
 * share a fixture of file bytes plus the plan made for them. A test that needs other input alters
 * the bytes or the plan before it calls reader(); altering only the bytes stands for a file that
 * changed after planning.
 */
#include "keel/core/mp4/serve.hpp"

#include <gtest/gtest.h>

#include "keel/core/mp4/patched_reader.hpp"
#include "mp4/mp4_builder.hpp"

namespace {

using namespace mp4test;
using keel::core::IoError;
using keel::core::IoErrorKind;
using namespace keel::core::mp4;

// A 64-byte "file" with a guarded hev1 patch at offset 20 (size field at 16).
struct Fixture {
  Bytes file;
  std::shared_ptr<PatchPlan> plan = std::make_shared<PatchPlan>();

  Fixture() {
    // The filler runs from 100 to 163 without repeats, so a read from the wrong offset shows as
    // wrong bytes.
    for (int i = 0; i < 64; ++i) file.push_back(std::uint8_t(i + 100));
    // Bytes 16 to 19 become 00 00 00 b5, which must equal the guard in the patch below.
    const Bytes field = cat({be32(0xb5), text("hev1")});
    std::copy(field.begin(), field.end(), file.begin() + 16);
    plan->file_size = file.size();
    plan->kind = PlanKind::Patched;
    plan->patches.push_back(Patch{20, fourcc("hev1"), fourcc("hvc1"), FourCC{0, 0, 0, 0xb5}});
  }
  PatchedReader reader() const { return PatchedReader(std::make_unique<MemorySource>(file), plan); }
};

tl::expected<Bytes, IoError> read(const PatchedReader& r, std::uint64_t off, std::size_t n) {
  Bytes out(n);
  auto ok = r.read_exact_at(off, out);
  if (!ok) return tl::unexpected(ok.error());
  return out;
}

// Empty both for another error kind and for InvalidData without a PatchMismatch.
std::optional<std::uint64_t> mismatch_of(const IoError& e) {
  if (e.kind() != IoErrorKind::InvalidData) return std::nullopt;
  const auto* m = e.payload<PatchMismatch>();
  return m ? std::optional(m->offset) : std::nullopt;
}

TEST(Mp4PatchedReader, ServesReplacedBytesOnlyInsideTheWindow) {
  const Fixture f;
  const PatchedReader r = f.reader();
  EXPECT_EQ(r.len(), 64u);
  struct Case {
    std::uint64_t offset;
    std::size_t n;
  };
  for (const Case c : {Case{0, 10}, Case{0, 64}, Case{16, 8}, Case{22, 1}, Case{18, 3}, Case{23, 5},
                       Case{24, 40}, Case{64, 0}}) {
    SCOPED_TRACE(c.offset);
    auto got = read(r, c.offset, c.n);
    ASSERT_TRUE(got) << got.error().text();
    Bytes want(f.file.begin() + std::ptrdiff_t(c.offset),
               f.file.begin() + std::ptrdiff_t(c.offset + c.n));
    // For offset 22 and length 1, want[0] becomes "hvc1"[2], which is 'c', where the file holds
    // 'v'.
    for (std::uint64_t p = c.offset; p < c.offset + c.n; ++p) {
      if (p >= 20 && p < 24) want[p - c.offset] = "hvc1"[p - 20];
    }
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(*read(r, 16, 8), cat({be32(0xb5), text("hvc1")}));
  EXPECT_EQ(*read(r, 22, 1), text("c"));
}

TEST(Mp4PatchedReader, ChangedBytesFailOnlyReadsThatTouchThem) {
  struct Case {
    const char* name;
    std::size_t changed_at;
    std::uint8_t value;
    std::uint64_t read_at;
    std::size_t n;
    std::optional<std::uint64_t> mismatch;
  };
  // The expected offset is that of the changed byte, reported only if the read covers it. Guard
  // bytes count even when the read holds none of the replaced ones, as the read of 18 and 19
  // shows.
  const Case cases[] = {
      {"type_now_avc1", 20, 'a', 16, 8, 20},
      {"single_byte_checks_only_itself", 20, 'a', 22, 1, std::nullopt},
      {"checks_the_byte_it_replaces", 22, 'x', 22, 1, 22},
      {"guard_changed", 18, 1, 16, 8, 18},
      {"guard_only_read", 19, 0, 18, 2, 19},
      {"read_elsewhere", 20, 'a', 30, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.file[c.changed_at] = c.value;
    auto got = read(f.reader(), c.read_at, c.n);
    if (c.mismatch) {
      ASSERT_FALSE(got);
      EXPECT_EQ(mismatch_of(got.error()), c.mismatch);
      EXPECT_EQ(got.error().text(), PatchMismatch{*c.mismatch}.text());
    } else {
      EXPECT_TRUE(got) << got.error().text();
    }
  }
}

TEST(Mp4PatchedReader, ReadInsideTheGuardChangesNothing) {
  const Fixture f;
  auto got = read(f.reader(), 17, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{0, 0, 0xb5}));
}

TEST(Mp4PatchedReader, LengthChangeFailsEveryReadAtItsOffset) {
  Fixture f;
  // The plan still says 64 bytes. Neither read below touches the guard or the window, so only the
  // length can fail them.
  f.file.push_back(0);
  for (const std::uint64_t off : {0u, 30u}) {
    auto got = read(f.reader(), off, 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(mismatch_of(got.error()), off);
  }
}

TEST(Mp4PatchedReader, InnerErrorsPassThroughUnchanged) {
  const Fixture f;
  // The length matches the plan here, so the error is the source's own.
  auto got = read(f.reader(), 60, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(got.error().text(), "read past the end of the file");
}

TEST(Mp4PatchedReader, PlanWithoutPatchesIsTheFile) {
  Fixture f;
  f.plan->patches.clear();
  auto got = read(f.reader(), 0, 64);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, f.file);
}

TEST(Mp4Overlay, GuardedPatchBelowOffsetFourAlwaysFails) {
  PatchPlan plan;
  // A guard occupies the four bytes before the patch, which at offset 3 would begin below zero.
  // FourCC{} still counts as a guard, unlike nullopt.
  plan.patches.push_back(Patch{3, fourcc("hev1"), fourcc("hvc1"), FourCC{}});
  Bytes buf(8);
  auto r = serve::overlay(plan, 100, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().offset, 3u);
}

TEST(Mp4Overlay, WindowAtTheTopOfTheRangeSaturates) {
  PatchPlan plan;
  // Offset plus 4 would wrap round to 1 in 64 bits and make the window look empty.
  plan.patches.push_back(Patch{UINT64_MAX - 2, fourcc("abcd"), fourcc("wxyz"), std::nullopt});
  Bytes buf = text("ab");
  ASSERT_TRUE(serve::overlay(plan, UINT64_MAX - 2, buf));
  EXPECT_EQ(buf, text("wx"));
}

TEST(Mp4PatchedEtag, Cases) {
  struct Case {
    std::string base;
    std::string id;
    std::optional<std::string> want;
  };
  const std::string latin1 = "\"caf\xc3\xa9\"";
  // The id goes inside the closing quote after a hyphen. There is no result for a weak tag, bad
  // quoting, a tag that already ends in the id, or an id that is empty, longer than 32, starts
  // with a hyphen or holds a slash. The two-byte é passes, the three-byte euro sign does not.
  const Case cases[] = {
      {"\"abc\"", "tag-v1", "\"abc-tag-v1\""},
      {"\"abc-tag-v1\"", "tag-v1", std::nullopt},
      {"W/\"abc\"", "tag-v1", std::nullopt},
      {"\"\"", "tag-v1", "\"-tag-v1\""},
      {"\"", "tag-v1", std::nullopt},
      {"abc", "tag-v1", std::nullopt},
      {"\"a\"b\"", "tag-v1", std::nullopt},
      {"\"a b\"", "tag-v1", std::nullopt},
      {"\"!#~\"", "x", "\"!#~-x\""},
      {latin1, "tag-v1", "\"caf\xc3\xa9-tag-v1\""},
      {"\"\xe2\x82\xac\"", "tag-v1", std::nullopt},
      {"\"abc\"", std::string(32, 'a'), "\"abc-" + std::string(32, 'a') + "\""},
      {"\"abc\"", std::string(33, 'a'), std::nullopt},
      {"\"abc\"", "", std::nullopt},
      {"\"abc\"", "-v1", std::nullopt},
      {"\"abc\"", "v1.x_y-z", "\"abc-v1.x_y-z\""},
      {"\"abc\"", "v1/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.id);
    EXPECT_EQ(serve::patched_etag(c.base, c.id), c.want);
  }
}

TEST(Mp4MimeForExtension, Table) {
  // Matching is case-sensitive: "MKV" gets the fallback, video/mp4.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ts", "video/mp2t"},
      {"mts", "video/mp2t"},
      {"m2ts", "video/mp2t"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"bdmv", "application/octet-stream"},
      {"iso", "application/octet-stream"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"MKV", "video/mp4"},
      {"", "video/mp4"},
  };
  for (const auto& [ext, mime] : cases) EXPECT_EQ(mime_for_extension(ext), mime) << ext;
}

}  // namespace
