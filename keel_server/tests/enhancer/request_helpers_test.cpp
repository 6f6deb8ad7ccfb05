/*
 * Checks the helpers that turn request text into values for an enhanced stream: item id and slot,
 * query string, segment number and companion port. The item lookups run against a library snapshot
 * built in memory, so no server is started. Failures come back as error values, and the tests
 * compare their status or exact message as well as the failure itself.
 */
#include "keel/server/enhancer/request_helpers.hpp"

#include <gtest/gtest.h>

#include "support/items.hpp"

namespace keel::server::api::enhanced {
namespace {

using core::dto::ServingMode;

// The split is at the last tilde and the suffix is read as a number, so "+1" and "01" both give
// slot 1. A suffix that is not 1 stays in the id: "i_a~2" comes back whole with slot 0, and
// "a~1~1" loses only its last piece.
TEST(SplitSlot, OnlyTheNumberOneNamesTheSecondSlot) {
  struct Case {
    std::string_view in;
    std::string_view id;
    unsigned slot;
  };
  const Case cases[] = {{"i_a", "i_a", 0},      {"i_a~1", "i_a", 1},   {"i_a~+1", "i_a", 1},
                        {"i_a~01", "i_a", 1},   {"i_a~2", "i_a~2", 0}, {"i_a~0", "i_a~0", 0},
                        {"i_a~", "i_a~", 0},    {"i_a~+", "i_a~+", 0}, {"a~1~1", "a~1", 1},
                        {"i_a~1x", "i_a~1x", 0}};
  for (const auto& c : cases) {
    auto [id, slot] = split_slot(c.in);
    EXPECT_EQ(id, c.id) << c.in;
    EXPECT_EQ(slot, c.slot) << c.in;
  }
}

class EnhancedItem : public ::testing::Test {
 protected:
  // Builds a library of one item with one part per given mode, in that order.
  core::library::LibrarySnapshot snapshot(std::vector<ServingMode> modes) {
    auto item = testing::make_item();
    for (auto m : modes) {
      auto p = testing::make_part();
      p.playable.mode = m;
      item.parts.push_back(p);
    }
    return core::library::LibrarySnapshot(1, 0, {item});
  }
};

TEST_F(EnhancedItem, FormsAndLookups) {
  auto snap = snapshot({ServingMode::Direct});
  auto ok = enhanced_item(snap, "i_aaaaaaaaaaaaaaaa~1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, "i_aaaaaaaaaaaaaaaa");
  EXPECT_EQ(ok->second, 1u);
  // A plex id of this form is accepted although the snapshot holds no such item.
  auto plex = enhanced_item(snap, "plex-12345~1");
  ASSERT_TRUE(plex.has_value());
  EXPECT_EQ(plex->first, "plex-12345");
  EXPECT_EQ(plex->second, 1u);
  EXPECT_TRUE(enhanced_item(snap, "plex-jf_0123456789abcdefABCDEF0123456789").has_value());
  // Slot 2 is not split off, so the tilde makes the first id malformed. The long plex id has 21
  // digits, and upper-case hex is refused after "i_" though the "plex-jf_" form above takes it.
  for (std::string_view bad :
       {"i_aaaaaaaaaaaaaaaa~2", "plex-", "plex-12a4", "plex-123456789012345678901", "plex-jf_0123",
        "i_AAAAAAAAAAAAAAAA", "x", ""}) {
    auto r = enhanced_item(snap, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400) << bad;
    EXPECT_EQ(r.error().message, "malformed item id");
  }
  // Well formed but absent, hence 404 where a malformed id gives 400.
  auto missing = enhanced_item(snap, "i_bbbbbbbbbbbbbbbb");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "no such item");
}

TEST_F(EnhancedItem, APendingOrUnusablePartIsNotReady) {
  // One pending part holds back the whole item, even beside a part that can be served directly.
  auto pending = snapshot({ServingMode::Direct, ServingMode::Pending});
  auto r = enhanced_item(pending, "i_aaaaaaaaaaaaaaaa");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().code, ErrorCode::NotReady);
  EXPECT_EQ(r.error().message, "the item is not ready to stream");

