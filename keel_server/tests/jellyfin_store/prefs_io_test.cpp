/*
 * Checks view preferences first as plain data, then as a JSON file. Incoming JSON goes through
 * apply or update, which normalise ids and tell a real change from a repeat; the file store writes
 * only for a real change. The round-trip test deletes the file behind a live store, so whether it
 * reappears shows if a call wrote.
 */
#include <gtest/gtest.h>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/jellyfin/prefs.hpp"
#include "support/files.hpp"

namespace keel::server::jellyfin::prefs {
namespace {

using testing::slurp;

using core::json::Value;
using core::testing::TempDir;

Value parse(std::string_view text) { return core::json::parse(text).value(); }

TEST(ViewPrefs, ApplyNormalisesDeduplicatesAndReportsChange) {
  ViewPrefs p;
  // Ids lose their dashes and case before duplicates are dropped, so AB-CD-EF and abcdef become
  // one entry. The empty string and the number 7 are skipped.
  EXPECT_TRUE(p.apply(
      parse(R"({"OrderedViews":["AB-CD-EF","abcdef","",7,"Xy-Z"],"MyMediaExcludes":null})")));
  EXPECT_EQ(p.ordered_views, (std::vector<std::string>{"abcdef", "xyz"}));
  EXPECT_TRUE(p.my_media_excludes.empty());
  // XYZ normalises to the stored xyz, so the lists are equal and no change is reported.
  EXPECT_FALSE(p.apply(parse(R"({"OrderedViews":["abcdef","XYZ"]})")));
  EXPECT_FALSE(p.apply(parse(R"({"MyMediaExcludes":"x"})")));
  EXPECT_FALSE(p.apply(parse("[1]")));
  p.latest_items_excludes = {"a"};
  // An empty array is a real value and clears the list, unlike the wrong type above.
  EXPECT_TRUE(p.apply(parse(R"({"LatestItemsExcludes":[]})")));
  EXPECT_TRUE(p.latest_items_excludes.empty());
}

TEST(ViewPrefs, ArrangeViewsFiltersAndOrders) {
  ViewPrefs p;
  p.my_media_excludes = {"bbbb"};
  p.ordered_views = {"cccc", "aaaa"};
  const std::vector<Value> views = {parse(R"({"Id":"AA-AA"})"), parse(R"({"Id":"bbbb"})"),
                                    parse(R"({"Name":"no id"})"), parse(R"({"Id":"cccc"})")};
  const auto ids = [](const std::vector<Value>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.value("Id", std::string("-")));
    return out;
  };
  // Ids match in normalised form (AA-AA against aaaa), but the views come back as they were given.
  // Ordered ones lead, the rest keep their incoming order, and a view without an id stays.
  EXPECT_EQ(ids(p.arrange_views(views, false)), (std::vector<std::string>{"cccc", "AA-AA", "-"}));
  EXPECT_EQ(ids(p.arrange_views(views, true)),
            (std::vector<std::string>{"cccc", "AA-AA", "bbbb", "-"}));
}

TEST(UserPrefsFile, RoundTripsAndWritesOnlyOnChange) {
  TempDir dir;
  const auto path = dir / "jellyfin_user.json";
  {
    UserPrefs prefs(path);
    prefs.update(parse(R"({"OrderedViews":["b","a"]})"));
    prefs.set_display("home", "Android TV", parse(R"({"sort":"Name","n":[1,2.5]})"));
  }
  const std::string written = slurp(path);
  EXPECT_EQ(written,
            "{\n  \"my_media_excludes\": [],\n  \"latest_items_excludes\": [],\n"
            "  \"ordered_views\": [\n    \"b\",\n    \"a\"\n  ],\n  \"display\": {\n"
            "    \"home:Android TV\": {\n      \"sort\": \"Name\",\n      \"n\": [\n        1,\n"
            "        2.5\n      ]\n    }\n  }\n}");
  std::filesystem::remove(path);
  {
    dir.write_file("jellyfin_user.json", written);
    UserPrefs reread(path);
    EXPECT_EQ(reread.display("home", "Android TV"), parse(R"({"sort":"Name","n":[1,2.5]})"));
    std::filesystem::remove(path);
    reread.set_display("home", "Android TV", parse(R"({"sort":"Name","n":[1,2.5]})"));
    EXPECT_FALSE(std::filesystem::exists(path));  // same value: nothing written
    reread.update(parse(R"({"OrderedViews":["B","a"]})"));
    EXPECT_FALSE(std::filesystem::exists(path));  // no change: nothing written
    reread.update(parse(R"({"OrderedViews":["a","b"]})"));
    // Two real changes end in the first order. The text equals that of the deleted file, so a
    // write puts out the whole state, display entries included.
    reread.update(parse(R"({"OrderedViews":["b","a"]})"));
  }
  EXPECT_EQ(slurp(path), written);
}

TEST(UserPrefsFile, DisplayLimits) {
  UserPrefs prefs(std::nullopt);
  prefs.set_display("x", "c", parse("[1]"));
  prefs.set_display("x", "c", parse(R"("text")"));
  // Only objects are stored; the array and the string left no entry.
  EXPECT_FALSE(prefs.display("x", "c"));
  const std::string pad(32768 - 8, 'a');  // {"k":"…"} is 8 bytes around the text
  prefs.set_display("x", "c", Value{{"k", pad}});
  EXPECT_TRUE(prefs.display("x", "c"));
  prefs.set_display("y", "c", Value{{"k", pad + "a"}});
  EXPECT_FALSE(prefs.display("y", "c"));
  // x is already stored, so 255 more keys fill the table to 256.
  for (int i = 1; i < 256; ++i) prefs.set_display("id" + std::to_string(i), "c", Value::object());
  EXPECT_EQ(prefs.get().display.size(), 256u);
  prefs.set_display("one-more", "c", Value::object());
  EXPECT_FALSE(prefs.display("one-more", "c"));
  // A full table refuses new keys only; a stored one can still be replaced.
  prefs.set_display("x", "c", Value{{"k", 1}});
  EXPECT_EQ(prefs.display("x", "c"), (Value{{"k", 1}}));
}

TEST(UserPrefsFile, DamagedFilesAreSetAsideAndStartEmpty) {
  // A wrong type, a repeated key, trailing text or a cut-off object each condemn the whole file:
  // nothing is loaded in part.
  for (const char* text : {R"({"display":null})", R"({"ordered_views":[1]})",
                           R"({"ordered_views":[],"ordered_views":[]})", R"({} x)", "{"}) {
    TempDir dir;
    const auto path = dir.write_file("jellyfin_user.json", text);
    core::testing::CapturedLog log;
    UserPrefs prefs(path);
    EXPECT_EQ(prefs.get(), ViewPrefs{}) << text;
    EXPECT_EQ(slurp(dir / "jellyfin_user.json.bad"), text);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  TempDir dir;
  const auto path =
      dir.write_file("jellyfin_user.json", R"({"extra":{"a":[1]},"ordered_views":["v"]})");
  UserPrefs prefs(path);
  EXPECT_EQ(prefs.get().ordered_views, std::vector<std::string>{"v"});
}

}  // namespace
}  // namespace keel::server::jellyfin::prefs
