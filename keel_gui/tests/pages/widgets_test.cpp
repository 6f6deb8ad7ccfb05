/*
 * Draws the shared widgets in a page harness and checks the log of each frame, which holds the
 * texts with their position, size, colour and enabled state, and the painted shapes in order. A
 * test passes a draw function to the harness, looks widgets up by their label and compares them
 * with the palette or with fixed distances. Tests with input draw a frame first, so that the log
 * has the positions to click or drag, and then reuse the same draw function, which changes the
 * captured state. The tests of the two-step question also move the harness's time forward by hand,
 * because the confirming button depends on elapsed time.
 */
#include "keel/gui/pages/widgets.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "keel/gui/testing/page_harness.hpp"

namespace keel::gui::panels {
namespace {

using namespace std::chrono_literals;
using gui::testing::PageHarness;

// Takes the earliest match in paint order, so a widget's background is found only if no other
// filled rectangle was painted before it. The result points into the log's own list and is null
// when nothing matches.
const PaintRecord* first_fill(const WidgetLog& log) {
  for (const auto& p : log.paints) {
    if (p.kind == PaintRecord::Kind::Rect && !p.stroke) return &p;
  }
  return nullptr;
}

const PaintRecord* first_stroke(const WidgetLog& log) {
  for (const auto& p : log.paints) {
    if (p.kind == PaintRecord::Kind::Rect && p.stroke) return &p;
  }
  return nullptr;
}

TEST(SharedWidgets, TextRolesHaveTheirSizesFacesAndColours) {
  PageHarness h;
  const auto& log = h.frame([](Ui& ui) {
    card_title(ui, "Card");
    section_title(ui, "Section");
    help_text(ui, "Help");
    note_text(ui, "Note");
    page_title(ui, "Page");
    text_label(ui, "Plain");
  });
  // The harness is created without options here, and its frames are expected to be dark, hence the
  // dark palette.
  const Palette& p = palette(true);
  struct Case {
    const char* label;
    float size;
    bool strong;
    Rgb colour;
  };
  for (const Case& c :
       {Case{"Card", 15, true, p.text_strong}, Case{"Section", 17, true, p.text_strong},
        Case{"Help", 12, false, p.text_muted}, Case{"Note", 14, false, p.text_muted},
        Case{"Page", 22, true, p.text_strong}, Case{"Plain", 14, false, p.text_strong}}) {
    const auto* w = log.find(c.label);
    ASSERT_NE(w, nullptr) << c.label;
    EXPECT_EQ(w->text_size, c.size) << c.label;
    EXPECT_EQ(w->strong, c.strong) << c.label;
    EXPECT_EQ(w->colour, Rgba{c.colour}) << c.label;
  }
  // 2 points below a card title, besides the toolkit's item spacing.
  EXPECT_NEAR(log.find("Section")->min.y - log.find("Card")->max.y,
              2.0f + 2 * ImGui::GetStyle().ItemSpacing.y, 0.5f);
}

TEST(SharedWidgets, CardFrameFollowsTheThemeOnTheNextFrame) {
  PageHarness h;
  auto draw = [](Ui& ui) {
    Framed card(ui, card_frame(ui.dark()));
    text_label(ui, "Inside");
  };
  // One harness goes through both themes, so colours kept from the dark frame would fail in the
  // light one.
  for (bool dark : {true, false}) {
    h.set_dark(dark);
    const auto& log = h.frame(draw);
    const Palette& p = palette(dark);
    const auto* fill = first_fill(log);
    const auto* stroke = first_stroke(log);
    ASSERT_NE(fill, nullptr);
    ASSERT_NE(stroke, nullptr);
    EXPECT_EQ(fill->colour, Rgba{p.card_fill});
    EXPECT_EQ(stroke->colour, Rgba{p.card_stroke});
    EXPECT_EQ(fill->size, 8.0f);
    // The content sits 12 points inside; the card spans the area's width.
    const auto* inside = log.find("Inside");
    EXPECT_EQ(inside->min.x - fill->min.x, 12.0f);
    EXPECT_EQ(inside->min.y - fill->min.y, 12.0f);
    // The area is 1180 points wide, and the card's right edge stops one window padding short of
    // that.
    EXPECT_NEAR(fill->max.x, 1180.0f - ImGui::GetStyle().WindowPadding.x, 0.5f);
  }
}

TEST(SharedWidgets, EnabledButtonOffNeverReportsAClick) {
  PageHarness h;
  int clicks_on = 0;
  int clicks_off = 0;
  auto draw = [&](Ui& ui) {
    if (enabled_button(ui, false, "Off")) ++clicks_off;
    if (enabled_button(ui, true, "On")) ++clicks_on;
  };
  h.frame(draw);
  EXPECT_FALSE(h.log().find("Off")->enabled);
  EXPECT_TRUE(h.log().find("On")->enabled);
  // Both clicks must return true, so a count of 0 for the disabled button can't come from a click
  // that failed.
  ASSERT_TRUE(h.click("Off", draw));
  ASSERT_TRUE(h.click("On", draw));
  EXPECT_EQ(clicks_off, 0);
  EXPECT_EQ(clicks_on, 1);
}

TEST(SharedWidgets, PrimaryButtonKeepsItsAccentFillAndIgnoresClicksWhenDisabled) {
  for (bool dark : {true, false}) {
    PageHarness h({.dark = dark});
    int clicks = 0;
    // The draw function captures this by reference, so setting it to true later enables the same
    // button.
    bool enabled = false;
    auto draw = [&](Ui& ui) {
      if (primary_button(ui, enabled, "Run")) ++clicks;
    };
    h.frame(draw);
    const auto* w = h.log().find("Run");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->enabled);
    EXPECT_TRUE(w->strong);
    EXPECT_EQ(w->colour, Rgba{primary_text(dark)});
    h.click("Run", draw);
    EXPECT_EQ(clicks, 0);
    enabled = true;
    // Draws once more so that the button is already enabled when the click begins.
    h.frame(draw);
    h.click("Run", draw);
    EXPECT_EQ(clicks, 1);
  }
  EXPECT_EQ(primary_text(true), (Rgb{26, 18, 0}));
  EXPECT_EQ(primary_text(false), (Rgb{255, 255, 255}));
}

TEST(SharedWidgets, NumberRowClampsAndShowsTheUnitAfterTheNumber) {
  PageHarness h;
  int value = 5000;
  auto draw = [&](Ui& ui) {
    Grid grid("numbers", 2);
    if (grid) number_row(ui, "Peak", value, 400, 1400, " nits");
  };
  h.frame(draw);
  // Shown clamped, left as it is until the user moves it.
  EXPECT_EQ(value, 5000);
  ASSERT_NE(h.log().find("1400 nits"), nullptr);
  // Dragging far to the left stops at the minimum.
  const ImVec2 at = h.log().find("1400 nits")->centre();
  // The pointer rests on the field for one frame before the press.
  h.point_at(at);
  h.frame(draw);
  h.press(at, draw);
  // The offsets count from the starting point, not from the previous step, so the pointer ends
  // 8000 points to the left.
  for (int x : {-10, -2000, -8000}) {
    h.point_at({at.x + static_cast<float>(x), at.y});
    h.frame(draw);
  }
  h.release(draw);
  EXPECT_EQ(value, 400);
  // Now below the range: -3 is shown as 400 and the variable keeps -3, just as 5000 was shown as
  // 1400.
  value = -3;
  h.frame(draw);
  EXPECT_EQ(value, -3);
  EXPECT_NE(h.log().find("400 nits"), nullptr);
}

TEST(SharedWidgets, EmptyStateIsACentredColumnAfter24Points) {
  PageHarness h;
  const auto& log = h.frame([](Ui& ui) {
    text_label(ui, "Above");
    empty_state(ui, "No titles yet", "Explanation");
  });
  const auto* above = log.find("Above");
  const auto* title = log.find("No titles yet");
  const auto* text = log.find("Explanation");
  ASSERT_TRUE(above && title && text);
  EXPECT_TRUE(title->strong);
  EXPECT_EQ(title->text_size, 17.0f);
  EXPECT_EQ(text->colour, Rgba{palette(true).text_muted});
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The spacing counts twice, once on each side of the 24 point gap.
  EXPECT_NEAR(title->min.y - above->max.y, 24.0f + 2 * spacing, 0.5f);
  EXPECT_NEAR(text->min.y - title->max.y, 4.0f + 2 * spacing, 0.5f);
  // Half of the 1180 point width.
  const float middle = 590.0f;
  EXPECT_NEAR((title->min.x + title->max.x) / 2, middle, 1.0f);
  EXPECT_NEAR((text->min.x + text->max.x) / 2, middle, 1.0f);
}

TEST(SharedWidgets, BadgeAndDotUseTheirToneColours) {
  PageHarness h({.dark = false});
  const auto& log = h.frame([](Ui& ui) {
    badge(ui, "Ready", model::Tone::Ok);
    status_dot(ui, model::Tone::Error);
  });
  const Palette& p = palette(false);
  const auto* fill = first_fill(log);
  ASSERT_NE(fill, nullptr);
  // The background is the text's own colour with an alpha of 36 out of 255.
  EXPECT_EQ(fill->colour, (Rgba{p.good, 36}));
  EXPECT_EQ(fill->size, 9.0f);
  const auto* text = log.find("Ready");
  EXPECT_EQ(text->colour, Rgba{p.good});
  // The badge is 16 points wider and 4 points taller than its text, which is 8 and 2 on each side
  // when the text is centred.
  EXPECT_NEAR((fill->max.x - fill->min.x) - (text->max.x - text->min.x), 16.0f, 0.5f);
  EXPECT_NEAR((fill->max.y - fill->min.y) - (text->max.y - text->min.y), 4.0f, 0.5f);
  // The dot is drawn after the badge, so it is the last shape painted.
  ASSERT_EQ(log.paints.back().kind, PaintRecord::Kind::Circle);
  EXPECT_EQ(log.paints.back().colour, Rgba{p.bad});
  EXPECT_EQ(log.paints.back().size, 4.0f);
}

// A two-step question: the confirming button stays inert until the pointer's button is up
// a while after it appeared.
class Confirm : public ::testing::Test {
 protected:
  void draw_frame() { h_.frame(draw_); }

