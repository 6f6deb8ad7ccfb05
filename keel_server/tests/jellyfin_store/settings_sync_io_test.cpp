/*
 * Checks how client settings are merged into one shared document and how that document is stored.
 * The rules work on plain documents: keys are normalised, save_profile merges a profile in, and
 * resolve lays the device profile over the global one. The store applies them to a file, sends
 * notices to subscribers and enforces a size cap. A manual clock keeps the time stamps fixed,
 * which the exact byte counts rely on.
 */
#include <gtest/gtest.h>

#include "keel/core/json.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/jellyfin/settings_sync.hpp"
#include "support/files.hpp"

namespace keel::server::jellyfin::settings_sync {
namespace {

using testing::slurp;

using core::testing::TempDir;

Document parse(std::string_view text) { return Document(core::json::parse(text).value()); }

TEST(SettingsSyncRules, ProfileNamesAndKeyNormalisation) {
  EXPECT_EQ(profile_name("TV"), "tv");
  EXPECT_EQ(profile_name("Desktop"), "desktop");
  EXPECT_EQ(profile_name("GLOBAL"), "global");
  EXPECT_EQ(profile_name(""), std::nullopt);
  EXPECT_EQ(profile_name("tablet"), std::nullopt);
  // Both spellings fold into one key and 2 survives; empty keys and null values are dropped. Only
  // ASCII letters are lowered, so ÄB stays.
  EXPECT_EQ(normalize_keys(parse(R"({"HomeRowOrder":1,"homeRowOrder":2,"":3,"X":null,"ÄB":4})")),
            parse(R"({"homeRowOrder":2,"ÄB":4})"));
}

TEST(SettingsSyncRules, RowOrderDerivation) {
  const auto sections = parse(R"([
    {"type":"b","order":2},{"type":"a","order":1},{"type":"c","enabled":false},
    {"type":"None"},{"type":"d"},{"type":"e","kind":"PluginDynamic","order":0},
    {"type":"  f  ","order":2},7,{"type":"g","order":-0.0},{"type":"h","order":0}])");
  // Equal orders keep their listed sequence: g before h, since -0.0 equals 0, and b before f. A
  // section without an order goes last. Disabled, None, PluginDynamic and non-object entries drop
  // out, and names are trimmed.
  EXPECT_EQ(row_order_of(sections), parse(R"(["g","h","a","b","f","d"])"));
}

TEST(SettingsSyncRules, HiddenListMergeHonoursTheProfileBaseline) {
  Document doc = parse(R"({
    "global":{"hiddenNextUpSeries":"{\"a\":\"1\",\"b\":\"1\"}"},
    "hiddenContentBaselines":{"tv":{"nextUpSeries":"{\"b\":\"1\"}"}}})");
  // Copied before the first save changes doc, so both saves start from the same global list.
  Document without = doc;
  without.erase("hiddenContentBaselines");
  const auto settings = parse(R"({"hiddenNextUpSeries":"{\"a\":\"2\"}"})");
  save_profile(doc, "tv", settings, "", 42);
  // The baseline shows that tv already knew b, so its absence from the new list means it was
  // removed there. The lists are JSON text inside a string, not objects.
  EXPECT_EQ(doc["global"]["hiddenNextUpSeries"], R"({"a":"2"})");
  EXPECT_EQ(doc["hiddenContentBaselines"]["tv"]["nextUpSeries"], R"({"a":"2"})");
  EXPECT_FALSE(doc["tv"].contains("hiddenNextUpSeries"));
  EXPECT_EQ(doc["lastUpdatedBy"], "unknown");
  EXPECT_EQ(doc["lastUpdated"], 42);
  EXPECT_EQ(doc["schemaVersion"], 2);
  save_profile(without, "tv", settings, "dev1", 42);
  // Without a baseline nothing shows that the device ever saw b, so b is kept.
  EXPECT_EQ(without["global"]["hiddenNextUpSeries"], R"({"a":"2","b":"1"})");
  EXPECT_EQ(without["lastUpdatedBy"], "dev1");
}

TEST(SettingsSyncRules, SaveKeepsApiKeysAndDropsSectionsForARowOrder) {
  Document doc = parse(R"({"tv":{"homeSections":[1],"tmdbApiKey":"k","x":1}})");
  save_profile(doc, "tv",
               normalize_keys(parse(R"({"HomeRowOrder":["a"],"tmdbApiKey":"  ","y":null})")), "c",
               1);
  // A save merges, so x stays. The row order displaces homeSections, and a blank API key does not
  // overwrite the stored one.
  EXPECT_EQ(doc["tv"], parse(R"({"homeRowOrder":["a"],"tmdbApiKey":"k","x":1})"));
  save_profile(doc, "tv", parse(R"({"tmdbApiKey":"null"})"), "c", 1);
  EXPECT_EQ(doc["tv"]["tmdbApiKey"], "k");
  save_profile(doc, "tv", parse(R"({"tmdbApiKey":"new"})"), "c", 1);
  EXPECT_EQ(doc["tv"]["tmdbApiKey"], "new");
}

