#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/server/jellyfin/dto/user.hpp"

// The real client library TV apps are built on (@jellyfin/sdk, pinned), installed by
// scripts/setup.sh into the build cache; KEEL_JELLYFIN_SDK_DIR in the environment overrides the
// folder the build was configured with.

namespace keel::server::jellyfin {
namespace {

using testing::JellyfinRig;
using Json = nlohmann::json;

std::filesystem::path sdk_dir() {
  if (const char* env = std::getenv("KEEL_JELLYFIN_SDK_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  if (const std::string_view configured = KEEL_JELLYFIN_SDK_DIR; !configured.empty()) {
    return std::filesystem::path(configured);
  }
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    cache = std::filesystem::path(home) / ".cache";
  }
  return cache / "vorelan-build/jellyfin-sdk-1.0.0";
}

// The SDK's whole call sequence, from the address the user types to the home screen.
Json client_flow(const JellyfinRig& rig, const std::string& user, const std::string& pin) {
  const auto dir = sdk_dir();
  if (!std::filesystem::exists(dir / "node_modules/@jellyfin/sdk/package.json")) {
    ADD_FAILURE() << "@jellyfin/sdk is not installed in " << dir
                  << "; run scripts/setup.sh (it installs the pinned SDK) or set "
                     "KEEL_JELLYFIN_SDK_DIR";
    return {};
  }
  core::testing::ToolOptions options;
  options.time_limit = std::chrono::seconds(120);
  const auto run =
      core::testing::run_tool({"node", KEEL_JELLYFIN_SDK_SCRIPT, dir.string(),
                               "127.0.0.1:" + std::to_string(rig.server.port), user, pin},
                              options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  if (run.exit_code != 0) return {};
  return Json::parse(run.out);
}

TEST(JellyfinSdk, FromDiscoveryToTheHomeScreenAsAPlexHomeProfile) {
  JellyfinRig rig;
  const auto flow = client_flow(rig, "Ben", "12 34");
  if (flow.is_null()) return;
  const std::string address = "http://127.0.0.1:" + std::to_string(rig.server.port);
  // The SDK writes the address it found with a trailing slash.
  EXPECT_EQ(flow["best"]["address"], address + "/");
  EXPECT_EQ(flow["best"]["name"], "Studio PC");
  EXPECT_EQ(flow["publicInfo"]["LocalAddress"], address);
  EXPECT_EQ(flow["publicUsers"], Json::parse(R"(["Anna","Ben","Cleo"])"));
  EXPECT_EQ(flow["branding"]["SplashscreenEnabled"], false);
  EXPECT_EQ(flow["quickConnect"], false);

  // The token the SDK got back picks Ben's profile on every later request.
  EXPECT_EQ(flow["signedIn"]["user"], "Ben");
  EXPECT_EQ(flow["me"]["id"], dto::profile_user_id(2));
  EXPECT_EQ(flow["me"]["name"], "Ben");

  const auto& prefs = flow["displayPreferences"];
  EXPECT_EQ(prefs["before"]["Client"], "emby");
  EXPECT_FALSE(prefs["before"].contains("SortBy"));
  EXPECT_EQ(prefs["after"]["SortBy"], "SortName");
  EXPECT_EQ(prefs["after"]["CustomPrefs"]["homesection0"], "resume");
  EXPECT_EQ(prefs["after"]["Id"], "usersettings");

  // Signed out: the profile entry is gone.
  EXPECT_EQ(flow["loggedOut"], true);
  EXPECT_TRUE(rig.profiles().empty());
}

TEST(JellyfinSdk, WithoutAHomeAnyNameSignsInAsTheOneUser) {
  JellyfinRig rig({{1, "uuid-kid", "Kid", std::nullopt, "", "kid-tok", "kid-srv"}});
  const auto flow = client_flow(rig, "someone", "");
  if (flow.is_null()) return;
  EXPECT_EQ(flow["publicUsers"], Json::parse(R"(["Den Account"])"));
  EXPECT_EQ(flow["signedIn"]["user"], "Den Account");
  EXPECT_EQ(flow["me"]["id"], flow["signedIn"]["userId"]);
}

}  // namespace
}  // namespace keel::server::jellyfin
