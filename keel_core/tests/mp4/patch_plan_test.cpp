/*
 * Holds the JSON form of patch plans steady, and checks how a mismatch turns into an I/O error.
 * Text is parsed into a document, the record readers make plans or patches from it, and the writer
 * must give back the expected bytes. A second reader, read_plain, works straight from the text and
 * is held to the result of the first. Refusals are compared by message, so rewording one in the
 * library breaks tests here.
 */
#include "keel/core/mp4/patch_plan.hpp"

#include <gtest/gtest.h>

#include "keel/core/json.hpp"
#include "keel/core/mp4/patch_plan_json.hpp"

namespace {

using namespace keel::core::mp4;
namespace json = keel::core::json;

// Key order and the lack of spaces matter, since the writer's output is compared with this text
// byte for byte. The guard b5 is 181, the entry's big-endian size field, which stands in the four
// bytes before offset 1186.
constexpr std::string_view kExample =
    R"({"file_size":2000,"kind":"patched","reason":"tag_rewrite","patch_id":"tag-v1",)"
    R"("patches":[{"offset":1186,"old":"hev1","new":"hvc1","guard":"000000b5"}],)"
    R"("entries":[{"track":1,"entry":0,"offset":1186,"fourcc":"hev1","action":"patch"}]})";

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After bad text the
  // caller goes on with a default value, and the test is already marked as failed.
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : json::Value();
}

TEST(Mp4PatchPlanJson, ExampleRoundTripsByteForByte) {
  auto plan = patch_plan_from_json(parsed(kExample));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->kind, PlanKind::Patched);
  ASSERT_EQ(plan->patches.size(), 1u);
  EXPECT_EQ(plan->patches[0].guard, (FourCC{0, 0, 0, 0xb5}));
  EXPECT_EQ(json::write_compact(to_json(*plan)), kExample);
}

TEST(Mp4PatchPlanJson, AbsentPatchIdAndGuard) {
  // The two absent fields are written differently: patch_id appears as null, while a patch without
  // a guard has no guard key.
  PatchPlan plan;
  plan.file_size = 5;
  plan.kind = PlanKind::Unsupported;
  plan.reason = PlanReason::NotAnMp4;
  plan.patches.push_back(Patch{8, fourcc("avc3"), fourcc("avc1"), std::nullopt});
  EXPECT_EQ(json::write_compact(to_json(plan)),
            R"({"file_size":5,"kind":"unsupported","reason":"not_an_mp4","patch_id":null,)"
            R"("patches":[{"offset":8,"old":"avc3","new":"avc1"}],"entries":[]})");

  // The reader accepts a record with no patch_id key and passes over the unknown one.
  auto read = patch_plan_from_json(
      parsed(R"({"file_size":5,"kind":"none","reason":"no_video_track","patches":[],)"
             R"("entries":[],"extra":1})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->patch_id);
}

TEST(Mp4PatchPlanJson, UpperCaseGuardIsWrittenBackInLowerCase) {
  auto p = patch_from_json(parsed(R"({"offset":1,"old":"hev1","new":"hvc1","guard":"00AbCdEF"})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(json::write_compact(to_json(*p)),
            R"({"offset":1,"old":"hev1","new":"hvc1","guard":"00abcdef"})");
}

TEST(Mp4PatchPlanJson, NonPrintableTypeBytesAreQuestionMarks) {
  EXPECT_EQ(fourcc_text({0x61, 0x76, 0x00, 0x31}), "av?1");
  // 0x20 and 0x7e are the ends of the printable range and stay as they are. Different bytes can
  // give the same text, so a type cannot always be restored from it.
  EXPECT_EQ(fourcc_text({0x7f, 0x20, 0x7e, 0xff}), "? ~?");
  Patch p{4, {0x61, 0x76, 0x00, 0x31}, fourcc("avc1"), std::nullopt};
  EXPECT_EQ(to_json(p)["old"], "av?1");
}

TEST(Mp4PatchPlanJson, ArrayFormIsRead) {
  // Values go by position, in the order of the object form's keys. An entry at offset 40 in a file
  // of size 7 is read without complaint: offsets are not checked against the size here.
  auto plan = patch_plan_from_json(
      parsed(R"([7,"needs_remux","dvhe_unsupported",null,[],[[1,0,40,"dvhe","needs_remux"]]])"));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->reason, PlanReason::DvheUnsupported);
  ASSERT_EQ(plan->entries.size(), 1u);
  EXPECT_EQ(plan->entries[0], (EntryInfo{1, 0, 40, "dvhe", EntryAction::NeedsRemux}));
}

TEST(Mp4PatchPlanJson, RefusedRecords) {
  struct Case {
    std::string_view patch;
    std::string_view message;
  };
  // The second case has four characters but five UTF-8 bytes, as the accented letter takes two.
  // The guards fail for different reasons: one has six digits, the other has eight characters of
  // which two are not hex.
  const Case cases[] = {
      {R"({"offset":1,"old":"hev","new":"hvc1"})", "a fourcc is exactly 4 ASCII characters"},
      {R"({"offset":1,"old":"he\u00e91","new":"hvc1"})", "a fourcc is exactly 4 ASCII characters"},
      {R"({"offset":1,"old":"hev1","new":"hvc12"})", "a fourcc is exactly 4 ASCII characters"},
      {R"({"offset":1,"old":"hev1","new":"hvc1","guard":"0000b5"})",
       "a guard is exactly 8 hex digits"},
      {R"({"offset":1,"old":"hev1","new":"hvc1","guard":"0000b5xz"})",
       "a guard is exactly 8 hex digits"},
      {R"({"offset":1,"old":"hev1"})", "missing field `new`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    auto v = json::parse(c.patch);
    ASSERT_TRUE(v);
    auto p = patch_from_json(*v);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.message);
  }
}

TEST(Mp4PatchPlanJson, RepeatedKeyIsRefusedByTheStrictParse) {
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  // The repeat is caught while parsing, before patch_from_json could see the record. Both values
  // are equal, so the key alone decides.
  auto v = json::parse(R"({"offset":1,"old":"hev1","old":"hev1","new":"hvc1"})", strict);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "duplicate field `old`");
}

TEST(Mp4PatchPlanJson, UnknownEnumerationTextIsRefused) {
  auto plan = patch_plan_from_json(parsed(
      R"({"file_size":1,"kind":"patched","reason":"tag_rewritten","patches":[],"entries":[]})"));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().starts_with("unknown variant `tag_rewritten`, expected one of"))
      << plan.error();
  auto entry = entry_info_from_json(
      parsed(R"({"track":1,"entry":0,"offset":1,"fourcc":"x","action":"drop"})"));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(),
            "unknown variant `drop`, expected one of `patch`, `keep`, `needs_remux`");
}

