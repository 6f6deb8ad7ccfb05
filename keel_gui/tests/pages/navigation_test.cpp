/*
 * Draws the navigation column, the notice banners and the status bar through a PageHarness and
 * checks the widgets and paints that each frame logs. Both fixtures hold a model, which a test
 * changes before it draws, and a command list, which collects what clicks ask for. Nothing here
 * carries the commands out, so a test sees a click as one more entry in that list. The two halves
 * of the log are joined by place: a widget record gives a row's rectangle, and the paints that lie
 * inside it are taken as that row's.
 */
#include "keel/gui/pages/navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "keel/gui/pages/palette.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "model/library_fixture.hpp"

namespace keel::gui::panels {
namespace {

using gui::testing::PageHarness;

// The order matches the values of Panel: the tests use one index for the name, the row and
// static_cast<Panel>(i). Screens is 2, Settings 5 and Diagnostics 6.
const std::vector<std::string> kNames{"Library", "Sources",  "Screens",    "Enhancement",
                                      "Network", "Settings", "Diagnostics"};

// The pointers lead into the given log's own widget list, so they hold just as long as that list
// is left unchanged.
std::vector<const WidgetRecord*> rows(const WidgetLog& log) {
  std::vector<const WidgetRecord*> out;
  for (const auto& w : log.widgets) {
    if (w.kind == "row") out.push_back(&w);
  }
  return out;
}

// The fills painted inside a row's rectangle, in painting order.
std::vector<PaintRecord> fills_in(const WidgetLog& log, const WidgetRecord& row) {
  std::vector<PaintRecord> out;
  for (const auto& p : log.paints) {
    // A paint must lie wholly inside the row, with half a point of slack on each side. For a row
    // from y 100 to 130, a bar from 105 to 125 counts, while a background from 0 to 700 does not.
    if (p.min.x >= row.min.x - 0.5f && p.max.x <= row.max.x + 0.5f && p.min.y >= row.min.y - 0.5f &&
        p.max.y <= row.max.y + 0.5f) {
      out.push_back(p);
    }
  }
  return out;
}

// The navigation column as the window lays it out: 184 points wide, margins 10 by 14.
class Navigation : public ::testing::Test {
 protected:
  Navigation() {
    model_.settings.edited.network.port = 1;  // Settings: unsaved edits, info
    // Diagnostics: failed jobs, warning.
    model_.jobs.failures.push_back(core::library::JobView{.part_id = model::testing::part_id(1),
                                                          .item_id = model::testing::item_id(1)});
    // Screens is index 2, the row that the tests expect to be highlighted as found[2].
    model_.page = Panel::Screens;
  }

  // The callable keeps a pointer to the fixture and reads the model when it is drawn, so a test
  // can change model_ and see the change in its next frame.
  PageHarness::Draw draw() {
    return [this](Ui& ui) {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({kNavigationWidth, 700});
      // ImGui takes the window padding when Begin runs, so the margin is pushed before it. Popping
      // it right after Begin keeps it from windows opened inside the column.
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kNavigationMargin);
      ImGui::Begin("navigation", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::PopStyleVar();
      navigation(ui, model_, commands_);
      ImGui::End();
    };
  }

