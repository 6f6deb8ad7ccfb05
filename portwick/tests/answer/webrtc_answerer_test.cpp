#include "portwick/webrtc_answerer.hpp"

#include <gtest/gtest.h>

namespace portwick {
namespace {

using namespace std::chrono_literals;

TEST(StatsLine, RateWithOneDecimalAndWholeMilliseconds) {
  struct Case {
    std::uint64_t bytes;
    double rtt_ms;
    std::string_view line;
  };
  const Case cases[] = {
      {6'250'000, 0, "mbit=10.0 rtt_ms=0"},
      {1, 12.4, "mbit=0.0 rtt_ms=12"},
      {62'500, 12.5, "mbit=0.1 rtt_ms=12"},  // %.0f rounds half to even
      {31'250'000, 99.6, "mbit=50.0 rtt_ms=100"},
  };
  for (const auto& c : cases) EXPECT_EQ(stats_line(c.bytes, 5000ms, c.rtt_ms), c.line) << c.bytes;
}

TEST(StunSetting, ReadsHostPortListsAndEmpty) {
  EXPECT_EQ(read_stun_setting(""), std::vector<StunServer>{});
  EXPECT_EQ(read_stun_setting("stun.example.org:3478"),
            (std::vector<StunServer>{{"stun.example.org", 3478}}));
  EXPECT_EQ(read_stun_setting("a:1,10.0.0.1:19302"),
            (std::vector<StunServer>{{"a", 1}, {"10.0.0.1", 19302}}));
  for (std::string_view bad : {"host", ":1", "h:0", "h:65536", "h:x", "a:1,"}) {
    EXPECT_FALSE(read_stun_setting(bad)) << bad;
  }
  const auto defaults = default_stun_servers();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].port, 19302);
  EXPECT_EQ(defaults[1].port, 3478);
}

}  // namespace
}  // namespace portwick
