/*
 * Runs `load_stream_info` over real loopback HTTP against a `Companion`, checking the part address
 * it builds, the error text for each kind of failure and the request paths that arrived. The
 * companion collects paths across the whole test, so the order of the calls is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include "sheenvale/title/stream_info.hpp"
#include "support/companion.hpp"

namespace sheenvale {
namespace {

using sheenvale::testing::Companion;

TEST(LoadStreamInfo, AsksTheCompanionForTheItem) {
  Companion companion;
  companion.serve("/v1/items/i_a", R"({"video":{"width":320,"height":240,"fps":25},
    "parts":[{"media_path":"/v1/media/p","duration_sec":4,"playable":{"mode":"direct"}}]})");
  companion.serve("/v1/items/plex%3A7", "{}", 500);
  // A trailing slash on the base must not double the slash in the part's address.
  for (auto base : {companion.base(), companion.base() + "/"}) {
    auto info = load_stream_info(base, "i_a", 1, false);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->parts[0].url, companion.base() + "/v1/media/p");
  }
  struct Case {
    std::string item;
    std::string error;
  };
  for (const Case& c : {Case{"i_gone", "Vorelan Server no longer has this title."},
                        Case{"plex:7", "Vorelan Server answered 500 for this title."},
                        Case{"../v1/x", "Vorelan Server no longer has this title."}}) {
    auto info = load_stream_info(companion.base(), c.item, 1, false);
    ASSERT_FALSE(info) << c.item;
    EXPECT_EQ(info.error().text(), c.error);
  }
  // Five loads leave four paths: "../v1/x" is refused before a request goes out, though its error
  // reads the same as a 404.
  EXPECT_EQ(companion.paths(),
            (std::vector<std::string>{"/v1/items/i_a", "/v1/items/i_a", "/v1/items/i_gone",
                                      "/v1/items/plex%3A7"}));
  // Relies on nothing listening on loopback port 9, so the connection itself fails.
  auto down = load_stream_info("http://127.0.0.1:9", "i_a", 1, false);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "The Mac could not reach Vorelan Server.");
}

}  // namespace
}  // namespace sheenvale
