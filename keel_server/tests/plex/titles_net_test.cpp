/*
 * Runs a PlexHub against three scripted local peers, a Plex media server, a Jellyfin server and
 * the account service, and checks which requests each one receives. A call goes through run_co,
 * the hub picks the peer from the form of the key or path, and the peer's handler answers by exact
 * target or prefix. The tests then compare the returned value or PlexError with the recorded
 * requests. Time comes from a manual clock, so cache expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include "fake_plex.hpp"
#include "keel/server/plex/profile_token.hpp"

namespace keel::server::plex {
namespace {

using namespace testing;
using core::testing::ManualClock;

// Mixed case on purpose: request paths must keep this spelling, since the fake upstream compares
// exactly, while the rating key handed back is in lower case.
constexpr std::string_view kItem = "0123456789abcdef0123456789ABCDEF";

// For valid keys only: value() throws when parse refuses the text.
RemoteKey key_of(std::string_view text) { return RemoteKey::parse(text).value(); }

// Plays the media server. An unlisted target gets 404, which is what sends a metadata lookup on to
// the playlists.
std::optional<std::string> library(const PeerRequest& r) {
  const std::string& t = r.target;
  if (t == "/library/metadata/12?includeMarkers=1") {
    return ok_json(R"({"MediaContainer":{"Metadata":[{"ratingKey":"12","title":"A","thumb":"/t/12",
      "Media":[{"Part":[{"id":5,"key":"/library/parts/5/1/file.mkv"}]}]},{"ratingKey":"13"}]}})");
  }
  if (t == "/playlists/30") {
    return ok_json(R"({"MediaContainer":{"Metadata":[{"ratingKey":"30","type":"playlist"}]}})");
  }
  if (t == "/library/metadata/50?includeMarkers=1") return answer(500, "Oops", "");
  // A success with an empty list, as opposed to a 404: the title is absent, but no playlist lookup
  // may follow.
  if (t == "/library/metadata/60?includeMarkers=1") {
    return ok_json(R"({"MediaContainer":{"Metadata":[]}})");
  }
  // The three command routes answer 204, 200 and 201, so the tests show that success is not tied
  // to one status.
  if (t.starts_with("/:/rate?")) return answer(204, "No Content", "");
  if (t.starts_with("/:/scrobble?")) return answer(200, "OK", "");
  if (t.starts_with("/:/unscrobble?")) return answer(201, "Created", "");
  if (t == "/:/denied") return answer(401, "Unauthorized", "");
  if (t == "/library/parts/5/1/file.mkv") return answer(206, "Partial Content", "xy");
  return answer(404, "Not Found", "");
}

// Plays the Jellyfin server. Rating and played-state paths are longer than the item path, so they
// pass the first check and get 204 for being something other than GET.
std::optional<std::string> upstream(const PeerRequest& r) {
  if (r.target == "/Users/u1/Items/" + std::string(kItem)) {
    return ok_json(R"({"Id":")" + std::string(kItem) + R"(","Name":"Up","Type":"Movie"})");
  }
  if (r.method != "GET") return answer(204, "No Content", "");
  if (r.target == "/Videos/x/stream") return answer(200, "OK", "v");
  return answer(404, "Not Found", "");
}

// Answers only for the token "acct"; changing the hub's token is enough to make the account
// service refuse with 401.
std::optional<std::string> home(const PeerRequest& r) {
  if (r.target != "/api/v2/home/users" || r.header("x-plex-token") != "acct") {
    return answer(401, "Unauthorized", "");
  }
  return ok_json(R"({"users":[{"id":1,"uuid":"u-1","title":"Kid","admin":false}]})");
}

class Titles : public ::testing::Test {
 protected:
  Titles()
      : hub_(std::make_shared<PlexHub>(
            std::nullopt, "Srv", "pc",
            test_seams(clock_, account_.base(), account_.base(), closed_address()))) {
    // Two different tokens are installed, one for the account service and one for the media
    // server, so a mix-up shows in the recorded headers.
    hub_->with_state([&](HubState& s) {
      s.token = "acct";
      s.server = SavedServer{"m1", "Den", pms_.base(), "pms-secret", {}};
    });
  }

  std::vector<std::string> targets(const FakePeer& p) const {
    std::vector<std::string> out;
    // The token-less "/identity" proof before the first request is left out.
    for (const auto& r : p.requests()) {
      if (r.target != "/identity") out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  // Order matters: members are built from top to bottom, and hub_ takes the clock and the account
  // peer's address in its initializer, so it must stay last. It is also destroyed first, while the
  // peers still exist.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FakePeer pms_{media_server("m1", "1.0", {}, library)};
  FakePeer jellyfin_{upstream};
  FakePeer account_{home};
  std::shared_ptr<PlexHub> hub_;
};

TEST_F(Titles, MetadataFallsBackToPlaylistsAndRemembersOnlyWhatItFound) {
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a title was found. A missing title is thus an empty value, and a server failure an error.
  auto title = run_co(hub_->metadata(key_of("12")));
  ASSERT_TRUE(title && *title);
  EXPECT_EQ((*title)->title, "A");
  // The part path and the thumb were remembered from the metadata answer; no further request is
  // needed to read them.
  EXPECT_EQ(hub_->part_key(5), "/library/parts/5/1/file.mkv");
  EXPECT_EQ(hub_->facts().art("12")->thumb, "/t/12");
  EXPECT_FALSE(hub_->facts().art("13"));

  // Key 30 gets 404 from the library route and is then found under /playlists.
  auto playlist = run_co(hub_->metadata(key_of("30")));
  ASSERT_TRUE(playlist && *playlist);
  EXPECT_TRUE(hub_->facts().is_playlist("30"));

  const auto before = targets(pms_).size();
  EXPECT_EQ(run_co(hub_->metadata(key_of("40"))).value(), std::nullopt);
  EXPECT_EQ(run_co(hub_->metadata(key_of("50"))).error(), PlexError::status_of(500));
  EXPECT_EQ(run_co(hub_->metadata(key_of("60"))).value(), std::nullopt);
  EXPECT_FALSE(hub_->facts().art("60"));
  const auto all = targets(pms_);
  // Only the requests made since the count was taken are compared. Key 40 costs two, because its
  // 404 triggers the playlist lookup; the 500 for key 50 and the empty list for key 60 end after
  // one.
  EXPECT_EQ(
      std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
      (std::vector<std::string>{"GET /library/metadata/40?includeMarkers=1", "GET /playlists/40",
                                "GET /library/metadata/50?includeMarkers=1",
                                "GET /library/metadata/60?includeMarkers=1"}));

  // Keys that are neither a rating key nor an upstream key are no key the hub can be given, so
  // they never reach a path; "jf_" with a wrong length is no upstream key either.
  for (std::string bad :
       {"../12", "12?x=1", "12/children", "", "jf_0123456789abcdef0123456789abcde",
        "jf_0123456789abcdef0123456789abcdeg"}) {
    // The last two differ in their fault: one has 31 hex digits, the other has 32 characters but
    // ends in "g".
    EXPECT_FALSE(RemoteKey::parse(bad)) << bad;
  }
}

TEST_F(Titles, CommandsReachTheServerWithTheirKeysAndTheRightToken) {
  // Ratings are clamped to 0 through 10, so 12 is sent as 10 and -3 as 0. No rating is sent as -1,
  // which a clamped number can never become.
  ASSERT_TRUE(run_co(hub_->rate(key_of("12"), 12.0)));
  ASSERT_TRUE(run_co(hub_->rate(key_of("12"), -3.0)));
  ASSERT_TRUE(run_co(hub_->rate(key_of("12"), std::nullopt)));
  ASSERT_TRUE(run_co(hub_->rate(key_of("12"), 7.5)));
  ASSERT_TRUE(run_co(hub_->set_watched(key_of("12"), true)));
  ASSERT_TRUE(run_co(hub_->set_watched(key_of("12"), false)));
  EXPECT_EQ(run_co(hub_->command("PUT", "/:/denied")).error(), PlexError::status_of(401));
  EXPECT_EQ(
      targets(pms_),
      (std::vector<std::string>{
          "PUT /:/rate?key=12&identifier=com.plexapp.plugins.library&rating=10",
          "PUT /:/rate?key=12&identifier=com.plexapp.plugins.library&rating=0",
          "PUT /:/rate?key=12&identifier=com.plexapp.plugins.library&rating=-1",
          "PUT /:/rate?key=12&identifier=com.plexapp.plugins.library&rating=7.5",
          "GET /:/scrobble?key=12&identifier=com.plexapp.plugins.library",
          "GET /:/unscrobble?key=12&identifier=com.plexapp.plugins.library", "PUT /:/denied"}));
  // Uses the unfiltered list, because the identity proof must go out without a token while the
  // other requests carry the server's.
  for (const auto& r : pms_.requests()) {
    EXPECT_EQ(r.header("x-plex-token"),
              r.target == "/identity" ? std::nullopt : std::optional<std::string>("pms-secret"));
  }

  // A signed-in Home profile's commands carry its token.
  ASSERT_TRUE(run_co(with_profile_token("kid-secret", hub_->set_watched(key_of("12"), true))));
  EXPECT_EQ(pms_.requests().back().header("x-plex-token"), "kid-secret");
}

TEST_F(Titles, UpstreamKeysAndPathsGoToTheJellyfinSource) {
  const RemoteKey key = key_of("jf_" + std::string(kItem));
  // Without a Jellyfin link: no title, and commands are not linked.
  EXPECT_EQ(run_co(hub_->metadata(key)).value(), std::nullopt);
  EXPECT_EQ(run_co(hub_->rate(key, 7.0)).error(), PlexError::not_linked());
  EXPECT_EQ(run_co(hub_->set_watched(key, true)).error(), PlexError::not_linked());

  // From here on the same key is served by the Jellyfin peer; "u1" is the user that appears in the
  // paths below.
  hub_->jellyfin()->store_link({jellyfin_.base(), "jtok", "u1", "n", "s", "m", std::nullopt});
  auto title = run_co(hub_->metadata(key));
  ASSERT_TRUE(title && *title);
  EXPECT_EQ((*title)->rating_key, "jf_0123456789abcdef0123456789abcdef");
  // A well-formed key that the upstream answers with 404 yields no title rather than an error, and
  // there is no playlist lookup for it.
  EXPECT_EQ(run_co(hub_->metadata(key_of("jf_" + std::string(32, 'a')))).value(), std::nullopt);

  // Jellyfin takes a like or a dislike instead of a number: 7 becomes a like and 3 a dislike,
  // while 5, 0 and no rating delete the stored one. Note that 0 is not a dislike.
  const std::pair<std::optional<double>, std::string> ratings[] = {{7.0, "POST ?likes=true"},
                                                                   {3.0, "POST ?likes=false"},
                                                                   {5.0, "DELETE "},
                                                                   {0.0, "DELETE "},
                                                                   {std::nullopt, "DELETE "}};
  for (const auto& [rating, want] : ratings) ASSERT_TRUE(run_co(hub_->rate(key, rating)));
  ASSERT_TRUE(run_co(hub_->set_watched(key, true)));
  ASSERT_TRUE(run_co(hub_->set_watched(key, false)));

  // The "jf:" prefix selects the source and is removed from the path; the range is forwarded
  // unchanged.
  auto media = run_co(hub_->fetch("GET", "jf:/Videos/x/stream", "bytes=0-"));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 200u);
  EXPECT_EQ(jellyfin_.requests().back().header("range"), "bytes=0-");

  const std::string rating_path = "/Users/u1/Items/" + std::string(kItem) + "/Rating";
  const std::string played = "/Users/u1/PlayedItems/" + std::string(kItem);
  auto seen = targets(jellyfin_);
  // Two metadata lookups, five ratings, two watched changes and one fetch make ten. This has to be
  // an ASSERT, as the next check skips the first two entries.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{
                "POST " + rating_path + "?likes=true", "POST " + rating_path + "?likes=false",
                "DELETE " + rating_path, "DELETE " + rating_path, "DELETE " + rating_path,
                "POST " + played, "DELETE " + played, "GET /Videos/x/stream"}));

  // Other paths, "jf" alone among them, are Plex paths.
  auto plex_part = run_co(hub_->fetch("GET", "/library/parts/5/1/file.mkv", "bytes=1-"));
  ASSERT_TRUE(plex_part);
  EXPECT_EQ(plex_part->status, 206u);
  EXPECT_EQ(pms_.requests().back().header("range"), "bytes=1-");
  // The result is ignored; what counts is that the Jellyfin peer still has ten requests, so "jf"
  // without the colon did not go there.
  run_co(hub_->fetch("GET", "jf"));
  EXPECT_EQ(jellyfin_.requests().size(), 10u);
}

TEST_F(Titles, HomeUsersAreKeptSixtySecondsAndForgottenOnUnlink) {
  auto users = run_co(hub_->home_users());
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].title, "Kid");
  // At 59 s the kept list still answers and the account peer sees no second request; one more
  // second makes the age exactly 60 s, which already counts as expired.
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(run_co(hub_->home_users()).value(), *users);
  EXPECT_EQ(account_.requests().size(), 1u);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(run_co(hub_->home_users()).value(), *users);
  EXPECT_EQ(account_.requests().size(), 2u);

  // Failures are not kept.
  hub_->with_state([](HubState& s) { s.token = "revoked"; });
  // The list fetched above must expire first, or it would answer and the revoked token would never
  // be tried.
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(run_co(hub_->home_users()).error(), PlexError::status_of(401));
  EXPECT_EQ(run_co(hub_->home_users()).error(), PlexError::status_of(401));
  // Two earlier fetches plus two failures: the second failing call asked the service again instead
  // of repeating a stored error.
  EXPECT_EQ(account_.requests().size(), 4u);

  hub_->with_state([](HubState& s) { s.token = "acct"; });
  // Fills the cache again, so that the check after unlink proves it was emptied and not merely
  // empty already.
  ASSERT_TRUE(run_co(hub_->home_users()));
  hub_->unlink();
  EXPECT_FALSE(hub_->cached_home_users());
  // With the account gone the call ends in not_linked, not in the 401 that a refused token gives.
  EXPECT_EQ(run_co(hub_->home_users()).error(), PlexError::not_linked());
}

}  // namespace
}  // namespace keel::server::plex
