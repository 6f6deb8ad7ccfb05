/*
 * Covers the display preferences, which a client posts as a loose JSON object and reads back laid
 * over fixed defaults. Most tests go over HTTP through a rig, with a new rig for each test so that
 * nothing stored carries over; the last one calls the merging function directly. Records are kept
 * apart by preference id and client, and a request without a client falls under emby.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/server/jellyfin/display_prefs.hpp"

namespace keel::server::jellyfin {
namespace {

using testing::JellyfinRig;

// Compared as text, so the order of the members and the spacing count as well as the values.
const std::string kDefaults =
    R"({"Client":"emby","CustomPrefs":{},"Id":"usersettings","PrimaryImageHeight":250,)"
    R"("PrimaryImageWidth":250,"RememberIndexing":false,"RememberSorting":false,)"
    R"("ScrollDirection":"Horizontal","ShowBackdrop":true,"ShowSidebar":false,)"
    R"("SortOrder":"Ascending"})";

TEST(JellyfinDisplayPrefs, NeverPostedGivesTheDefaults) {
  JellyfinRig rig;
  const auto res = rig.request("GET", "/DisplayPreferences/usersettings?userId=u1");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.body, kDefaults);
  // An empty client counts as none.
  EXPECT_EQ(rig.request("GET", "/DisplayPreferences/usersettings?client=").body, kDefaults);
}

TEST(JellyfinDisplayPrefs, PostedMembersComeBackOverTheDefaults) {
  JellyfinRig rig;
  // The posted Id loses to the one in the path, the null leaves the default true in place, and
  // SortBy is kept although it has no default.
  const auto posted = rig.request(
      "POST", "/DisplayPreferences/usersettings?userId=u1", {"Content-Type: application/json"},
      R"({"Id":"other","SortBy":"SortName","CustomPrefs":{"homesection0":"resume"},)"
      R"("ShowBackdrop":null,"PrimaryImageHeight":300})");
  EXPECT_EQ(posted.status, 204);
  EXPECT_EQ(posted.body, "");

  // The post named no client and this read asks for emby, so both must reach the same record. The
  // query name is matched here in capitals.
  const auto back = rig.request("GET", "/DisplayPreferences/usersettings?CLIENT=emby");
  const auto record = nlohmann::json::parse(back.body);
  EXPECT_EQ(record["Id"], "usersettings");
  EXPECT_EQ(record["SortBy"], "SortName");
  EXPECT_EQ(record["CustomPrefs"], nlohmann::json::parse(R"({"homesection0":"resume"})"));
  EXPECT_EQ(record["ShowBackdrop"], true);
  EXPECT_EQ(record["PrimaryImageHeight"], 300);
  EXPECT_EQ(record["Client"], "emby");

  // Another client, or another id, has its own record.
  EXPECT_EQ(nlohmann::json::parse(
                rig.request("GET", "/DisplayPreferences/usersettings?client=Tizen").body)["SortBy"]
                .is_null(),
            true);
  EXPECT_FALSE(nlohmann::json::parse(rig.request("GET", "/DisplayPreferences/other").body)
                   .contains("SortBy"));
}

TEST(JellyfinDisplayPrefs, BodiesThatAreNoObjectStoreNothing) {
  JellyfinRig rig;
  // Each of these is answered with 204 just like a good post, so only the reads below show that
  // nothing was kept.
  for (const std::string body : {"plain text", "[1,2]", "\"text\"", ""}) {
    EXPECT_EQ(rig.request("POST", "/DisplayPreferences/usersettings", {}, body).status, 204)
        << body;
  }
  EXPECT_EQ(rig.request("GET", "/DisplayPreferences/usersettings").body, kDefaults);
  // Looking into the store tells a missing record from a stored one that happens to equal the
  // defaults.
  EXPECT_FALSE(rig.hub->prefs().display("usersettings", "emby"));
}

TEST(JellyfinDisplayPrefs, AnswerLaysStoredMembersOverDefaults) {
  EXPECT_EQ(dto::write_record(display_answer("usersettings", "emby", std::nullopt)), kDefaults);
  // A stored value that is no object is ignored.
  EXPECT_EQ(dto::write_record(display_answer("usersettings", "emby", core::json::Value(3))),
            kDefaults);
  // Id comes from the argument, so x beats the stored y, but a stored Client replaces the
  // argument, so d beats c. The null again gives way to the default.
  const auto laid = display_answer(
      "x", "c", core::json::Value::parse(R"({"Id":"y","Client":"d","ScrollDirection":null})"));
  EXPECT_EQ(laid["Id"], "x");
  EXPECT_EQ(laid["Client"], "d");
  EXPECT_EQ(laid["ScrollDirection"], "Horizontal");
}

}  // namespace
}  // namespace keel::server::jellyfin