  PageHarness h_;
  model::AppModel model_;
  std::vector<UiCommand> commands_;
};

TEST_F(Navigation, SevenRowsInPageOrderWithTheCurrentOneHighlighted) {
  const auto& log = h_.frame(draw());
  const auto found = rows(log);
  ASSERT_EQ(found.size(), 7u);
  const Palette& p = palette(true);
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& row = *found[i];
    EXPECT_EQ(row.label, kNames[i]);
    EXPECT_EQ(row.max.y - row.min.y, 30.0f);
    // With a column 184 wide and a margin of 10 on each side, a row is 164 wide.
    EXPECT_NEAR(row.max.x - row.min.x, kNavigationWidth - 2 * kNavigationMargin.x, 0.5f);
    if (i > 0) {
      EXPECT_NEAR(row.min.y - found[i - 1]->max.y, 2.0f, 0.5f);
    }
    EXPECT_EQ(row.selected, i == 2);
    EXPECT_EQ(navigation_row_info(static_cast<Panel>(i), i == 2),
              (RowInfo{"button", true, kNames[i], i == 2}));
    // The name 14 points in, strong on the current page and muted on the others.
    const auto names = log.all(kNames[i]);
    // Two records carry the name: the row itself, which has it as its label, and the text drawn in
    // the row. The second one is the text, so its position and colour are checked.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1]->min.x - row.min.x, 14.0f);
    EXPECT_EQ(names[1]->colour, Rgba{i == 2 ? p.text_strong : p.text_muted});
  }
  const auto fills = fills_in(log, *found[2]);
  // The next lines read the first two fills, hence the assertion. Their order matters, since the
  // accent bar painted before the soft background would be covered by it. The row is 30 high and
  // the bar keeps 5 free above and below, which leaves it 20.
  ASSERT_GE(fills.size(), 2u);
  EXPECT_EQ(fills[0].colour, Rgba{p.accent_soft});
  EXPECT_EQ(fills[0].size, 6.0f);
  EXPECT_EQ(fills[1].colour, Rgba{p.accent});
  EXPECT_EQ(fills[1].max.x - fills[1].min.x, 3.0f);
  EXPECT_EQ(fills[1].min.y - found[2]->min.y, 5.0f);
  EXPECT_EQ(found[2]->max.y - fills[1].max.y, 5.0f);
  // Library is neither the current page nor one that needs attention, and the pointer is not on
  // it, so nothing is painted in its row.
  EXPECT_TRUE(fills_in(log, *found[0]).empty());
}

TEST_F(Navigation, HoveringAnotherRowGivesItTheCardFill) {
  h_.frame(draw());
  // A row's place is known once a frame has been drawn, so the first frame is there to find where
  // to point. The centre is kept as a value and does not depend on that frame's log.
  const ImVec2 library = rows(h_.log())[0]->centre();
  h_.point_at(library);
  const auto& log = h_.frames(2, draw());
  const auto found = rows(log);
  const auto hovered = fills_in(log, *found[0]);
  ASSERT_EQ(hovered.size(), 1u);
  EXPECT_EQ(hovered[0].colour, Rgba{palette(true).card_fill});
  // The current row keeps its highlight while another is hovered.
  EXPECT_EQ(fills_in(log, *found[2])[0].colour, Rgba{palette(true).accent_soft});
}

TEST_F(Navigation, AttentionDotsComeFromTheModel) {
  const auto& log = h_.frame(draw());
  const auto found = rows(log);
  const Palette& p = palette(true);
  for (std::size_t i = 0; i < 7; ++i) {
    std::vector<PaintRecord> dots;
    for (const auto& fill : fills_in(log, *found[i])) {
      // The current row also has its background and bar among the fills, so the dots are picked
      // out by their kind.
      if (fill.kind == PaintRecord::Kind::Circle) dots.push_back(fill);
    }
    // The expected result comes from the model's own answer, so the loop checks that the drawing
    // agrees with it: a dot and a hover text where there is a level, and neither where there is
    // none.
    const auto level = model_.attention(static_cast<Panel>(i));
    ASSERT_EQ(dots.size(), level ? 1u : 0u) << kNames[i];
    EXPECT_EQ(found[i]->hover_text, level ? "Needs your attention" : "") << kNames[i];
    if (!level) continue;
    EXPECT_EQ(dots[0].colour, Rgba{tone_colour(p, *level)});
    EXPECT_EQ(dots[0].size, 4.0f);
    // The dot's centre is 14 points from the right edge, as far in as the name is from the left
    // one.
    EXPECT_NEAR((dots[0].min.x + dots[0].max.x) / 2, found[i]->max.x - 14.0f, 0.01f);
  }
  // The loop above would also pass if no page needed attention. These two lines pin down the pages
  // that the fixture's constructor set up.
  EXPECT_EQ(found[5]->hover_text, "Needs your attention");  // Settings, info
  EXPECT_EQ(found[6]->hover_text, "Needs your attention");  // Diagnostics, warning
}

TEST_F(Navigation, ClicksShowThePageAlsoTheCurrentOneAndQuitSitsAtTheFoot) {
  h_.frame(draw());
  // Screens is already the current page, yet its click must give a ShowPanel command like the
  // others.
  ASSERT_TRUE(h_.click("Screens", draw()));
  ASSERT_TRUE(h_.click("Network", draw()));
  ASSERT_EQ(commands_.size(), 2u);
  EXPECT_EQ(commands_[0].get_if<cmd::ShowPanel>()->panel, Panel::Screens);
  EXPECT_EQ(commands_[1].get_if<cmd::ShowPanel>()->panel, Panel::Network);

  const auto* quit = h_.log().find("Quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->hover_text, "Stop the server and close the app");
  // The column is 700 high with a margin of 14 at the foot, so the button ends at about 686.
  EXPECT_NEAR(quit->max.y, 700.0f - kNavigationMargin.y, 1.0f);
  ASSERT_TRUE(h_.click("Quit", draw()));
  ASSERT_EQ(commands_.size(), 3u);
  EXPECT_NE(commands_[2].get_if<cmd::Quit>(), nullptr);
}

TEST_F(Navigation, TheBrandIsTheSameInBothThemes) {
  // The theme flag is the index: seen[0] collects the light theme's paints and seen[1] the dark
  // theme's.
  std::vector<PaintRecord> seen[2];
  for (bool dark : {true, false}) {
    h_.set_dark(dark);
    const auto& log = h_.frame(draw());
    for (const auto& p : log.paints) {
      // Whatever ends above the first row belongs to the brand, which keeps the row highlights and
      // dots out of the comparison.
      if (p.max.y <= rows(log)[0]->min.y) seen[dark].push_back(p);
    }
    EXPECT_EQ(log.find("Vorelan")->text_size, 17.0f);
    EXPECT_TRUE(log.find("Vorelan")->strong);
    EXPECT_EQ(log.find("Server")->text_size, 12.0f);
    EXPECT_EQ(log.find("Server")->colour, Rgba{palette(dark).text_muted});
  }
  ASSERT_EQ(seen[0].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[0][i].colour, seen[1][i].colour);
  EXPECT_EQ(seen[0][0].colour, Rgba{kBrandSquare});
  EXPECT_EQ(seen[0][0].size, 7.0f);
  EXPECT_EQ(seen[0][0].max.x - seen[0][0].min.x, 28.0f);
  EXPECT_EQ(seen[0][1].colour, Rgba{kBrandSun});
  EXPECT_EQ(seen[0][1].size, 25.0f);  // the half disc's points
  // Half a disc of radius 9 is 18 wide and 9 high.
  EXPECT_NEAR(seen[0][1].max.x - seen[0][1].min.x, 18.0f, 0.01f);
  EXPECT_NEAR(seen[0][1].max.y - seen[0][1].min.y, 9.0f, 0.01f);
  EXPECT_EQ(seen[0][2].colour, Rgba{kBrandHorizon});
  EXPECT_EQ(seen[0][2].max.x - seen[0][2].min.x, 24.0f);
}

// The notice banners and the status bar, in a page-wide area.
class Frame : public ::testing::Test {
 protected:
  PageHarness::Draw notices_draw() {
    return [this](Ui& ui) { notices(ui, model_, commands_); };
  }

  PageHarness h_;
  model::AppModel model_;
  std::vector<UiCommand> commands_;
};

TEST_F(Frame, NoNoticeDrawsNothing) {
  const auto& log = h_.frame(notices_draw());
  EXPECT_TRUE(log.widgets.empty());
  EXPECT_TRUE(log.paints.empty());
}

TEST_F(Frame, NoticesAreFramedInTheirColoursAndOnlyTheHostsCanBeDismissed) {
  model_.tools = jobs::tools::LocatedTools{};  // ffprobe missing: a standing problem
  const auto& standing = h_.frame(notices_draw());
  // The host's own list is still empty here, so the one notice comes from the missing tool. It has
  // no dismiss button, because dismissing could not make the problem go away.
  ASSERT_EQ(model_.all_notices().size(), 1u);
  EXPECT_NE(standing.find(model_.all_notices()[0].text), nullptr);
  EXPECT_EQ(standing.find("Dismiss messages"), nullptr);

  // The two host notices join the standing one, which makes three banners. The standing one comes
  // last, in the bad colour.
  model_.notices = {{"Saved.", NoticeKind::Info}, {"Careful.", NoticeKind::Warning}};
  for (bool dark : {true, false}) {
    h_.set_dark(dark);
    const auto& log = h_.frame(notices_draw());
    const Palette& p = palette(dark);
    std::vector<PaintRecord> fills;
    std::vector<PaintRecord> strokes;
    // A banner paints one fill and one stroke, so splitting the paints gives two lists in which
    // index i is the same banner.
    for (const auto& paint : log.paints) (paint.stroke ? strokes : fills).push_back(paint);
    ASSERT_EQ(fills.size(), 3u);
    ASSERT_EQ(strokes.size(), 3u);
    const Rgb colours[3] = {p.info, p.warning, p.bad};
    for (std::size_t i = 0; i < 3; ++i) {
      // The fill is the stroke's colour made translucent: 51 of 255 is 20 percent in the dark
      // theme, and 36 is about 14 percent in the light one.
      EXPECT_EQ(fills[i].colour, (Rgba{colours[i], static_cast<std::uint8_t>(dark ? 51 : 36)}));
      EXPECT_EQ(strokes[i].colour, Rgba{colours[i]});
      EXPECT_EQ(fills[i].size, 6.0f);
    }
    const auto* saved = log.find("Saved.");
    EXPECT_EQ(saved->colour, Rgba{p.text_strong});
    EXPECT_EQ(saved->min.x - fills[0].min.x, 10.0f);
    EXPECT_EQ(saved->min.y - fills[0].min.y, 6.0f);
    const auto* dismiss = log.find("Dismiss messages");
    ASSERT_NE(dismiss, nullptr);
    // Right-aligned under the banners.
    EXPECT_NEAR(dismiss->max.x, fills[2].max.x, 1.0f);
    EXPECT_GT(dismiss->min.y, fills[2].max.y);
  }
  ASSERT_TRUE(h_.click("Dismiss messages", notices_draw()));
  // One click gives one command, although two host notices are showing.
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_NE(commands_[0].get_if<cmd::DismissNotices>(), nullptr);
}

TEST_F(Frame, StatusBarDotFollowsTheServerStateBesideTheStatusLine) {
  using Kind = server::ServerState::Kind;
  const Palette& p = palette(true);
  struct Case {
    Kind kind;
    Rgb colour;
  };
  // Starting and Stopping share the info colour. Failed has to stay last, because the check after
  // the loop reads the log of the final frame.
  for (const Case& c :
       {Case{Kind::Running, p.good}, Case{Kind::Starting, p.info}, Case{Kind::Stopping, p.info},
        Case{Kind::Stopped, p.warning}, Case{Kind::Failed, p.bad}}) {
    model_.server.state = {c.kind, c.kind == Kind::Failed ? "port in use" : ""};
    const auto& log = h_.frame([this](Ui& ui) { status_bar(ui, model_); });
    ASSERT_EQ(log.paints.size(), 1u);
    EXPECT_EQ(log.paints[0].kind, PaintRecord::Kind::Circle);
    EXPECT_EQ(log.paints[0].colour, Rgba{c.colour});
    const auto* line = log.find(model_.status_line());
    ASSERT_NE(line, nullptr) << model_.status_line();
    EXPECT_EQ(line->colour, Rgba{p.text_muted});
    EXPECT_GT(line->min.x, log.paints[0].max.x);
  }
  // The loop compares the line with the model's own text, so the wording is fixed here once. The
  // escaped bytes are a middle dot in UTF-8.
  EXPECT_NE(h_.log().find("Failed: port in use  \xC2\xB7  0 clients  \xC2\xB7  0 titles"), nullptr);
}

}  // namespace
}  // namespace keel::gui::panels