  auto unsupported = snapshot({ServingMode::Patched, ServingMode::Unsupported});
  EXPECT_FALSE(enhanced_item(unsupported, "i_aaaaaaaaaaaaaaaa").has_value());
  // The second callback replaces the usual verdict on a part, so the item refused just above now
  // passes. The first callback judges the item as a whole.
  StreamGate usable{nullptr, [](const core::dto::PartRecord&) { return true; }};
  EXPECT_TRUE(enhanced_item(unsupported, "i_aaaaaaaaaaaaaaaa", usable).has_value());
  StreamGate headset_only{[](const core::dto::ItemRecord&) { return false; }, nullptr};
  EXPECT_FALSE(enhanced_item(snapshot({ServingMode::Remuxed}), "i_aaaaaaaaaaaaaaaa", headset_only));
}

TEST(WithQuery, PassesVisibleAsciiUnchanged) {
  EXPECT_EQ(with_query("/w", "/v1/enhanced/x/index.m3u8").value(), "/w");
  EXPECT_EQ(with_query("/w", "/v1/enhanced/x/index.m3u8?").value(), "/w");
  // Escapes are copied, not decoded: "%20" must reach the result as it came.
  EXPECT_EQ(with_query("/w", "/a?maxh=720&t=%20x").value(), "/w?maxh=720&t=%20x");
  for (std::string_view bad : {"/a?t=a b", "/a?t=#x", "/a?t=\x7f", "/a?t=\xc3\xa9", "/a?\t"}) {
    auto r = with_query("/w", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "malformed query string");
  }
}

TEST(QueryNumber, SkipsPiecesThatAreNoNumber) {
  EXPECT_EQ(query_number("maxh=abc&maxh=720", "maxh"), 720u);
  EXPECT_EQ(query_number("maxh=-5", "maxh"), std::nullopt);
  EXPECT_EQ(query_number("maxh=+7", "maxh"), 7u);
  // 4294967296 is one more than 32 bits hold, so that piece is skipped and the next one gives 1.
  EXPECT_EQ(query_number("maxh=4294967296&maxh=1", "maxh"), 1u);
  EXPECT_EQ(query_number("xmaxh=1", "maxh"), std::nullopt);
}

TEST(OnProcessor, OnlyAnExactPiece) {
  EXPECT_TRUE(on_processor("/a?x=1&cpu=1"));
  EXPECT_TRUE(on_processor("/a?cpu=1&x=1"));
  EXPECT_FALSE(on_processor("/a?xcpu=1"));
  EXPECT_FALSE(on_processor("/a?cpu=01"));
  EXPECT_FALSE(on_processor("/a?cpu=true"));
  EXPECT_FALSE(on_processor("/a"));
  // The first "cpu=" entry decides, as it does for the stream's subtitle playlists.
  EXPECT_FALSE(on_processor("/a?cpu=0&cpu=1"));
  EXPECT_TRUE(on_processor("/a?cpu=1&cpu=0"));
}

TEST(ParseSegment, DigitsWithOrWithoutTheEnding) {
  EXPECT_EQ(parse_segment("12").value(), 12u);
  EXPECT_EQ(parse_segment("0012.m4s").value(), 12u);
  EXPECT_EQ(parse_segment("4294967295").value(), 4294967295u);
  // A plus sign is refused here, unlike in query_number, and "4294967296" is one past the largest
  // accepted number.
  for (std::string_view bad : {"", ".m4s", "+1", "-1", "1a", "4294967296", "1.mp4"}) {
    auto r = parse_segment(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "malformed segment number");
  }
}

TEST(CompanionPort, ListeningPortThenSettingsThenDefault) {
  EXPECT_EQ(companion_port(51000, 47801), 51000);
  EXPECT_EQ(companion_port(std::nullopt, 47801), 47801);
  // A port of 0 in the settings counts as unset.
  EXPECT_EQ(companion_port(std::nullopt, 0), 47800);
}

}  // namespace
}  // namespace keel::server::api::enhanced
