/*
 * Drives a per-day usage log through three views: the days it holds in memory, the JSON text on
 * disk and its writer's count of writes. Each test hands record() its own times in milliseconds,
 * so day changes and the one-minute write gap need no waiting. Data goes from record() into the
 * day's sums, reaches the file on a due write or a flush(), and comes back through
 * read_usage_file() or a reopened log.
 */
#include <gtest/gtest.h>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/remote/usage.hpp"

namespace keel::server::remote {
namespace {

using core::testing::slurp;
using core::testing::TempDir;

constexpr std::int64_t kDay = 86'400'000;

// Members are built in this order: file needs dir, and log needs file. Destruction runs backwards,
// so the log goes before its folder.
struct UsageRig {
  TempDir dir{"keel-usage-"};
  std::filesystem::path file = dir / "remote_usage.json";
  std::optional<UsageLog> log;
  UsageRig() { reopen(); }
  // The old log is gone before the new one opens the same path, so what the new one knows comes
  // from disk alone.
  void reopen() {
    log.reset();
    log.emplace(file, std::make_shared<core::OsFileSystem>(), boost::asio::any_io_executor{});
  }
  std::uint64_t writes() const { return log->writer()->written(); }
};

TEST(UsageDayNumber, RoundsTowardMinusInfinity) {
  struct Case {
    std::int64_t ms;
    std::int64_t day;
  };
  // Plain C++ division truncates toward zero and would put -1 ms on day 0; it belongs to day -1,
  // and one millisecond before -kDay to day -2.
  for (const auto& c : {Case{0, 0}, Case{kDay - 1, 0}, Case{kDay, 1}, Case{-1, -1}, Case{-kDay, -1},
                        Case{-kDay - 1, -2}, Case{20000 * kDay + 5, 20000}}) {
    EXPECT_EQ(day_number(c.ms), c.day) << c.ms;
  }
  EXPECT_LT(day_number(INT64_MIN), 0);
}

TEST(UsageLog, UseAddsUpPerUtcDayAndPathKindOverMidnight) {
  UsageRig rig;
  const std::int64_t midnight = 20'000 * kDay;
  rig.log->record(midnight - 2, "direct", 1000, 1024);
  rig.log->record(midnight - 1, "direct", 1000, 2048);
  rig.log->record(midnight - 1, "relayed", 5, 7);
  rig.log->record(midnight, "direct", 10, 20);
  rig.log->record(midnight + 1, "local", 30, 40);
  // Matches none of the three path kinds, so its 99s must show up in no sum and add no day.
  rig.log->record(midnight + 2, "connecting", 99, 99);
  const auto days = rig.log->days();
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days.at(19'999), (DayUsage{{}, {2000, 3072}, {5, 7}}));
  EXPECT_EQ(days.at(20'000), (DayUsage{{30, 40}, {10, 20}, {}}));

  // The records lie within 3 ms, so after the first one's write the rest wait in memory; without
  // the flush the reopened log would lack them.
  rig.log->flush(midnight + 3);
  rig.reopen();
  EXPECT_EQ(rig.log->days(), days);
}

TEST(UsageLog, TheFileHasOneRecordPerDayInAscendingOrder) {
  UsageRig rig;
  rig.log->record(20'000 * kDay, "direct", 2000, 3072);
  EXPECT_EQ(slurp(rig.file),
            "{\n  \"20000\": {\n    \"local\": {\n      \"active_ms\": 0,\n      \"bytes\": 0\n"
            "    },\n    \"direct\": {\n      \"active_ms\": 2000,\n      \"bytes\": 3072\n"
            "    },\n    \"relayed\": {\n      \"active_ms\": 0,\n      \"bytes\": 0\n    }\n"
            "  }\n}");
  // Sorted as text, "10" would come before "2"; these keys show that the order is by number.
  UsageDays days{{-3, {}}, {2, {}}, {10, {}}};
  const auto text = usage_file_text(days);
  EXPECT_LT(text.find("\"-3\""), text.find("\"2\""));
  EXPECT_LT(text.find("\"2\""), text.find("\"10\""));
  EXPECT_EQ(read_usage_file(text), days);
  EXPECT_EQ(usage_file_text({}), "{}");
}

TEST(UsageLog, WritesAtMostOnceAMinuteUnlessFlushed) {
  UsageRig rig;
  const std::int64_t t0 = 1'700'000'000'000;
  rig.log->record(t0, "direct", 1, 1);
  EXPECT_EQ(rig.writes(), 1u);
  // One millisecond short of a minute since the last write: the record is only added up in memory.
  // At exactly 60,000 ms the next one writes both.
  rig.log->record(t0 + 59'999, "direct", 1, 1);
  EXPECT_EQ(rig.writes(), 1u);
  rig.log->record(t0 + 60'000, "direct", 1, 1);
  EXPECT_EQ(rig.writes(), 2u);
  // A kind that is no path writes nothing, even a minute later.
  rig.log->record(t0 + 200'000, "connecting", 1, 1);
  EXPECT_EQ(rig.writes(), 2u);
  // A flush writes even though nothing was added since the second write.
  rig.log->flush(t0 + 200'001);
  EXPECT_EQ(rig.writes(), 3u);
  EXPECT_EQ(read_usage_file(slurp(rig.file))->begin()->second.direct.bytes, 3u);
}

TEST(UsageLog, KeepsTheCurrentDayAndTheHundredAndNineteenBefore) {
  UsageRig rig;
  // Days 0 to 120 are 121 days, one more than is kept, so day 0 drops out and 1 to 120 stay.
  for (std::int64_t d = 0; d < 121; ++d) rig.log->record(d * kDay, "local", 1, 1);
  auto days = rig.log->days();
  EXPECT_EQ(days.size(), 120u);
  EXPECT_EQ(days.begin()->first, 1);
  // The flush time does not move the window: counted back from day 121 it would also drop day 1
  // and leave 119.
  rig.log->flush(121 * kDay);
  EXPECT_EQ(read_usage_file(slurp(rig.file))->size(), 120u);
  // A clock that went back keeps the later days.
  rig.log->record(50 * kDay, "local", 1, 1);
  EXPECT_EQ(rig.log->days().rbegin()->first, 120);
}

TEST(UsageLog, AnUnreadableFileStartsEmptyAndIsSetAside) {
  const std::string full = R"({"1":{"local":{"active_ms":1,"bytes":2},"direct":{"active_ms":1,)"
                           R"("bytes":2},"relayed":{"active_ms":1,"bytes":2}}})";
  const std::string no_relayed =
      R"({"1":{"local":{"active_ms":1,"bytes":2},"direct":{"active_ms":1,"bytes":2}}})";
  struct Case {
    std::string text;
    bool readable;
  };
  for (const auto& c :
       {Case{full, true}, Case{no_relayed, false}, Case{full + " x", false}, Case{"[]", false},
        Case{R"({"x":{}})", false}, Case{R"({"1":{},"1":{}})", false},
        Case{R"({"1":{"local":{"active_ms":-1,"bytes":2}}})", false}}) {
    EXPECT_EQ(read_usage_file(c.text).has_value(), c.readable) << c.text;
  }
  UsageRig rig;
  std::filesystem::remove(rig.file);
  rig.dir.write_file("remote_usage.json", no_relayed);
  rig.reopen();
  EXPECT_TRUE(rig.log->days().empty());
  EXPECT_EQ(slurp(rig.dir / "remote_usage.json.bad"), no_relayed);
  // The first record of a log is written at once, so the file can be read back without a flush.
  rig.log->record(kDay, "relayed", 4, 5);
  EXPECT_EQ(read_usage_file(slurp(rig.file))->at(1).relayed, (PathUsage{4, 5}));
}

}  // namespace
}  // namespace keel::server::remote
