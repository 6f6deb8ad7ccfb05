/*
 * Checks which token the hub puts on its Plex requests while a coroutine runs inside
 * profile_token_scope. The access token, taken from a header or the query, selects a saved
 * profile; without a match the server's own token is used.
 */
#include "keel/server/jellyfin/profile_scope.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace keel::server::plex {
namespace {

namespace asio = boost::asio;

// Builds a request and reads the token from its headers, which shows the choice in force at that
// moment.
std::string token_of(const PlexHub& hub) {
  auto r = hub.pms_request("GET", "/identity");
  for (const auto& h : r.value().headers) {
    if (h.name == "X-Plex-Token") return h.value;
  }
  return {};
}

TEST(ProfileTokenScope, RequestStepPicksTheProfileSavedUnderTheAccessToken) {
  PlexHub hub(std::nullopt, "Srv1", "Den PC");
  hub.with_state([](HubState& s) {
    s.token = "account-secret";
    s.server = SavedServer{"m1", "Den", "http://127.0.0.1:1", "server-secret", {}};
    s.profiles["tv-token"] = Profile{5, "Kid", "kid-secret"};
  });
  auto seen_with = [&](std::optional<std::string> header_token, std::string_view query) {
    jellyfin::HeaderLookup header = [&](std::string_view name) -> std::optional<std::string_view> {
      if (name == "x-emby-token" && header_token) return std::string_view(*header_token);
      return std::nullopt;
    };
    auto rest = [&]() -> asio::awaitable<std::string> { co_return token_of(hub); };
    asio::io_context io;
    // The scope refers to locals of this lambda, so io.run() must finish the coroutine before they
    // go away.
    auto done = asio::co_spawn(io, jellyfin::profile_token_scope(hub, header, query, rest()),
                               asio::use_future);
    io.run();
    return done.get();
  };
  EXPECT_EQ(seen_with("tv-token", ""), "kid-secret");
  EXPECT_EQ(seen_with(std::nullopt, "api_key=tv-token"), "kid-secret");
  EXPECT_EQ(seen_with("other", ""), "server-secret");
  EXPECT_EQ(seen_with(std::nullopt, ""), "server-secret");
}

}  // namespace
}  // namespace keel::server::plex
