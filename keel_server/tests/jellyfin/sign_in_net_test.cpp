/*
 * Signs in over HTTP against a rig with a fake Plex account and checks whose profile the returned
 * token then stands for. POST /Users/AuthenticateByName turns a name and PIN into a profile switch
 * at the account, and a success files the profile under the new token, in the hub's state and in
 * plex.json. Later requests find the profile by that token until logout. The tests compare the
 * HTTP answer, the switch requests the account received and the filed profiles, so a refusal has
 * to leave the filed profiles untouched. The last two tests call the token maker and SignIns
 * directly, without the rig.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "jellyfin/jellyfin_rig.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/user.hpp"
#include "keel/server/jellyfin/sign_in.hpp"
#include "support/curl_fetch.hpp"

namespace keel::server::jellyfin {
namespace {

using testing::FakeHomeUser;
using testing::JellyfinRig;
using Json = nlohmann::json;

// Used with regex_match, which takes the whole string: 31 or 33 digits fail, and so does an
// upper-case digit.
const std::regex kToken("[0-9a-f]{32}");

// Every byte escaped, as a client may send it.
std::string percent_encoded(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that a byte above 0x7F cannot turn into a negative index into
  // kHex. The letter "a" (0x61) comes out as "%61".
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Keeps just the profile switches out of the requests the fake account received. Each entry is the
// method and the full target with its query, so a comparison also covers the PIN and its escaping.
std::vector<std::string> switches(const testing::FakeAccount& account) {
  std::vector<std::string> out;
  for (const auto& t : account.targets()) {
    if (t.find("/switch") != std::string::npos) out.push_back(t);
  }
  return out;
}

TEST(JellyfinSignIn, WithoutAHomeEveryoneIsTheOneApiUser) {
  // With a single profile there is nobody to choose between: the unknown name and the wrong "Pw"
  // are both accepted although that profile has a PIN.
  JellyfinRig rig({{1, "uuid-kid", "Kid", std::nullopt, "1234", "kid-tok", "kid-srv"}});
  const auto body = R"({"Username":"whoever","Pw":"wrong","Client":"Tizen","DeviceName":{"a":1}})";
  const auto first =
      rig.request("POST", "/Users/AuthenticateByName", {JellyfinRig::auth("", "tv1")}, body);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto answer = Json::parse(first.body);
  const auto token = answer["AccessToken"].get<std::string>();
  EXPECT_TRUE(std::regex_match(token, kToken)) << token;
  EXPECT_EQ(answer["User"]["Name"], "Den Account");
  EXPECT_EQ(answer["SessionInfo"]["Id"], token);
  EXPECT_EQ(answer["SessionInfo"]["UserId"], answer["User"]["Id"]);
  EXPECT_EQ(answer["SessionInfo"]["UserName"], "Den Account");
  EXPECT_EQ(answer["SessionInfo"]["Client"], "Tizen");
  // The device name was sent as a JSON object and has to come back as that object, not as text or
  // an error.
  EXPECT_EQ(answer["SessionInfo"]["DeviceName"], Json::parse(R"({"a":1})"));
  EXPECT_EQ(answer["SessionInfo"]["PlayableMediaTypes"], Json::parse(R"(["Video"])"));
  EXPECT_EQ(answer["ServerId"], answer["SessionInfo"]["ServerId"]);
  // Keys in byte order.
  EXPECT_TRUE(first.body.starts_with(R"({"AccessToken":)")) << first.body;
  // No switch was sent and nothing was filed, so this token belongs to no profile and its requests
  // are answered for the API user.
  EXPECT_TRUE(switches(rig.account).empty());
  EXPECT_TRUE(rig.profiles().empty());

  // Client and device come from the body only; a body that is not JSON signs in too.
  const auto second = rig.request("POST", "/Users/AuthenticateByName", {}, "not json");
  ASSERT_EQ(second.status, 200);
  const auto again = Json::parse(second.body);
  EXPECT_TRUE(again["SessionInfo"]["Client"].is_null());
  // Signing in again makes a fresh token; the earlier one is not handed out twice.
  EXPECT_NE(again["AccessToken"], answer["AccessToken"]);
}

TEST(JellyfinSignIn, TheNameAndPinPickTheProfile) {
  struct Case {
    std::string body;
    int status;
    // The one switch request the account must receive, or nullopt when the sign-in has to be
    // refused before the account is asked.
    std::optional<std::string> switched;
  };
  const std::vector<Case> cases{
      // Trimmed, any letter case, no PIN: no "?pin=".
      {R"({"Username":"  aNNa\u00a0","Pw":""})", 200, "POST /api/v2/home/users/uuid-anna/switch"},
      // "Pw" that is no text gives way to "Password"; the PIN and uuid are percent-encoded.
      {R"({"Username":"Ben","Pw":5,"Password":"12 34"})", 200,
       "POST /api/v2/home/users/uuid%20ben%2F2/switch?pin=12%2034"},
      {R"({"Username":"Annabel"})", 401, std::nullopt},
      {R"({"Username":"Ann"})", 401, std::nullopt},
      {"not json", 401, std::nullopt},
      // The account service refuses the PIN.
      {R"({"Username":"Ben","Pw":"0000"})", 401,
       "POST /api/v2/home/users/uuid%20ben%2F2/switch?pin=0000"},
      // The profile's resources do not list this server.
      {R"({"Username":"Cleo"})", 401, "POST /api/v2/home/users/uuid-cleo/switch"},
  };
  for (const auto& c : cases) {
    // A new rig for each case keeps failed PINs and filed profiles from carrying over into the
    // next one.
    JellyfinRig rig;
    const auto res = rig.request("POST", "/Users/AuthenticateByName", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    // All refusals look the same to the client, a 401 with an empty body, whether the name, the
    // PIN or the server list was the reason. Cleo's switch is sent and still nothing may be filed.
    if (c.status == 401) {
      EXPECT_EQ(res.body, "") << c.body;
      EXPECT_TRUE(rig.profiles().empty()) << c.body;
    }
    const auto sent = switches(rig.account);
    if (c.switched) {
      EXPECT_EQ(sent, std::vector<std::string>{*c.switched}) << c.body;
    } else {
      EXPECT_TRUE(sent.empty()) << c.body;
    }
  }
}

TEST(JellyfinSignIn, TheTokenSelectsTheProfileUntilLogout) {
  JellyfinRig rig;
  const auto res = rig.request("POST", "/Users/AuthenticateByName", {JellyfinRig::auth("")},
                               R"({"Username":"Anna","Pw":""})");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = Json::parse(res.body);
  const auto token = answer["AccessToken"].get<std::string>();
  // The user id is derived from the profile's number, here 1 for Anna, so the same profile has the
  // same id whatever its token.
  const auto anna_id = dto::profile_user_id(1);
  EXPECT_EQ(answer["User"]["Id"], anna_id);
  EXPECT_EQ(answer["User"]["Name"], "Anna");

  // Filed under the token with the profile's server token, in an owner-only plex.json.
  const auto profiles = rig.profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles.at(token), (plex::Profile{1, "Anna", "anna-srv"}));
  struct stat st {};
  ASSERT_EQ(::stat((rig.dir / "plex.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: 0600 is read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto saved = plex::read_saved(server::testing::slurp(rig.dir / "plex.json"));
  ASSERT_TRUE(saved);
  // The copy on disk must equal the one in memory, since read_saved has just the file to go by.
  EXPECT_EQ(saved->profiles, profiles);

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string user_id;
  };
  // The id expected when no profile is found. Only "Id" is taken from the record, so the name "x"
  // is not compared with anything.
  const auto api_user =
      dto::user(dto::server_id("9f1e4c2a77b04d1e8a3b0c5d6e7f8091"), "x", prefs::ViewPrefs{})["Id"]
          .get<std::string>();
  const std::vector<Case> cases{
      {"/Users/Me", {JellyfinRig::auth(token)}, anna_id},
      // The path's user is never read.
      {"/Users/0000", {JellyfinRig::auth(token)}, anna_id},
      {"/Users/Me", {"X-Emby-Token: " + token}, anna_id},
      // Percent-encoded in the header, as clients send it.
      {"/Users/Me", {JellyfinRig::auth(percent_encoded(token))}, anna_id},
      // /Users/Me reads the headers only.
      {"/Users/Me?api_key=" + token, {}, api_user},
      {"/Users/Me", {}, api_user},
      {"/Users/Me", {JellyfinRig::auth("ffffffffffffffffffffffffffffffff")}, api_user},
  };
  // A missing or unknown token is no error here: the answer is still 200, but for the API user.
  for (const auto& c : cases) {
    const auto me = rig.request("GET", c.target, c.headers);
    ASSERT_EQ(me.status, 200) << c.target;
    EXPECT_EQ(Json::parse(me.body)["Id"], c.user_id) << c.target;
  }

  // Logout has to clear the entry in memory and in plex.json. The same header that named Anna
  // before then falls back to the API user.
  EXPECT_EQ(rig.request("POST", "/Sessions/Logout", {JellyfinRig::auth(token)}).status, 204);
  EXPECT_TRUE(rig.profiles().empty());
  EXPECT_TRUE(plex::read_saved(server::testing::slurp(rig.dir / "plex.json"))->profiles.empty());
  EXPECT_EQ(Json::parse(rig.request("GET", "/Users/Me", {JellyfinRig::auth(token)}).body)["Id"],
            api_user);
}

TEST(JellyfinSignIn, ADeviceSigningInAgainReplacesItsEntry) {
  JellyfinRig rig;
  // Signs in as Anna from the given device and returns the new token. The device id travels in the
  // authorization header, percent-encoded as in "tv%202".
  const auto sign_in_as = [&](const std::string& device) {
    const auto res = rig.request("POST", "/Users/AuthenticateByName",
                                 {JellyfinRig::auth("", device)}, R"({"Username":"Anna"})");
    EXPECT_EQ(res.status, 200);
    return Json::parse(res.body)["AccessToken"].get<std::string>();
  };
  const auto first = sign_in_as("tv1");
  const auto second = sign_in_as("tv1");
  const auto other = sign_in_as("tv%202");
  const auto profiles = rig.profiles();
  // Three sign-ins leave two entries: the second from "tv1" pushes out the first, while the other
  // device keeps its own even though the profile is the same.
  EXPECT_EQ(profiles.size(), 2u);
  EXPECT_FALSE(profiles.contains(first));
  EXPECT_TRUE(profiles.contains(second));
  EXPECT_TRUE(profiles.contains(other));
}

TEST(JellyfinSignIn, WrongPinsBackOffAfterFive) {
  JellyfinRig rig;
  const std::string wrong = R"({"Username":"Ben","Pw":"0000"})";
  const std::string right = R"({"Username":"Ben","Pw":"12 34"})";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rig.request("POST", "/Users/AuthenticateByName", {}, wrong).status, 401) << i;
  }
  // All five wrong PINs were passed on to the account, so the wait starts after the fifth failure
  // and not before it.
  EXPECT_EQ(switches(rig.account).size(), 5u);
  // Now even the right PIN waits, and Plex is not asked.
  const auto waiting = rig.request("POST", "/Users/AuthenticateByName", {}, right);
  EXPECT_EQ(waiting.status, 429);
  // The wait is given in seconds and counts down on the rig's clock, which the test moves by hand.
  EXPECT_EQ(waiting.header("retry-after"), "30");
  EXPECT_EQ(switches(rig.account).size(), 5u);
  // Other profiles are not held up.
  EXPECT_EQ(rig.request("POST", "/Users/AuthenticateByName", {}, R"({"Username":"Anna"})").status,
            200);

  // Exactly 30 seconds are enough. The next attempt is let through and gets a 401 for its PIN, not
  // another 429.
  rig.clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(rig.request("POST", "/Users/AuthenticateByName", {}, wrong).status, 401);
  // The sixth failure doubles the wait.
  EXPECT_EQ(rig.request("POST", "/Users/AuthenticateByName", {}, right).header("retry-after"),
            "60");
  rig.clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(rig.request("POST", "/Users/AuthenticateByName", {}, right).status, 200);
  // A success starts the count afresh.
  EXPECT_EQ(rig.request("POST", "/Users/AuthenticateByName", {}, wrong).status, 401);
  // Had the six earlier failures still counted, the wrong PIN just before would have started
  // another wait and this would be a 429.
  EXPECT_EQ(rig.request("POST", "/Users/AuthenticateByName", {}, right).status, 200);
}

TEST(JellyfinSignIn, PlexFailuresAreJsonErrors) {
  JellyfinRig rig;
  // No server chosen: not linked, before anything is sent for the profile.
  rig.hub->with_state([](plex::HubState& s) { s.server.reset(); });
  const auto res = rig.request("POST", "/Users/AuthenticateByName", {}, R"({"Username":"Anna"})");
  // Unlike a refused name or PIN, which is a 401 without a body, this answer carries a code and a
  // message that the client can show.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(
      res.body,
      R"({"error":{"code":"not_linked","message":"Link Plex in Vorelan Server on your PC."}})");
  EXPECT_TRUE(switches(rig.account).empty());
}

TEST(JellyfinSignIn, PublicUsersListTheProfilesOfAHome) {
  JellyfinRig rig;
  const auto res = rig.request("GET", "/Users/Public");
  ASSERT_EQ(res.status, 200);
  const auto list = Json::parse(res.body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["Name"], "Anna");
  EXPECT_EQ(list[1]["Id"], dto::profile_user_id(2));

  // A home of one is listed under the account's name, not the profile's "Kid", matching the name
  // that signing in gives.
  JellyfinRig single({{1, "uuid-kid", "Kid", std::nullopt, "", "kid-tok", "kid-srv"}});
  const auto one = Json::parse(single.request("GET", "/Users/Public").body);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["Name"], "Den Account");
}

TEST(JellyfinSignIn, TokensAreRandomAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto t = make_access_token();
    ASSERT_TRUE(std::regex_match(t, kToken)) << t;
    // The set drops repeats, so a final size of 1000 means that no two tokens were equal.
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(JellyfinSignIn, FiledProfilesAreCapped) {
  plex::PlexHub hub(std::nullopt, "Srv", "pc");
  // Two entries from an earlier run, of unknown age.
  hub.with_state([](plex::HubState& s) {
    s.profiles["old-1"] = {9, "Old", "s"};
    s.profiles["old-2"] = {9, "Old", "s"};
  });
  SignIns sign_ins;
  for (std::size_t i = 0; i < kMaxProfiles + 10; ++i) {
    // Each entry gets its own device, because a repeated one would replace its predecessor and the
    // cap would never be reached.
    sign_ins.file(hub, "t" + std::to_string(i), {1, "Anna", "srv"}, "dev" + std::to_string(i));
  }
  const auto profiles = hub.with_state([](plex::HubState& s) { return s.profiles; });
  // In all kMaxProfiles + 12 entries went in, so 12 had to go: the two of unknown age first, then
  // t0 to t9. That makes t10 the oldest one left.
  EXPECT_EQ(profiles.size(), kMaxProfiles);
  EXPECT_FALSE(profiles.contains("old-1"));
  EXPECT_FALSE(profiles.contains("t9"));
  EXPECT_TRUE(profiles.contains("t10"));
  EXPECT_TRUE(profiles.contains("t" + std::to_string(kMaxProfiles + 9)));
  EXPECT_TRUE(sign_ins.forget(hub, "t10"));
  // The result tells whether there was an entry to remove, so forgetting the same token twice
  // gives false the second time.
  EXPECT_FALSE(sign_ins.forget(hub, "t10"));
}

}  // namespace
}  // namespace keel::server::jellyfin
