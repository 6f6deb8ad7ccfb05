// The screens table: one entry per screen key, a day of life, newest first, reports of known
// screens only, the GPU mark, bounded and cleaned client texts.

#include "keel/server/platform/screens.hpp"

#include <gtest/gtest.h>

namespace keel::server::platform {
namespace {

// Id and name are optional here because the table has to cope with screens that send neither.
DeviceProfile screen(std::optional<std::string> id, std::optional<std::string> name) {
  DeviceProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.client = "Vorelan";
  p.device_class = DeviceClass::Immersive;
  return p;
}

// Five plans leave three entries: the second plan of `a` replaces its title and time, and the two
// screens without an id share the key `unnamed`, where the later one wins. The ids handed to
// snapshot() get the GPU mark.
TEST(Screens, EachScreenOnceNewestFirst) {
  Screens s;
  s.planned(screen("a", "Den"), "Film", "Original: ", 1000);
  s.planned(screen("b", std::nullopt), "Show", "Enhanced", 2000);
  s.planned(screen("a", "Den"), "Other film", "Enhanced", 3000);
  s.planned(screen(std::nullopt, std::nullopt), "X", "d", 4000);
  s.planned(screen(std::nullopt, "Second"), "Y", "d", 5000);
  const auto snap = s.snapshot({"b"}, 6000);
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].id, "unnamed");
  EXPECT_EQ(snap[0].name, "Second");
  EXPECT_EQ(snap[1].id, "a");
  EXPECT_EQ(snap[1].title, "Other film");
  EXPECT_FALSE(snap[1].gpu);
  EXPECT_EQ(snap[2].name, "Unnamed screen");
  EXPECT_TRUE(snap[2].gpu);
  EXPECT_EQ(snap[2].client, "Vorelan");
  EXPECT_EQ(snap[2].state, ScreenState::Planned);
}

// A report for an unknown key adds no entry. One for a known key also counts as a sighting: `a`,
// planned at 1000, moves ahead of `b` at 2000 because it reported at 3000.
TEST(Screens, ReportsChangeKnownScreensOnly) {
  Screens s;
  s.report("ghost", ScreenState::Playing, 10);
  EXPECT_EQ(s.size(), 0u);
  s.planned(screen("a", "Den"), "Film", "d", 1000);
  s.planned(screen("b", "Bed"), "Film", "d", 2000);
  s.report("a", ScreenState::Paused, 3000);
  const auto snap = s.snapshot({}, 3000);
  EXPECT_EQ(snap[0].id, "a");
  EXPECT_EQ(snap[0].state, ScreenState::Paused);
}

// Times are milliseconds, and a day is 86,400,000 of them. At `now` the entry from 0 is exactly a
// day old and hidden, while the one from 1 is a millisecond younger and still shown. The next
// planned() call removes the expired entry, so adding `new` leaves the size at 2.
TEST(Screens, ADayOfLife) {
  Screens s;
  s.planned(screen("old", "Old"), "t", "d", 0);
  s.planned(screen("edge", "Edge"), "t", "d", 1);
  const std::int64_t now = 86'400'000;
  const auto snap = s.snapshot({}, now);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].id, "edge");
  EXPECT_EQ(s.size(), 2u);  // hidden, not removed
  s.planned(screen("new", "New"), "t", "d", now);
  EXPECT_EQ(s.size(), 2u);
}

TEST(Screens, BoundedAndCleanedClientTexts) {
  Screens s(3);
  for (int i = 0; i < 10; ++i) s.planned(screen("s" + std::to_string(i), "n"), "t", "d", 100 + i);
  auto snap = s.snapshot({}, 200);
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].id, "s9");
  EXPECT_EQ(snap[2].id, "s7");

  // CR, LF and ESC each turn into one space, and so does the three-byte direction override at the
  // end. The rest of the escape sequence, `[31m`, is printable and stays.
  Screens t;
  t.planned(screen(std::string(5000, 'k'), "Den\r\nTV\x1b[31m\xe2\x80\xae"), "Film\tone", "d", 1);
  snap = t.snapshot({}, 1);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].id.size(), Screens::kMaxText);
  EXPECT_EQ(snap[0].name, "Den  TV [31m ");
  EXPECT_EQ(snap[0].title, "Film one");
  // A cut never splits a character.
  EXPECT_EQ(screens::clean_text(std::string(199, 'a') + "\xc3\xa9"), std::string(199, 'a'));
  // A byte that cannot occur in UTF-8 is replaced by U+FFFD, not dropped.
  EXPECT_EQ(screens::clean_text("\xff"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace keel::server::platform
