#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "jellyfin/browse_rig.hpp"
#include "jellyfin/jellyfin_rig.hpp"
#include "jellyfin/sdk_runner.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/user.hpp"

// The real client library TV apps are built on (@jellyfin/sdk), driven from the address the
// user types to the home screen.

namespace keel::server::jellyfin {
namespace {

using testing::JellyfinRig;
using Json = nlohmann::json;

// The SDK's whole call sequence, from the address the user types to the home screen; with
// `browse` (ids to browse) on through the home screen's lists and the pages behind them.
Json client_flow(std::uint16_t port, const std::string& user, const std::string& pin,
                 const std::optional<Json>& browse = std::nullopt) {
  std::vector<std::string> args = {"127.0.0.1:" + std::to_string(port), user, pin};
  if (browse) args.push_back(browse->dump());
  return testing::run_sdk_script(KEEL_JELLYFIN_SDK_SCRIPT, args);
}

TEST(JellyfinSdk, FromDiscoveryToTheHomeScreenAsAPlexHomeProfile) {
  JellyfinRig rig;
  const auto flow = client_flow(rig.server.port, "Ben", "12 34");
  if (flow.is_null()) return;
  const std::string address = "http://127.0.0.1:" + std::to_string(rig.server.port);
  // The SDK writes the address it found with a trailing slash.
  EXPECT_EQ(flow["best"]["address"], address + "/");
  EXPECT_EQ(flow["best"]["name"], "Studio PC");
  EXPECT_EQ(flow["publicInfo"]["LocalAddress"], address);
  EXPECT_EQ(flow["publicUsers"], Json::parse(R"(["Anna","Ben","Cleo"])"));
  EXPECT_EQ(flow["branding"]["SplashscreenEnabled"], false);
  EXPECT_EQ(flow["quickConnect"], false);

  // A sign-in on a lower-case path, as some apps write it, signs in as well.
  EXPECT_EQ(flow["lowerCaseSignIn"]["user"], "Ben");
  EXPECT_EQ(flow["lowerCaseSignIn"]["signedIn"], true);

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
  const auto flow = client_flow(rig.server.port, "someone", "");
  if (flow.is_null()) return;
  EXPECT_EQ(flow["publicUsers"], Json::parse(R"(["Den Account"])"));
  EXPECT_EQ(flow["signedIn"]["user"], "Den Account");
  EXPECT_EQ(flow["me"]["id"], flow["signedIn"]["userId"]);
}

TEST(JellyfinSdk, BrowsesPlexFoldersAndUpstreamFromTheHomeScreen) {
  testing::BrowseRig rig;
  using V = std::vector<std::string>;
  Json ids = {{"folderLibrary", dto::kFolderLibraryId},
              {"showsLibrary", dto::kShowsLibraryId},
              {"section", dto::library_id("1")},
              {"plexSeries", dto::item_id("201")},
              {"plexSeason", dto::item_id("211")},
              {"folderShow", rig.show_id()},
              {"details",
               {{"plex", dto::item_id("101")},
                {"folder", rig.folder_id("Quiet Harbour")},
                {"show", rig.show_id()},
                {"upstream", testing::upstream_guid(14)}}}};
  const auto flow = client_flow(rig.server.port, "Anna", "", ids);
  if (flow.is_null()) return;
  const auto& b = flow["browse"];
  EXPECT_EQ(b["views"]["names"], Json(V{"Films", "Series", "PC folders", "PC shows", "Den Films"}));
  EXPECT_EQ(b["resume"]["names"], Json(V{"Upstream Resume", "Alpha Film", "Quiet Harbour"}));
  EXPECT_EQ(b["latest"].size(), 8u);
  EXPECT_EQ(b["latest"][0], "Upstream Latest");
  EXPECT_EQ(b["nextUp"]["names"], Json(V{"Gamma 1x2", "Episode 2", "Upstream Next"}));
  EXPECT_EQ(b["folderMovies"]["names"], Json(V{"Quiet Harbour"}));
  EXPECT_EQ(b["folderEpisodes"]["names"], Json(V{"Episode 1", "Episode 2"}));
  EXPECT_EQ(b["folderEpisodes"]["total"], 2);
  EXPECT_EQ(b["section"]["names"], Json(V{"Alpha Film", "Beta Film"}));
  // Without a parent: each listed Plex section, then the upstream's titles.
  EXPECT_EQ(b["movies"]["names"],
            Json(V{"Alpha Film", "Beta Film", "Gamma Show", "Upstream Film"}));
  EXPECT_EQ(b["detail"]["plex"]["name"], "Alpha Film");
  EXPECT_EQ(b["detail"]["plex"]["id"], dto::item_id("101"));
  EXPECT_EQ(b["detail"]["folder"]["name"], "Quiet Harbour");
  EXPECT_EQ(b["detail"]["show"]["type"], "Series");
  EXPECT_EQ(b["detail"]["upstream"]["name"], "Upstream Film");
  EXPECT_EQ(b["detail"]["upstream"]["id"], testing::upstream_guid(14));
  EXPECT_EQ(b["detail"]["upstream"]["serverId"], b["detail"]["plex"]["serverId"]);
  EXPECT_EQ(b["plexSeasons"]["names"], Json(V{"Season 1", "Season 2"}));
  EXPECT_EQ(b["plexEpisodes"]["names"], Json(V{"Gamma 1x1", "Gamma 1x2"}));
  EXPECT_EQ(b["folderSeasons"]["names"], Json(V{"Season 1"}));
  EXPECT_EQ(b["folderEpisodes2"]["names"], Json(V{"Episode 1", "Episode 2"}));

  // The SDK sent its lists as repeated keys; Plex got them joined into one listing.
  const auto plex = rig.plex_targets();
  EXPECT_NE(std::find(plex.begin(), plex.end(),
                      "/library/sections/1/all?sort=addedAt:desc,titleSort&X-Plex-Container-Start=0"
                      "&X-Plex-Container-Size=50&type=4&unwatched=1&inProgress=1"),
            plex.end());
  // The upstream server saw its own token only, never the SDK's.
  const std::string client_token = flow["signedIn"]["token"];
  ASSERT_FALSE(rig.upstream.requests().empty());
  for (const auto& r : rig.upstream.requests()) {
    EXPECT_EQ(r.head.find(client_token), std::string::npos) << r.head;
    EXPECT_NE(r.header("authorization").value_or("").find(testing::kLinkedToken),
              std::string::npos);
  }
}

TEST(JellyfinSdk, FolderPicturesAndTrackLanguagesReachTheApp) {
  testing::BrowseRig rig;
  // Pictures beside the film and the show, before anything read the folders.
  const auto videos = rig.dir / "videos";
  const std::vector<std::filesystem::path> files = {
      videos / "Quiet Harbour-poster.jpg", videos / "Quiet Harbour-fanart.jpg",
      videos / "Far Lands" / "poster.jpg", videos / "Far Lands" / "fanart.jpg",
      videos / "Far Lands" / "season01-poster.jpg"};
  const char* colours[] = {"red", "blue", "green", "yellow", "purple"};
  for (std::size_t i = 0; i < files.size(); ++i) testing::write_picture(files[i], colours[i]);
  rig.add_two_language_film();

  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.string());
  const Json ids = {{"art",
                     {{"items", {rig.folder_id("Quiet Harbour"), rig.show_id()}},
                      {"show", rig.show_id()},
                      {"languages", rig.folder_id("Two Tongues")},
                      {"files", paths}}}};
  // The art cache reads the folders in the background: the records show them once read.
  Json art;
  ASSERT_TRUE(core::testing::eventually(
      [&] {
        const auto flow = client_flow(rig.server.port, "Anna", "", ids);
        if (flow.is_null()) return true;
        art = flow["art"];
        return art["pictures"].size() >= 6;
      },
      std::chrono::seconds(60)))
      << art.dump();
  if (art.is_null()) return;

