/*
 * Checks which phrase, if any, explains why an update must wait. Each case pairs a snapshot of
 * screens, open streams and the benchmark flag with a separate flag for video being sent. The
 * table covers the order of the rules (screens, then streams, then sending, then the benchmark)
 * and the age at which a screen's report stops counting.
 */
#include "keel/gui/updates/quiet.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace keel::gui::updates::quiet {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// The state's values are, in order, the screens, the current time, the number of open streams and
// whether the benchmark runs.
struct Case {
  const char* what;
  QuietState state;
  bool sending;
  std::optional<std::string> reason;
};

TEST(BusyReason, FirstMatchingRuleGivesThePhrase) {
  const ScreenPlay tv{"Living room TV", PlayState::Playing, kNow - kMinute};
  // 19 and 21 minutes lie on either side of the 20 minute limit, so the first pause still counts
  // and the second has expired.
  const ScreenPlay paused_19{"Bedroom", PlayState::Paused, kNow - 19 * kMinute};
  const ScreenPlay paused_21{"Bedroom", PlayState::Paused, kNow - 21 * kMinute};
  const ScreenPlay stopped_now{"Kitchen", PlayState::Stopped, kNow};
  // The limit is inclusive: a report exactly kRecentScreenMs old still counts, and one a
  // millisecond older does not.
  const ScreenPlay edge{"Edge", PlayState::Playing, kNow - kRecentScreenMs};
  const ScreenPlay past_edge{"Edge", PlayState::Playing, kNow - kRecentScreenMs - 1};
  // Subtracting this time from kNow would overflow a signed 64-bit integer, so the case checks
  // that such a report comes out as old.
  const ScreenPlay ancient{"Old", PlayState::Playing, std::numeric_limits<std::int64_t>::min()};
  const Case cases[] = {
      {"all quiet", {{}, kNow, 0, false}, false, std::nullopt},
      {"playing screen", {{tv}, kNow, 0, false}, false, "Living room TV is playing"},
      {"paused 19 min ago", {{paused_19}, kNow, 0, false}, false, "Bedroom has a film paused"},
      {"paused 21 min ago", {{paused_21}, kNow, 0, false}, false, std::nullopt},
      {"stopped just now", {{stopped_now}, kNow, 0, false}, false, std::nullopt},
      {"exactly 20 min", {{edge}, kNow, 0, false}, false, "Edge is playing"},
      {"20 min and 1 ms", {{past_edge}, kNow, 0, false}, false, std::nullopt},
      {"report at the far past", {{ancient}, kNow, 0, false}, false, std::nullopt},
      {"first counting screen in list order",
       {{stopped_now, paused_21, paused_19, tv}, kNow, 0, false},
       false,
       "Bedroom has a film paused"},
      {"screen beats streams", {{tv}, kNow, 3, true}, true, "Living room TV is playing"},
      {"one stream", {{stopped_now}, kNow, 1, true}, true, "a stream is open"},
      {"two streams", {{}, kNow, 2, false}, false, "2 streams are open"},
      {"sending", {{}, kNow, 0, false}, true, "video is being sent"},
      {"sending beats benchmark", {{}, kNow, 0, true}, true, "video is being sent"},
      {"benchmark", {{}, kNow, 0, true}, false, "the GPU benchmark is running"},
  };
  // The phrase is compared as an optional, so a case without a reason fails on any phrase, even an
  // empty one.
  for (const auto& c : cases) {
    EXPECT_EQ(busy_reason(c.state, c.sending), c.reason) << c.what;
  }
}

}  // namespace
}  // namespace keel::gui::updates::quiet