  PageHarness h_;
  bool asked_ = false;
  int confirmed_ = 0;
  int cancelled_ = 0;
  PageHarness::Draw draw_ = [this](Ui& ui) {
    if (!asked_) {
      if (ui.button("Delete")) asked_ = true;
      // Leaves before the confirming buttons, so they never share a frame with the Delete button.
      return;
    }
    switch (confirm_buttons(ui, "Yes, delete")) {
      case Confirmation::Confirmed:
        ++confirmed_;
        asked_ = false;
        break;
      case Confirmation::Cancelled:
        ++cancelled_;
        asked_ = false;
        break;
      case Confirmation::None:
        break;
    }
  };
};

// Opens the question and draws the frame in which the confirming button first appears.
TEST_F(Confirm, ADoubleClickNeverConfirms) {
  draw_frame();
  h_.click("Delete", draw_);
  draw_frame();
  ASSERT_TRUE(asked_);
  // The second click of the double-click lands where the confirming button now is.
  const ImVec2 yes = h_.log().find("Yes, delete")->centre();
  EXPECT_FALSE(h_.log().find("Yes, delete")->enabled);
  h_.advance(100ms);
  h_.click_at(yes, draw_);
  EXPECT_EQ(confirmed_, 0);
  EXPECT_TRUE(asked_);
}

TEST_F(Confirm, APressHeldPastTheDelayDoesNotConfirmButTheNextClickDoes) {
  draw_frame();
  h_.click("Delete", draw_);
  draw_frame();
  const ImVec2 yes = h_.log().find("Yes, delete")->centre();
  h_.advance(50ms);
  h_.press(yes, draw_);
  // The press began 50 ms after the button appeared and is held for 400 ms more; the button stays
  // disabled because the pointer's button is still down.
  h_.advance(400ms);
  draw_frame();
  EXPECT_FALSE(h_.log().find("Yes, delete")->enabled);
  h_.release(draw_);
  EXPECT_EQ(confirmed_, 0);
  // Letting go enables the button, but that release belongs to the early press and doesn't count
  // as a click.
  EXPECT_TRUE(h_.log().find("Yes, delete")->enabled);
  h_.click("Yes, delete", draw_);
  EXPECT_EQ(confirmed_, 1);
  EXPECT_FALSE(asked_);
}

TEST_F(Confirm, ReappearingStartsTheWaitAgainAndCancelNeedsNoWait) {
  draw_frame();
  h_.click("Delete", draw_);
  draw_frame();
  // Cancel is clicked with no time advanced since the question appeared.
  h_.click("Cancel", draw_);
  EXPECT_EQ(cancelled_, 1);
  // A full second passes while the question is closed. If the wait still ran from the first
  // appearance, the button would be enabled as soon as the question opened again.
  h_.advance(1000ms);
  draw_frame();
  h_.click("Delete", draw_);
  draw_frame();
  EXPECT_FALSE(h_.log().find("Yes, delete")->enabled);
  h_.advance(std::chrono::milliseconds(kConfirmDelay));
  draw_frame();
  EXPECT_TRUE(h_.log().find("Yes, delete")->enabled);
}

}  // namespace
}  // namespace keel::gui::panels
