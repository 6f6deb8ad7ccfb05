/*
 * Runs one table of header and query combinations through access_token and compares each result
 * with the token expected. Headers live in a plain map that token_of exposes as a lookup by name,
 * so no server or parsed request is needed. Row order doesn't matter, as each call gets only its
 * own row's data.
 */
#include "keel/server/jellyfin/access_token.hpp"

#include <gtest/gtest.h>

#include <map>

namespace keel::server::jellyfin {
namespace {

using Headers = std::map<std::string, std::string>;

// The map matches names by exact case, so a row's header names must be lower case, as access_token
// asks for them.
std::optional<std::string> token_of(const Headers& h, std::optional<std::string_view> query) {
  return access_token(
      [&](std::string_view name) -> std::optional<std::string_view> {
        auto it = h.find(std::string(name));
        if (it == h.end()) return std::nullopt;
        // A header that is present but empty gives an empty view, not nullopt. The difference
        // counts: an empty x-emby-token ends the search, while an absent one lets
        // x-mediabrowser-token be read.
        return std::string_view(it->second);
      },
      query);
}

TEST(AccessToken, SourcesInTheirOrder) {
  struct Case {
    Headers headers;
    std::optional<std::string_view> query;
    // nullopt stands both for no token found and for an empty one that ended the search.
    std::optional<std::string> want;
  };
  const std::string mb = R"(MediaBrowser Client="TV", Device="x", Token="abc")";
  const Case cases[] = {
      {{{"authorization", mb}}, std::nullopt, "abc"},
      {{{"x-emby-authorization", mb}}, std::nullopt, "abc"},
      // x-emby-authorization is read only without an authorization header.
      {{{"authorization", "Bearer x"}, {"x-emby-authorization", mb}}, std::nullopt, std::nullopt},
      {{{"authorization", "Bearer x"}, {"x-emby-token", "e1"}}, std::nullopt, "e1"},
      // Exact case of "Token=" and the quote right after it.
      {{{"authorization", R"(MediaBrowser token="abc")"}}, std::nullopt, std::nullopt},
      {{{"authorization", R"(MediaBrowser Token=abc)"}, {"x-emby-token", "e1"}}, {}, "e1"},
      // An unclosed quote goes on; an empty token stops.
      {{{"authorization", R"(Token="abc)"}, {"x-emby-token", "e1"}}, std::nullopt, "e1"},
      {{{"authorization", R"(Token="")"}, {"x-emby-token", "e1"}}, "api_key=q", std::nullopt},
      // Not visible ASCII counts as no value.
      {{{"authorization", "Token=\"é\""}, {"x-emby-token", "e1"}}, std::nullopt, "e1"},
      {{{"x-emby-token", ""}, {"x-mediabrowser-token", "m1"}}, std::nullopt, std::nullopt},
      {{{"x-emby-token", "\x01"}, {"x-mediabrowser-token", " m1 "}}, std::nullopt, " m1 "},
      {{}, "a=1&API_KEY=k%20y&api_key=2", "k%20y"},
      {{}, "api_key&x=1", std::nullopt},
      {{}, "api_key=", std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{{"x-mediabrowser-token", "\n"}}, "api_key=q", "q"},
  };
  // Rows have no names, so a failure prints the index, counted from 0: "case 11" is the API_KEY
  // row, where the first match wins whatever its case and %20 stays undecoded.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(token_of(cases[i].headers, cases[i].query), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace keel::server::jellyfin