TEST(Mp4PatchPlanJson, EveryEnumerationTextReadsBack) {
  // Relies on the values running from 0 without gaps and on EncryptedVideo being the last; a
  // reason added after it would not be reached.
  for (int i = 0; i <= static_cast<int>(PlanReason::EncryptedVideo); ++i) {
    const auto r = static_cast<PlanReason>(i);
    EXPECT_EQ(plan_reason_from_text(to_text(r)), r);
  }
  for (int i = 0; i <= static_cast<int>(PlanKind::Unsupported); ++i) {
    EXPECT_EQ(plan_kind_from_text(to_text(static_cast<PlanKind>(i))), static_cast<PlanKind>(i));
  }
  EXPECT_EQ(to_text(PlanReason::TooManyTopLevelBoxes), "too_many_top_level_boxes");
  EXPECT_EQ(to_text(PlanKind::NeedsRemux), "needs_remux");
}

// The reading without a document takes what this program writes, with the strict reading's
// result, and leaves anything else to that one.
TEST(Mp4PatchPlanJson, ThePlainReadingAgreesWithTheStrictOne) {
  const std::string none =
      R"({"file_size":20,"kind":"none","reason":"no_patch_needed","patch_id":null,"patches":[],)"
      R"("entries":[{"track":1,"entry":0,"offset":12,"fourcc":"avc1","action":"keep"}]})";
  struct Case {
    std::string text;
    bool plain;
  };
  // False means that read_plain declines the text, not that the text is invalid: the strict reader
  // accepts the unknown key and the array form.
  const Case cases[] = {
      {std::string(kExample), true},
      {none, true},
      {R"({"file_size":2000,"kind":"patched","reason":"tag_rewrite",)"
       R"("patches":[{"offset":1186,"old":"hev1","new":"hvc1"}],"entries":[]})",
       true},
      {R"({"file_size":1,"kind":"none","reason":"no_patch_needed","patches":[],"entries":[],)"
       R"("note":1})",
       false},
      {R"({"file_size":1,"kind":"nothing","reason":"no_patch_needed","patches":[],"entries":[]})",
       false},
      {R"({"file_size":1,"kind":"none","reason":"no_patch_needed","patches":[{"offset":1,)"
       R"("old":"hev","new":"hvc1"}],"entries":[]})",
       false},
      {R"({"file_size":1,"kind":"none","reason":"no_patch_needed","patches":[{"offset":1,)"
       R"("old":"hev1","new":"hvc1","guard":"xyz"}],"entries":[]})",
       false},
      {R"({"file_size":-1,"kind":"none","reason":"no_patch_needed","patches":[],"entries":[]})",
       false},
      {R"([2000,"none","no_patch_needed",null,[],[]])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    PatchPlan plain;
    const bool took = read_plain(r, plain);
    EXPECT_EQ(took, c.plain);
    if (took) {
      auto strict = patch_plan_from_json(parsed(c.text));
      ASSERT_TRUE(strict) << strict.error();
      EXPECT_EQ(plain, *strict);
      EXPECT_TRUE(r.finish());
    }
  }
}

TEST(Mp4PatchMismatch, TextAndIoError) {
  const PatchMismatch m{1186};
  EXPECT_EQ(m.text(), "file bytes at offset 1186 differ from the patch plan (the file changed)");
  const keel::core::IoError e = m.to_io_error();
  EXPECT_EQ(e.kind(), keel::core::IoErrorKind::InvalidData);
  EXPECT_EQ(e.text(), m.text());
  // The typed payload keeps the offset as a number, so a caller holding only the IoError need not
  // pick it out of the text.
  ASSERT_NE(e.payload<PatchMismatch>(), nullptr);
  EXPECT_EQ(e.payload<PatchMismatch>()->offset, 1186u);
}

}  // namespace