  std::map<std::string, std::string> served;  // record and kind to file
  for (const auto& p : art["pictures"]) {
    EXPECT_EQ(p["status"], 200) << p.dump();
    EXPECT_TRUE(p["file"].is_string()) << "not a picture file beside the titles: " << p.dump();
    std::string kind = p["imageType"];
    if (!p["imageIndex"].is_null()) kind += "/" + std::to_string(p["imageIndex"].get<int>());
    served[p["record"].get<std::string>() + " " + kind] = p.value("file", "");
  }
  EXPECT_EQ(served["Quiet Harbour Primary"], "Quiet Harbour-poster.jpg");
  EXPECT_EQ(served["Quiet Harbour Backdrop/0"], "Quiet Harbour-fanart.jpg");
  EXPECT_EQ(served["Far Lands Primary"], "poster.jpg");
  EXPECT_EQ(served["Far Lands Backdrop/0"], "fanart.jpg");
  EXPECT_EQ(served["Season 1 Primary"], "season01-poster.jpg");
  EXPECT_EQ(served["Season 1 (series) Primary"], "poster.jpg");

  const auto& streams = art["streams"];
  ASSERT_EQ(streams.size(), 3u) << streams.dump();
  for (const auto& s : streams) EXPECT_TRUE(s["language"].is_string()) << s.dump();
  EXPECT_EQ(streams[0]["language"], "eng");
  EXPECT_EQ(streams[1]["language"], "fra");
  EXPECT_EQ(streams[2]["language"], "en");
}

}  // namespace
}  // namespace keel::server::jellyfin