TEST(SettingsSyncRules, ResolveOverlaysTheDeviceProfile) {
  const auto doc = parse(R"({"global":{"x":1,"homeSections":[{"type":"r","order":1}]},
                             "tv":{"x":2,"y":null}})");
  // The null y is left out, and the row order is derived from the inherited sections.
  EXPECT_EQ(resolve(doc, "tv"),
            parse(R"({"x":2,"homeSections":[{"type":"r","order":1}],"homeRowOrder":["r"]})"));
  auto doc2 = doc;
  doc2["tv"]["homeRowOrder"] = parse(R"(["q"])");
  // The profile's own row order wins and the inherited sections are dropped, so the two cannot
  // disagree.
  EXPECT_EQ(resolve(doc2, "tv"), parse(R"({"x":2,"homeRowOrder":["q"]})"));
  EXPECT_EQ(resolve(Document::object(), "tv"), Document::object());
}

TEST(SettingsSyncStore, OutcomesNoticesFileAndSizeLimit) {
  TempDir dir;
  const auto path = dir / "radazar_settings.json";
  auto clock = std::make_shared<core::testing::ManualClock>(1000);
  SettingsSync store(path, nullptr, clock);
  // Subscribed before the first save, so that one notice for each of the two saves is waiting
  // below.
  auto notices = store.subscribe();
  EXPECT_EQ(store.save_profile("tv", parse(R"({"Theme":"dark"})"), "dev"), SaveOutcome::Created);
  EXPECT_EQ(store.save_profile("tv", parse(R"({"Theme":"light"})"), "dev"), SaveOutcome::Saved);
  EXPECT_TRUE(notices.try_recv());
  EXPECT_TRUE(notices.try_recv());
  const std::string written = slurp(path);
  EXPECT_EQ(written, document_text(*store.envelope()));
  EXPECT_EQ(SettingsSync(path).envelope(), store.envelope());

  store.remove(std::string("mobile"));  // not there: nothing
  EXPECT_FALSE(notices.try_recv());
  EXPECT_EQ(slurp(path), written);

  // The first resolve records the baselines, the second writes nothing.
  store.save_profile("global", parse(R"({"hiddenNextUpSeries":"{}"})"), "dev");
  (void)notices.try_recv();
  store.resolved("tv");
  const std::string after_first = slurp(path);
  std::filesystem::remove(path);
  store.resolved("tv");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(after_first.find("\"nextUpSeries\": \"{}\""), std::string::npos);

  // Exactly the cap is accepted, one byte more refused without a trace.
  store.remove(std::nullopt);
  EXPECT_EQ(slurp(path), "{}");
  EXPECT_FALSE(store.envelope());
  (void)notices.try_recv();
  // Builds the document a save would make, with the same profile, client and clock, and measures
  // it. Each added a needs no escaping and costs one byte, so kMaxDocumentBytes - probe(0) is the
  // exact padding.
  const auto probe = [&](std::size_t pad) {
    Document d = Document::object();
    save_profile(d, "tv", parse(R"({"p":""})"), "dev", clock->now_ms());
    d["tv"]["p"] = std::string(pad, 'a');
    return document_text(d).size();
  };
  const std::size_t pad = kMaxDocumentBytes - probe(0);
  ASSERT_EQ(probe(pad), kMaxDocumentBytes);
  EXPECT_EQ(store.save_profile("tv", Document{{"p", std::string(pad + 1, 'a')}}, "dev"),
            SaveOutcome::TooLarge);
  EXPECT_FALSE(store.envelope());
  EXPECT_FALSE(notices.try_recv());
  // Created, not Saved: the refused document left nothing behind.
  EXPECT_EQ(store.save_profile("tv", Document{{"p", std::string(pad, 'a')}}, "dev"),
            SaveOutcome::Created);
}

TEST(SettingsSyncStore, DamagedFileIsSetAside) {
  TempDir dir;
  // Valid JSON, but not an object, so it counts as damaged.
  const auto path = dir.write_file("radazar_settings.json", "[1,2]");
  SettingsSync store(path);
  EXPECT_FALSE(store.envelope());
  EXPECT_EQ(slurp(dir / "radazar_settings.json.bad"), "[1,2]");
}

}  // namespace
}  // namespace keel::server::jellyfin::settings_sync
