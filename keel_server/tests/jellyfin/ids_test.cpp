/*
 * Checks the 32-digit hex ids in both directions: item_id and its sibling functions build them
 * from catalogue keys, and parse_id turns them back into an ItemKey. The first eight digits are a
 * tag that tells the kind of object, and the digits after it carry a number, a hash or packed
 * fields. An id that begins with none of the tags is taken as an upstream GUID, whose key is the
 * GUID behind "jf_". Apps store and send back these ids, so the expected strings are written out
 * in full instead of being computed by the code under test.
 */
#include "keel/server/jellyfin/dto/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keel::server::jellyfin::dto {
namespace {

using K = ItemKey;

// Pads the part after the eight-digit tag: key 12345 is hex 3039, so it takes 20 zeros to reach 32
// digits.
std::string zeros(std::size_t n) { return std::string(n, '0'); }
constexpr std::string_view kShow = "0123456789abcdef";
// Begins with none of the tags, which is what lets it pass as an upstream GUID.
constexpr std::string_view kGuid = "0b1c2d3e4f5a69788796a5b4c3d2e1f0";

// Each title key a catalogue hands out, its id, and the key the id parses back to.
struct RoundTrip {
  std::string key;
  std::string id;
  ItemKey parsed;
};

TEST(JellyfinIds, EveryTitleKindRoundTrips) {
  // Folder keys are 16 letters of 5 bits each, 80 bits or 20 hex digits in all. "a" counts as 0,
  // "b" as 1 and "7" as 31, so this key ends in 1 and the next one gives twenty f digits.
  const std::string folder = "i_aaaaaaaaaaaaaaab";
  const std::string full = "i_7777777777777777";
  // Includes the limits of each field: the largest 64-bit Plex number and the largest 32-bit
  // season number. A season puts its number between tag and show digits, so season 12 reads
  // 0000000c.
  const RoundTrip cases[] = {
      {"12345", "706c6578" + zeros(20) + "3039", K{K::Item{"12345"}}},
      {"0", "706c6578" + zeros(24), K{K::Item{"0"}}},
      {"18446744073709551615", "706c6578" + zeros(8) + "ffffffffffffffff",
       K{K::Item{"18446744073709551615"}}},
      {"jf_" + std::string(kGuid), std::string(kGuid), K{K::Item{"jf_" + std::string(kGuid)}}},
      {folder, "66696c65" + zeros(23) + "1", K{K::FolderTitle{folder}}},
      {full, "66696c65" + zeros(4) + std::string(20, 'f'), K{K::FolderTitle{full}}},
      {"i_", std::string(kFolderLibraryId), K{K::FolderLibrary{}}},
      {"fs_" + std::string(kShow), "66736877" + zeros(8) + std::string(kShow),
       K{K::FolderShow{"fs_" + std::string(kShow)}}},
      {"fn_" + std::string(kShow) + "_12",
       "66736561" + std::string("0000000c") + std::string(kShow),
       K{K::FolderSeason{"fn_" + std::string(kShow) + "_12"}}},
      {"fn_" + std::string(kShow) + "_4294967295", "66736561ffffffff" + std::string(kShow),
       K{K::FolderSeason{"fn_" + std::string(kShow) + "_4294967295"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(item_id(c.key), c.id);
    const auto back = parse_id(c.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.parsed) << back->debug();
  }
}

TEST(JellyfinIds, OtherObjectsRoundTrip) {
  // A person number keeps the role in its two low bits and the person above them: 9 = 4 x 2 + 1 is
  // person 2 as Director, and 4 x 31 + 2 is person 31 as Writer. The second user id and the last
  // id differ from the constants yet parse to the same object, so their extra digits don't count.
  const std::pair<std::string, ItemKey> cases[] = {
      {library_id("7"), K{K::PlexLibrary{"7"}}},
      {genre_id(255), K{K::Genre{255}}},
      {person_id(9), K{K::Person{plex::PersonKind::Director, 2}}},
      {person_id(4 * 31 + 2), K{K::Person{plex::PersonKind::Writer, 31}}},
      {person_id(0), K{K::Person{plex::PersonKind::Cast, 0}}},
      {studio_id("Studio Ghibli"), K{K::Studio{plex::studio_key("studio ghibli")}}},
      {theme_id("88"), K{K::Theme{"88"}}},
      {std::string(kApiUserId), K{K::ApiUser{}}},
      {"75736572" + zeros(20) + "1234", K{K::ApiUser{}}},
      {std::string(kShowsLibraryId), K{K::ShowsLibrary{}}},
      {"66736877ffffffff" + zeros(16), K{K::ShowsLibrary{}}},
  };
  for (const auto& [id, parsed] : cases) {
    SCOPED_TRACE(id);
    const auto back = parse_id(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, parsed) << back->debug();
  }
}

TEST(JellyfinIds, DashesAndCapitalsAreIgnored) {
  const std::string plain = "706c6578" + zeros(20) + "3039";
  // Dashes may stand anywhere, even at the ends, because they are removed before the length is
  // checked.
  for (const std::string& id :
       {std::string("706C6578-0000-0000-0000-000000003039"), "-706c-6578-" + zeros(20) + "30-39-",
        std::string("706C6578000000000000000000003039")}) {
    SCOPED_TRACE(id);
    const auto k = parse_id(id);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, (K{K::Item{"12345"}}));
  }
  EXPECT_EQ(parse_id(std::string(kGuid.substr(0, 8)) + "-" + std::string(kGuid.substr(8))),
            (K{K::Item{"jf_" + std::string(kGuid)}}));
  // The key carries the GUID in lower case, so both spellings lead to one and the same item.
  EXPECT_EQ(parse_id("0B1C2D3E4F5A69788796A5B4C3D2E1F0"), (K{K::Item{"jf_" + std::string(kGuid)}}));
}

TEST(JellyfinIds, MalformedIdsAreRefused) {
  // The entries with "g", a space or an underscore are exactly 32 characters long, so it is the
  // character that gets them refused and not the length. "---" has nothing left once its dashes
  // are gone.
  const std::string refused[] = {
      "",
      zeros(31),
      zeros(33),
      "706c6578" + zeros(23) + "g",
      "706c6578 " + zeros(23),
      "706c6578_" + zeros(23),
      "{706c6578" + zeros(24) + "}",
      "706c6578" + zeros(7) + "1" + zeros(16),  // beyond 64 bits
      "6c696272" + std::string("00000001") + zeros(16),
      "70657273" + zeros(23) + "7",  // role bits 3
      "70657273" + zeros(23) + "3",
      "7365676d" + zeros(23) + "1",  // segments are never looked up
      "766f726c" + zeros(24),        // nor is the server
      "---",
  };
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    const auto k = parse_id(id);
    EXPECT_FALSE(k) << k->debug();
  }
}

TEST(JellyfinIds, UpstreamGuidsBehindIds) {
  // The GUID comes back bare, lower-case and without dashes, with no "jf_" in front.
  EXPECT_EQ(upstream_id(kGuid), std::string(kGuid));
  EXPECT_EQ(upstream_id("0B1C2D3E-4F5A-6978-8796-A5B4C3D2E1F0"), std::string(kGuid));
  EXPECT_FALSE(upstream_id(item_id("12345")));
  EXPECT_FALSE(upstream_id(std::string(kFolderLibraryId)));
  EXPECT_FALSE(upstream_id("nonsense"));
  // A GUID that begins with one of the tags is that tag's object.
  EXPECT_FALSE(upstream_id("706c6578" + zeros(24)));
}

TEST(JellyfinIds, KeysThatAreNoTitleKeys) {
  // item_id has no way to report failure, so a key it can't encode gets the Plex tag with number
  // 0, the same id as key "0". One leading plus is accepted, which is why "+5" gives 5.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "706c6578" + zeros(24)},
      {"", "706c6578" + zeros(24)},
      {"+5", "706c6578" + zeros(23) + "5"},
      {"-5", "706c6578" + zeros(24)},
      {"18446744073709551616", "706c6578" + zeros(24)},
      {"jf_0123", "706c6578" + zeros(24)},
      // Show and season keys of another form are not guessed into ids of another show.
      {"fs_0123", "706c6578" + zeros(24)},
      {"fs_0123456789ABCDEF", "706c6578" + zeros(24)},
      {"fn_" + std::string(kShow), "706c6578" + zeros(24)},
      {"fn_" + std::string(kShow) + "_x", "706c6578" + zeros(24)},
      {"fn_" + std::string(kShow) + "_4294967296", "706c6578" + zeros(24)},
      {"fn_" + std::string(kShow) + "_+3",
       "66736561" + std::string("00000003") + std::string(kShow)},
      // Every leading "i_" is dropped; letters outside the alphabet count as 0.
      {"i_i_aaaaaaaaaaaaaaab", "66696c65" + zeros(23) + "1"},
      {"i_1b", "66696c65" + zeros(23) + "1"},
  };
  for (const auto& [key, id] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(item_id(key), id);
  }
  // Unlike item_id, this function returns an empty result for a key it can't encode.
  EXPECT_FALSE(shows::jellyfin_id("fs_0123"));
  EXPECT_FALSE(shows::jellyfin_id("12"));
}

TEST(JellyfinIds, ServerIds) {
  // Only the first 16 hex digits are used, lower-cased and padded with zeros on the left. Other
  // characters are skipped, so a name without any hex digit gives number 0.
  EXPECT_EQ(server_id("9F1E4C2A-77B0-4D1E-8A3B-0C5D6E7F8091"),
            "766f726c" + zeros(8) + "9f1e4c2a77b04d1e");
  EXPECT_EQ(server_id("abc"), "766f726c" + zeros(21) + "abc");
  EXPECT_EQ(server_id("my pc"), "766f726c" + zeros(23) + "c");
  EXPECT_EQ(server_id("xyz"), "766f726c" + zeros(24));
}

TEST(JellyfinIds, StudioIdsIgnoreSpacesAndCase) {
  EXPECT_EQ(studio_id("  Studio GHIBLI\t"), studio_id("studio ghibli"));
  EXPECT_NE(studio_id("Studio Ghibli"), studio_id("Studio Ghibli 2"));
  // The FNV-1a offset basis is the hash of nothing.
  EXPECT_EQ(studio_id(""), "73747564" + zeros(8) + "cbf29ce484222325");
}

TEST(JellyfinIds, DecimalKeys) {
  // Exactly one leading plus is allowed. Text that is no number and numbers beyond 64 bits both
  // give 0, so a result of 0 doesn't prove that the text was "0".
  EXPECT_EQ(decimal_or_zero("42"), 42u);
  EXPECT_EQ(decimal_or_zero("+42"), 42u);
  EXPECT_EQ(decimal_or_zero("++42"), 0u);
  EXPECT_EQ(decimal_or_zero("4 2"), 0u);
  EXPECT_EQ(decimal_or_zero("+"), 0u);
  EXPECT_EQ(decimal_or_zero("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(decimal_or_zero("18446744073709551616"), 0u);
}

}  // namespace
}  // namespace keel::server::jellyfin::dto
