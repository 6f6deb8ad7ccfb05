/*
 * Covers how the addresses to try for a server are chosen, plus the text form of a rating.
 * server_candidates turns the account's device list into servers with ordered addresses, and
 * elsewhere takes such a candidate, or only the saved server, and leaves the addresses other than
 * the saved one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "keel/server/plex/hub.hpp"

namespace keel::server::plex {
namespace {

// The loopback address that server_candidates puts first when the caller gives no third argument.
constexpr std::string_view kLoop = "http://127.0.0.1:32400";

Resource server(std::string id, std::vector<Connection> connections = {}) {
  Resource r;
  // The name has to be built before the id is moved from on the next line.
  r.name = "Srv " + id;
  r.client_identifier = std::move(id);
  r.provides = "server";
  r.connections = std::move(connections);
  return r;
}

// `provides` is split at commas and each piece must equal `server` exactly, in case and spacing.
// `client, server` fails because its second piece starts with a space, while the empty piece after
// `server,` does no harm.
TEST(ServerCandidates, OnlyResourcesProvidingExactlyServer) {
  const struct {
    std::string_view provides;
    bool is_server;
  } cases[] = {
      {"server", true},   {"client,server,player", true}, {"server,", true}, {"Server", false},
      {"servers", false}, {"client, server", false},      {"", false},       {"player", false},
  };
  for (const auto& c : cases) {
    Resource r = server("m");
    r.provides = std::string(c.provides);
    EXPECT_EQ(server_candidates({r}, "acct").size(), c.is_server ? 1u : 0u) << c.provides;
  }
}

// Relay connections are left out, and within a group the listed order is kept, so c.local comes
// before e.local. Six usable connections plus the default in front make seven addresses.
TEST(ServerCandidates, LoopbackFirstThenLocalPlainLocalHttpsRemoteHttpsRemotePlain) {
  Resource r = server("m", {{"https://a.remote:32400", false, false},
                            {"https://b.local:32400", true, false},
                            {"http://c.local:32400", true, false},
                            {"http://d.remote:32400", false, false},
                            {"http://relay:1", false, true},
                            {"HTTPS://e.local:1", true, false},
                            {std::string(kLoop), true, false}});
  r.product_version = "1.40";
  r.owned = true;
  auto got = server_candidates({r}, "acct");
  ASSERT_EQ(got.size(), 1u);
  // An upper-case scheme counts as plain; the loopback default may come twice.
  EXPECT_EQ(got[0].uris,
            (std::vector<std::string>{
                std::string(kLoop), "http://c.local:32400", "HTTPS://e.local:1", std::string(kLoop),
                "https://b.local:32400", "https://a.remote:32400", "http://d.remote:32400"}));
  EXPECT_EQ(got[0].machine_id, "m");
  EXPECT_EQ(got[0].name, "Srv m");
  EXPECT_EQ(got[0].version, "1.40");
  EXPECT_TRUE(got[0].owned);
  // Without its own token the server is asked with the account's.
  EXPECT_EQ(got[0].access_token, "acct");

  // A server reachable only through a relay is still listed, with the given loopback address as
  // its single entry. Its own token takes precedence over the account's.
  Resource relayed = server("r", {{"http://relay:1", false, true}});
  relayed.access_token = "own";
  auto only = server_candidates({relayed}, "acct", "http://127.0.0.1:9");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].uris, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_EQ(only[0].access_token, "own");
}

// Addresses are compared without their trailing slashes, so both the `/` and the `//` spelling of
// the saved one are dropped. Token and version come from the fresh listing when there is one.
TEST(Elsewhere, DropsTheSavedAddressAndFallsBackToTheLoopbackDefault) {
  const SavedServer saved{"m", "Den", "http://10.0.0.5:32400", "tok", "1.2"};
  ServerCandidate listed{"m",
                         "Den",
                         "fresh",
                         {std::string(kLoop), "http://10.0.0.5:32400/", "http://10.0.0.9:32400",
                          "http://10.0.0.5:32400//"},
                         "1.3",
                         true};
  auto left = elsewhere(saved, listed);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->uris, (std::vector<std::string>{std::string(kLoop), "http://10.0.0.9:32400"}));
  EXPECT_EQ(left->access_token, "fresh");

  // Without a listing the candidate is built from the saved server, with its old token and just
  // the loopback address.
  auto from_saved = elsewhere(saved, std::nullopt);
  ASSERT_TRUE(from_saved);
  EXPECT_EQ(*from_saved, (ServerCandidate{"m", "Den", "tok", {std::string(kLoop)}, "1.2", true}));

  // The saved address is already the loopback one, so nothing is left to try and the result is
  // empty.
  const SavedServer at_loopback{"m", "Den", std::string(kLoop), "tok", {}};
  EXPECT_FALSE(elsewhere(at_loopback, std::nullopt));
}

// Ratings are held between 0 and 10, so 12 becomes `10` and -3 becomes `0`. The text `-1` is
// reserved for no rating, which includes NaN: it compares false with both bounds, so clamping
// alone would let it through.
TEST(RatingText, ClampedShortestDecimal) {
  const struct {
    std::optional<double> rating;
    std::string_view text;
  } cases[] = {
      {std::nullopt, "-1"},
      {12.0, "10"},
      {-3.0, "0"},
      {7.5, "7.5"},
      {7.0, "7"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "10"},
      {std::nan(""), "-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rating_text(c.rating), c.text) << c.text;
  }
}

}  // namespace
}  // namespace keel::server::plex
