// The screens table's line for a plan.

#include "keel/server/enhancer/describe.hpp"

#include <gtest/gtest.h>

namespace keel::server::platform {
namespace {

TEST(Describe, PlanLines) {
  enhancer::Recipe r;
  r.hdr = true;
  r.deepen_blacks = true;
  // The outcome pairs an optional size change with a plan; when the size change is there it opens
  // the line, and the chosen extras follow it.
  enhancer::PlanOutcome enhanced{"1080p \xe2\x86\x92 4K", {enhancer::Plan::Enhanced{r}}};
  EXPECT_EQ(screens::describe(enhanced, TitleSource::Folders),
            "1080p \xe2\x86\x92 4K \xc2\xb7 Auto HDR \xc2\xb7 Deepen blacks");
  r = {};
  r.dolby_vision = true;
  // Without a size change the line opens with "Enhanced", so no separator comes first.
  enhancer::PlanOutcome bare{std::nullopt, {enhancer::Plan::Enhanced{r}}};
  EXPECT_EQ(screens::describe(bare, TitleSource::Plex), "Enhanced \xc2\xb7 Dolby Vision");
  enhancer::PlanOutcome off{std::nullopt, {enhancer::Plan::Direct{enhancer::Why::Kind::TurnedOff}}};
  // Asking reason() for the text ties this check to the prefix, not to the wording.
  const auto why = enhancer::reason(off, TitleSource::Folders);
  ASSERT_TRUE(why);
  EXPECT_EQ(screens::describe(off, TitleSource::Folders), "Original: " + *why);
}

}  // namespace
}  // namespace keel::server::platform
