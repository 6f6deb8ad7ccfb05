/*
 * Feeds hand-built MP4 files to the planner and checks the verdict, the entries and the patches it
 * returns. A damaged or unsupported file is still a successful call whose plan carries a reason;
 * only a failed read is an error. The tests go from faults in the box structure, through the
 * limits on counts and sizes, to what is decided for each sample entry. Many inputs sit right at a
 * limit or differ from a valid file in one field, so changing a builder's sizes can move a case to
 * another verdict.
 */
#include "keel/core/mp4/plan.hpp"

#include <gtest/gtest.h>

#include "mp4/mp4_builder.hpp"

namespace {

using namespace mp4test;
using keel::core::IoError;
using keel::core::mp4::EntryAction;
using keel::core::mp4::EntryInfo;
using keel::core::mp4::fourcc;
using keel::core::mp4::PatchPlan;
using keel::core::mp4::PlanKind;
using keel::core::mp4::PlanReason;

// For bytes held in memory, where reading should not fail. If it does, the failure is recorded and
// an empty plan lets the caller run on.
PatchPlan plan_of(const Bytes& bytes) {
  MemorySource src(bytes);
  auto p = keel::core::mp4::plan(src);
  EXPECT_TRUE(p.has_value()) << p.error().text();
  return p ? *p : PatchPlan{};
}

// NAL types 32, 33 and 34 are the video, sequence and picture parameter sets of HEVC, which must
// be in the configuration before hev1 may be renamed to hvc1. The hvcC box takes 8 + 23 + 3 * 9 =
// 58 bytes, the entry 8 + 78 + 58 = 144.
Bytes hev1_entry() { return visual_entry("hev1", hvcc({32, 33, 34})); }

Bytes file_with(const std::vector<Bytes>& traks) { return cat({ftyp(), box("moov", cat(traks))}); }

struct VerdictCase {
  const char* name;
  Bytes bytes;
  PlanReason reason;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class Mp4PlanVerdicts : public ::testing::TestWithParam<VerdictCase> {};

// An unsupported plan carries the file size and the reason and nothing else. The encv case shows
// that this holds even when a patchable hev1 entry was met first: no partial result is left over.
TEST_P(Mp4PlanVerdicts, GiveAnUnsupportedPlan) {
  const VerdictCase& c = GetParam();
  const PatchPlan p = plan_of(c.bytes);
  EXPECT_EQ(p.kind, PlanKind::Unsupported);
  EXPECT_EQ(p.reason, c.reason) << keel::core::mp4::to_text(p.reason);
  EXPECT_EQ(p.file_size, c.bytes.size());
  EXPECT_FALSE(p.patch_id);
  EXPECT_TRUE(p.patches.empty());
  EXPECT_TRUE(p.entries.empty());
}

Bytes free_boxes(std::size_t n) {
  Bytes out;
  // Appends in place; joining with cat in each round would copy the whole buffer thousands of
  // times.
  for (std::size_t i = 0; i < n; ++i) {
    Bytes b = box("free");
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<VerdictCase> verdict_cases() {
  // A valid, patchable track, so in the cases that use it the verdict can only come from what
  // stands before moov.
  const Bytes video = video_trak({hev1_entry()});
  // The same fault gives different verdicts by place. A first box of unknown type with size 100 or
  // 4 is NotAnMp4. After ftyp, size 7 is InvalidBoxSize, as it is below the 8-byte header, and
  // size 100 with 16 bytes left is BoxPastEof. A child running past moov is MoovMalformed even
  // though the file goes on behind it. In avcc_unit_past_end the unit claims 9 bytes and 1
  // follows.
  return {
      {"empty", {}, PlanReason::EmptyFile},
      {"five_bytes", zeros(5), PlanReason::TruncatedHeader},
      {"unknown_first_box_past_end", cat({be32(100), text("abcd"), zeros(8)}),
       PlanReason::NotAnMp4},
      {"unknown_first_box_too_small", cat({be32(4), text("abcd"), zeros(8)}), PlanReason::NotAnMp4},
      {"ftyp_without_moov", cat({ftyp(), box("mdat", zeros(16))}), PlanReason::MoovNotFound},
      {"ftyp_then_tail", cat({ftyp(), zeros(5)}), PlanReason::TruncatedHeader},
      {"box_too_small", cat({ftyp(), be32(7), text("free")}), PlanReason::InvalidBoxSize},
      {"box_past_end", cat({ftyp(), be32(100), text("mdat"), zeros(8)}), PlanReason::BoxPastEof},
      {"largesize_cut_short", cat({ftyp(), be32(1), text("mdat"), zeros(4)}),
       PlanReason::TruncatedHeader},
      {"huge_largesize", cat({ftyp(), be32(1), text("mdat"), be64(UINT64_MAX)}),
       PlanReason::BoxPastEof},
      {"size_zero_runs_to_end", cat({ftyp(), be32(0), text("free"), box("moov")}),
       PlanReason::MoovNotFound},
      {"moov_past_end", cat({ftyp(), be32(64), text("moov"), zeros(8)}), PlanReason::MoovPastEof},
      {"moof_before_moov", cat({ftyp(), box("moof"), box("moov", video)}),
       PlanReason::MoofBeforeMoov},
      {"4096_boxes_before_moov", cat({free_boxes(4096), box("moov", video)}),
       PlanReason::TooManyTopLevelBoxes},
      {"size_zero_inside_moov", cat({ftyp(), box("moov", cat({be32(0), text("free")}))}),
       PlanReason::MoovMalformed},
      {"child_past_moov", cat({ftyp(), box("moov", cat({be32(200), text("trak")})), zeros(300)}),
       PlanReason::MoovMalformed},
      {"moov_tail_under_8", cat({ftyp(), box("moov", cat({box("free"), zeros(5)}))}),
       PlanReason::MoovMalformed},
      {"trak_without_mdia", file_with({box("trak", box("tkhd", zeros(8)))}),
       PlanReason::MoovMalformed},
      {"mdia_without_hdlr", file_with({box("trak", box("mdia", box("mdhd", zeros(8))))}),
       PlanReason::MoovMalformed},
      {"hdlr_too_short", file_with({box("trak", box("mdia", box("hdlr", zeros(11))))}),
       PlanReason::MoovMalformed},
      {"video_without_minf", file_with({box("trak", box("mdia", hdlr("vide")))}),
       PlanReason::MoovMalformed},
      {"video_without_stsd", file_with({trak("vide", box("stts", zeros(8)))}),
       PlanReason::MoovMalformed},
      {"stsd_payload_short", file_with({trak("vide", box("stsd", zeros(4)))}),
       PlanReason::MoovMalformed},
      {"stsd_huge_count",
       file_with({trak("vide", full_box("stsd", cat({be32(0xffffffff), hev1_entry()})))}),
       PlanReason::MoovMalformed},
      {"stsd_count_zero_with_bytes",
       file_with({trak("vide", full_box("stsd", cat({be32(0), hev1_entry()})))}),
       PlanReason::MoovMalformed},
      {"stsd_bytes_after_entries",
       file_with({trak("vide", full_box("stsd", cat({be32(1), hev1_entry(), box("free")})))}),
       PlanReason::MoovMalformed},
      {"entry_with_64bit_size",
       file_with({trak("vide", full_box("stsd", cat({be32(1), box64("avc1", zeros(78))})))}),
       PlanReason::MoovMalformed},
      {"entry_past_stsd",
       file_with({trak("vide", full_box("stsd", cat({be32(1), be32(0x7fffffff), text("hev1")})))}),
       PlanReason::MoovMalformed},
      {"hev1_entry_too_short", file_with({video_trak({box("hev1", zeros(40))})}),
       PlanReason::MoovMalformed},
      {"bad_box_after_stsd", file_with({trak("vide", cat({stsd({hev1_entry()}), zeros(6)}))}),
       PlanReason::MoovMalformed},
      {"encv", file_with({video_trak({hev1_entry(), visual_entry("encv")})}),
       PlanReason::EncryptedVideo},
      {"hvcc_bad_version", file_with({video_trak({visual_entry("hev1", box("hvcC", zeros(30)))})}),
       PlanReason::InvalidCodecConfig},
      {"hvcc_too_short",
       file_with({video_trak({visual_entry("hev1", box("hvcC", cat({Bytes{1}, zeros(21)})))})}),
       PlanReason::InvalidCodecConfig},
      {"avcc_unit_past_end",
       file_with({video_trak(
           {visual_entry("avc3", box("avcC", Bytes{1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 9, 1}))})}),
       PlanReason::InvalidCodecConfig},
      {"avcc_no_pps_count",
       file_with({video_trak(
           {visual_entry("avc3", box("avcC", Bytes{1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 1, 0x67}))})}),
       PlanReason::InvalidCodecConfig},
      {"too_many_boxes", file_with({free_boxes(4097)}), PlanReason::TooManyBoxes},
  };
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mp4Plan, Mp4PlanVerdicts, ::testing::ValuesIn(verdict_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4Plan, FourThousandNinetyFiveBoxesBeforeMoovArePlanned) {
  // Here moov is top-level box 4096, the last place where it is still found. With one more box in
  // front, as in the verdict table, it is refused.
  const PatchPlan p = plan_of(cat({free_boxes(4095), box("moov", video_trak({hev1_entry()}))}));
  EXPECT_EQ(p.kind, PlanKind::Patched);
}

TEST(Mp4Plan, MoovSizeLimitIsInclusive) {
  // 2 to the power of 28, or 256 MiB. The source serves 16 real bytes and makes up the zeros, so
  // no such buffer is allocated.
  constexpr std::uint64_t kLimit = 268'435'456;
  for (const std::uint64_t size : {kLimit, kLimit + 1}) {
    // moov holding one free box that fills it; the rest of the file reads as zeros.
    const Bytes head =
        cat({be32(std::uint32_t(size)), text("moov"), be32(std::uint32_t(size - 8)), text("free")});
    PrefixSource src(head, size);
    auto p = keel::core::mp4::plan(src);
    ASSERT_TRUE(p) << p.error().text();
    // At the limit the moov is walked and found to have no track. One byte more and it is refused
    // for its size, although its content is just as valid.
    if (size == kLimit) {
      EXPECT_EQ(p->kind, PlanKind::None);
      EXPECT_EQ(p->reason, PlanReason::NoVideoTrack);
    } else {
      EXPECT_EQ(p->reason, PlanReason::MoovTooLarge);
    }
  }
}

TEST(Mp4Plan, Hev1WithParameterSetsIsPatchedWithItsSizeAsGuard) {
  const Bytes entry = hev1_entry();
  const Bytes bytes = file_with({video_trak({entry})});
  const PatchPlan p = plan_of(bytes);
  ASSERT_EQ(p.kind, PlanKind::Patched);
  EXPECT_EQ(p.reason, PlanReason::TagRewrite);
  EXPECT_EQ(p.patch_id, "tag-v1");
  ASSERT_EQ(p.patches.size(), 1u);
  const auto& patch = p.patches[0];
  // ftyp, moov, trak, mdia, hdlr, minf, stbl headers, then the stsd full box and count.
  const std::uint64_t entry_start = ftyp().size() + 8 + 8 + 8 + hdlr("vide").size() + 8 + 8 + 16;
  // A box has its size first and its type 4 bytes later. The sum gives 24 + 24 + 34 + 16 + 16 =
  // 114 for the entry's start, so the patch is at 118, and the guard is the size field in bytes
  // 114 to 117: 144, or 00 00 00 90.
  EXPECT_EQ(patch.offset, entry_start + 4);
  EXPECT_EQ(std::string(bytes.begin() + patch.offset, bytes.begin() + patch.offset + 4), "hev1");
  EXPECT_EQ(patch.old, fourcc("hev1"));
  EXPECT_EQ(patch.new_, fourcc("hvc1"));
  ASSERT_TRUE(patch.guard);
  const Bytes size_field = be32(std::uint32_t(entry.size()));
  EXPECT_TRUE(std::equal(size_field.begin(), size_field.end(), patch.guard->begin()));
  // Tracks are numbered from 1, entries within a track from 0. The offset is that of the type, as
  // in the patch.
  EXPECT_EQ(p.entries,
            (std::vector<EntryInfo>{{1, 0, entry_start + 4, "hev1", EntryAction::Patch}}));
}

TEST(Mp4Plan, EntriesAndOutcomes) {
  struct Case {
    const char* name;
    std::vector<Bytes> traks;
    PlanKind kind;
    PlanReason reason;
    std::vector<std::pair<std::uint32_t, EntryAction>> entries;  // track, action
    std::size_t patches;
  };
  // A sound track adds no entries to the plan but still takes a track number, so the video track
  // after it is track 2.
  const Bytes sound = trak("soun", stsd({box("mp4a", zeros(28))}));
  // Patching is all or nothing: hev1_then_dvhe lists its first entry as Patch, yet the plan has no
  // patches because the second needs a remux. When several entries need one, the first gives the
  // reason. Entries already named avc1 or hvc1 are kept without any configuration box, while avc3
  // and hev1 need their parameter sets: hvcc({32, 33}) lacks type 34 and so counts as missing.
  const std::vector<Case> cases = {
      {"keep_avc1_hvc1",
       {video_trak({visual_entry("avc1"), visual_entry("hvc1")})},
       PlanKind::None,
       PlanReason::NoPatchNeeded,
       {{1, EntryAction::Keep}, {1, EntryAction::Keep}},
       0},
      {"sound_only", {sound}, PlanKind::None, PlanReason::NoVideoTrack, {}, 0},
      {"sound_then_video",
       {sound, video_trak({hev1_entry()})},
       PlanKind::Patched,
       PlanReason::TagRewrite,
       {{2, EntryAction::Patch}},
       1},
      {"hev1_then_dvhe",
       {video_trak({hev1_entry(), visual_entry("dvhe")})},
       PlanKind::NeedsRemux,
       PlanReason::DvheUnsupported,
       {{1, EntryAction::Patch}, {1, EntryAction::NeedsRemux}},
       0},
      {"avc3_sps_without_pps",
       {video_trak({visual_entry("avc3", avcc(1, 0))})},
       PlanKind::NeedsRemux,
       PlanReason::MissingParameterSets,
       {{1, EntryAction::NeedsRemux}},
       0},
      {"avc3_without_avcc",
       {video_trak({visual_entry("avc3", box("btrt", zeros(12)))})},
       PlanKind::NeedsRemux,
       PlanReason::MissingParameterSets,
       {{1, EntryAction::NeedsRemux}},
       0},
      {"avc3_with_sets",
       {video_trak({visual_entry("avc3", avcc(1, 1))})},
       PlanKind::Patched,
       PlanReason::TagRewrite,
       {{1, EntryAction::Patch}},
       1},
      {"hev1_without_pps",
       {video_trak({visual_entry("hev1", hvcc({32, 33}))})},
       PlanKind::NeedsRemux,
       PlanReason::MissingParameterSets,
       {{1, EntryAction::NeedsRemux}},
       0},
      {"hev1_zero_arrays",
       {video_trak({visual_entry("hev1", hvcc({}))})},
       PlanKind::NeedsRemux,
       PlanReason::MissingParameterSets,
       {{1, EntryAction::NeedsRemux}},
       0},
      {"first_remux_reason_wins",
       {video_trak({visual_entry("dvhe")}), video_trak({visual_entry("avc3")})},
       PlanKind::NeedsRemux,
       PlanReason::DvheUnsupported,
       {{1, EntryAction::NeedsRemux}, {2, EntryAction::NeedsRemux}},
       0},
      {"two_tracks_patched",
       {video_trak({hev1_entry()}), video_trak({hev1_entry()})},
       PlanKind::Patched,
       PlanReason::TagRewrite,
       {{1, EntryAction::Patch}, {2, EntryAction::Patch}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchPlan p = plan_of(file_with(c.traks));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.reason, c.reason) << keel::core::mp4::to_text(p.reason);
    EXPECT_EQ(p.patches.size(), c.patches);
    EXPECT_EQ(p.patch_id.has_value(), c.kind == PlanKind::Patched);
    // ASSERT, since the loop below indexes both lists by the same i.
    ASSERT_EQ(p.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(p.entries[i].track, c.entries[i].first);
      EXPECT_EQ(p.entries[i].action, c.entries[i].second);
    }
    // Patches come in strictly rising file order, so no two share an offset. Starting at 1 also
    // covers plans with no patch or a single one.
    for (std::size_t i = 1; i < p.patches.size(); ++i) {
      EXPECT_LT(p.patches[i - 1].offset, p.patches[i].offset);
    }
  }
}

TEST(Mp4Plan, MoofAfterMoovIsPlannedNormally) {
  const PatchPlan p = plan_of(cat({ftyp(), box("moov", video_trak({hev1_entry()})), box("moof")}));
  EXPECT_EQ(p.kind, PlanKind::Patched);
}

TEST(Mp4Plan, TopLevelSizeZeroRunsToTheEnd) {
  const PatchPlan p =
      plan_of(cat({ftyp(), be32(0), text("moov"), video_trak({visual_entry("avc1")})}));
  EXPECT_EQ(p.kind, PlanKind::None);
  EXPECT_EQ(p.reason, PlanReason::NoPatchNeeded);
}

TEST(Mp4Plan, HvccWithTrailingArrayCutShortStillHasParameterSets) {
  Bytes cfg = hvcc({32, 33, 34});
  // Array of type 39 claiming one unit of 200 bytes; only 3 follow.
  cfg = cat({cfg, Bytes{39}, be16(1), be16(200), zeros(3)});
  // Fix the hvcC header: size and array count.
  const Bytes size = be32(std::uint32_t(cfg.size()));
  std::copy(size.begin(), size.end(), cfg.begin());
  // The array count is byte 22 of the payload, behind the 8-byte box header. Without raising it
  // from 3 to 4, the added array would not be announced and the cut would go untested.
  cfg[8 + 22] = 4;
  const PatchPlan p = plan_of(file_with({video_trak({visual_entry("hev1", cfg)})}));
  // All three parameter sets were found before the damaged array, so the cut does no harm.
  EXPECT_EQ(p.kind, PlanKind::Patched);

  // The same cut inside the picture-set array itself is invalid.
  Bytes cut = hvcc({32, 33});
  // Now the damaged array is the one that should hold the picture sets. The answer is a broken
  // configuration, not missing parameter sets, which would ask for a remux.
  cut = cat({cut, Bytes{34}, be16(1), be16(200), zeros(3)});
  const Bytes cut_size = be32(std::uint32_t(cut.size()));
  std::copy(cut_size.begin(), cut_size.end(), cut.begin());
  cut[8 + 22] = 3;
  EXPECT_EQ(plan_of(file_with({video_trak({visual_entry("hev1", cut)})})).reason,
            PlanReason::InvalidCodecConfig);
}

TEST(Mp4Plan, ConfigurationPayloadsAreBoundedTogether) {
  auto big_entry = [](std::size_t pad) {
    Bytes cfg = hvcc({32, 33, 34});
    // The padding lies behind the last array but inside the box, so it counts towards the payload
    // size without changing what the arrays say. The size field has to be rewritten to include it.
    cfg = cat({cfg, zeros(pad)});
    const Bytes size = be32(std::uint32_t(cfg.size()));
    std::copy(size.begin(), size.end(), cfg.begin());
    return visual_entry("hev1", cfg);
  };
  // Each entry passes on its own; together the payloads come to 1,200,100 bytes, which is too
  // much, while the next pair with 800,100 bytes is accepted. The limit therefore covers the sum
  // over the entries.
  EXPECT_EQ(plan_of(file_with({video_trak({big_entry(600'000), big_entry(600'000)})})).reason,
            PlanReason::ConfigTooLarge);
  EXPECT_EQ(plan_of(file_with({video_trak({big_entry(400'000), big_entry(400'000)})})).kind,
            PlanKind::Patched);
  // One entry above max_entry_bytes is malformed before its configuration is read.
  EXPECT_EQ(plan_of(file_with({video_trak({big_entry(1'100'000)})})).reason,
            PlanReason::MoovMalformed);
}

TEST(Mp4Plan, ReadErrorsAreErrorsNotVerdicts) {
  class Failing final : public keel::core::RangeSource {
   public:
    // Not 0, because an empty file gets its EmptyFile verdict, and this test needs the planner to
    // attempt a read.
    std::uint64_t len() const override { return 1000; }
    tl::expected<void, IoError> read_exact_at(std::uint64_t,
                                              std::span<std::uint8_t>) const override {
      return tl::unexpected(IoError::from_errno(EIO));
    }
  } failing;
  auto p = keel::core::mp4::plan(failing);
  ASSERT_FALSE(p);
  // The system's error code reaches the caller unchanged instead of turning into an unsupported
  // plan, which would blame the file for a failing disk.
  EXPECT_EQ(p.error().raw_os_error(), EIO);
}

}  // namespace
