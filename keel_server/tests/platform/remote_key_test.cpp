/*
 * Parses a table of texts into RemoteKey and reads text(), is_upstream() and upstream_id() back
 * from the accepted ones. Two shapes pass: 1 to 20 ASCII digits, or lower-case `jf_` followed by
 * exactly 32 hex digits of either case.
 */
#include "keel/server/remote_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keel::server {
namespace {

TEST(RemoteKey, AcceptsRatingKeysAndUpstreamKeysOnly) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const struct {
    // Holds a std::string, not a C string, so that the last case keeps its embedded NUL. Cut at
    // the NUL it would be `1`, which is an accepted key.
    std::string text;
    bool ok;
    bool upstream;
  } cases[] = {
      {"1", true, false},
      {"00042", true, false},
      {std::string(20, '9'), true, false},
      {"jf_" + hex32, true, true},
      {"jf_" + std::string(32, 'a'), true, true},
      {std::string(21, '9'), false, false},
      {"", false, false},
      {"jf_", false, false},
      {"jf_" + hex32.substr(1), false, false},
      {"jf_" + hex32 + "0", false, false},
      {"jf_" + hex32.substr(1) + "g", false, false},
      {"JF_" + hex32, false, false},
      {"jf-" + hex32, false, false},
      {"12a", false, false},
      {"12/../3", false, false},
      {"../12", false, false},
      {"12?x=1", false, false},
      {"12/children", false, false},
      {" 12", false, false},
      {"12 ", false, false},
      {"-1", false, false},
      {"+5", false, false},
      {"%31", false, false},
      {"\xD9\xA1", false, false},  // ARABIC-INDIC DIGIT ONE
      {std::string("1\0", 2), false, false},
  };
  for (const auto& c : cases) {
    const auto key = RemoteKey::parse(c.text);
    ASSERT_EQ(key.has_value(), c.ok) << c.text;
    if (!key) continue;
    EXPECT_EQ(key->text(), c.text);
    EXPECT_EQ(key->is_upstream(), c.upstream) << c.text;
    EXPECT_EQ(key->upstream_id(), c.upstream ? c.text.substr(3) : std::string()) << c.text;
  }
}

// Leading zeros are kept, so `12` and `012` are different keys although they are the same number.
TEST(RemoteKey, KeysCompareByText) {
  EXPECT_EQ(RemoteKey::parse("12"), RemoteKey::parse("12"));
  EXPECT_NE(RemoteKey::parse("12"), RemoteKey::parse("012"));
}

}  // namespace
}  // namespace keel::server
