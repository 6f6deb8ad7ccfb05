/*
 * Checks the area beside the navigation: which page is drawn for a panel, what stands above it,
 * and which fonts the texts use. Most tests set the model's page or library, draw page_area
 * through a PageHarness, and look in the widget log for texts and their places. Clicks add to a
 * command list that nothing carries out, so a test that wants another page sets it in the model
 * itself. The font tests look further down, at missing glyphs and at the faces loaded for each
 * size.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "keel/gui/fonts/fonts.hpp"
#include "keel/gui/pages/navigation.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "model/library_fixture.hpp"

namespace keel::gui::panels {
namespace {

using gui::testing::PageHarness;

model::LibraryRow row(std::uint64_t n, std::string title, bool short_clip = false) {
  model::LibraryRow r{.id = model::testing::item_id(n)};
  r.title = title;
  // The title is copied into r.title first and moved from here. The other way round, r.title would
  // be taken from a string already moved from.
  r.search_key = std::move(title);
  r.short_clip = short_clip;
  return r;
}

class PageFrame : public ::testing::Test {
 protected:
  PageHarness::Draw draw() {
    return [this](Ui& ui) { page_area(ui, model_, commands_); };
  }

  PageHarness h_;
  model::AppModel model_;
  std::vector<UiCommand> commands_;
};

TEST_F(PageFrame, WithoutNoticesThePageStartsAtTheTop) {
  const auto& log = h_.frame(draw());
  ASSERT_FALSE(log.widgets.empty());
  EXPECT_EQ(log.widgets.front().label, "Library");
  // With no notices, nothing is kept free for them: the page's title sits right at the window's
  // top padding.
  EXPECT_EQ(log.widgets.front().min.y, ImGui::GetStyle().WindowPadding.y);
  EXPECT_EQ(log.find("Dismiss messages"), nullptr);
}

TEST_F(PageFrame, NoticesComeFirstThenThePage) {
  // Notices stand in the same area as the page, so the checks go down from the message to its
  // dismiss button and on to the page's title.
  model_.notices = {{"Report sent to Vorelan. Thank you!", NoticeKind::Info}};
  const auto& log = h_.frame(draw());
  const auto* notice = log.find("Report sent to Vorelan. Thank you!");
  const auto* dismiss = log.find("Dismiss messages");
  const auto* title = log.find("Library");
  ASSERT_TRUE(notice && dismiss && title);
  EXPECT_LT(notice->max.y, dismiss->min.y);
  EXPECT_LT(dismiss->max.y, title->min.y);
}

// Diagnostics is value 6, so 7 is the first one past the last page. Such values must still draw a
// page and not an empty area.
TEST_F(PageFrame, EachPanelShowsItsPageAndValuesPastTheLastShowDiagnostics) {
  const std::pair<Panel, const char*> cases[] = {
      {Panel::Library, "Library"},
      {Panel::Sources, "Sources"},
      {Panel::Screens, "Screens"},
      {Panel::Enhancement, "Enhancement"},
      {Panel::Network, "Network"},
      {Panel::Settings, "Settings"},
      {Panel::Diagnostics, "Diagnostics"},
      {static_cast<Panel>(7), "Diagnostics"},
      {static_cast<Panel>(255), "Diagnostics"},
  };
  for (const auto& [panel, title] : cases) {
    // Calling show directly leaves out the notices, so the first widget is the page's own title.
    const auto& log = h_.frame([&](Ui& ui) { show(panel, ui, model_); });
    ASSERT_FALSE(log.widgets.empty());
    EXPECT_EQ(log.widgets.front().label, title) << static_cast<int>(panel);
    EXPECT_EQ(log.widgets.front().text_size, 22.0f);
    EXPECT_TRUE(log.widgets.front().strong);
  }
}

TEST_F(PageFrame, SourcesPageHasItsIntroAndTheFolderButton) {
  model_.page = Panel::Sources;
  h_.frame(draw());
  const auto* intro = h_.log().find(
      "Where your videos come from. Every screen sees the titles of all of them, each on the "
      "shelf that suits it.");
  ASSERT_NE(intro, nullptr);
  EXPECT_EQ(intro->text_size, 12.0f);
  EXPECT_EQ(intro->colour, Rgba{palette(true).text_muted});
  const auto sections = std::vector<std::string>{"Folders", "Plex", "Jellyfin"};
  // Each heading has to lie lower than the one before it, which gives the order Folders, Plex,
  // Jellyfin.
  float last = 0.0f;
  for (const auto& name : sections) {
    const auto* w = h_.log().find(name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_GT(w->min.y, last) << name;
    last = w->min.y;
  }
  ASSERT_TRUE(h_.click("Add folder\xE2\x80\xA6", draw()));
  ASSERT_EQ(commands_.size(), 1u);
  // The button asks for the folder picker; no folder is added by the page itself.
  EXPECT_NE(commands_[0].get_if<cmd::PickFolder>(), nullptr);
}

// A window too short for the Sources page: its scroll area scrolls, and keeps its offset while
// the Network page is shown in between.
TEST(PageScroll, SwitchingPagesKeepsTheScrollPosition) {
  PageHarness h({.size = {600.0f, 150.0f}});
  model::AppModel model;
  model.page = Panel::Sources;
  std::vector<UiCommand> commands;
  // The model is captured by reference, so setting model.page is enough to make the same callable
  // draw another page.
  auto draw = [&](Ui& ui) { page_area(ui, model, commands); };
  h.frames(2, draw);
  const float top = h.log().find("Jellyfin")->min.y;
  // A negative wheel step scrolls down, which moves the content up. Jellyfin's y therefore gets
  // smaller, and that is how the test measures the offset.
  h.scroll_at(h.log().find("Folders")->centre(), -5.0f, draw);
  h.frame(draw);
  const float scrolled = h.log().find("Jellyfin")->min.y;
  // If the page had not moved, the comparison at the end would hold without showing that anything
  // was kept.
  ASSERT_LT(scrolled, top);
  model.page = Panel::Network;
  h.frames(2, draw);
  ASSERT_NE(h.log().find("Connection tips"), nullptr);
  model.page = Panel::Sources;
  // A single frame is drawn after the return, so the offset must be right in the first one and not
  // settle later.
  h.frame(draw);
  EXPECT_EQ(h.log().find("Jellyfin")->min.y, scrolled);
}

TEST(NetworkTips, FourTextsAndTheLastNamesTheComputerTwice) {
  const auto tips = network_tips();
  ASSERT_EQ(tips.size(), 4u);
  EXPECT_EQ(tips[0],
            "Connect this Mac to the router with an Ethernet cable. Wi-Fi at both ends shares "
            "the same radio time and adds delay and jitter.");
  EXPECT_EQ(tips[1],
            "Put the Vision Pro on a 5 GHz or 6 GHz Wi-Fi network, close to the router, and on "
            "the same network as this Mac (not a guest network). 2.4 GHz is usually too slow and "
            "crowded for high-bitrate video.");
  EXPECT_EQ(tips[2],
            "Allow Vorelan Server when macOS asks for incoming connections (the card below opens "
            "the settings).");
  EXPECT_EQ(tips[3],
            "A VPN on this Mac can hide it from the headset or add delay: switch it off while "
            "watching if the headset cannot find this Mac.");
  PageHarness h;
  model::AppModel model;
  const auto& log = h.frame([&](Ui& ui) { network_page(ui, model); });
  // The texts come from network_tips, and this checks that the page draws each of them.
  for (const auto& tip : tips) EXPECT_NE(log.find(tip), nullptr) << tip;
  EXPECT_NE(log.find("Connection tips"), nullptr);
}

TEST_F(PageFrame, AnEmptyLibraryOffersTheFolders) {
  // The filter matches nothing, but the library has no titles at all. The offer to add folders
  // must win over "No title matches".
  model_.library.filter = "zzz";
  const auto& log = h_.frame(draw());
  EXPECT_NE(log.find("No titles yet"), nullptr);
  EXPECT_NE(log.find("Add a folder in the Folders panel. New files show up here when they have "
                     "finished copying."),
            nullptr);
  EXPECT_EQ(log.find("Your titles appear here once the library folders are read."), nullptr);
  ASSERT_TRUE(h_.click("Go to Folders", draw()));
  ASSERT_EQ(commands_.size(), 1u);
  // "Go to Folders" leads to the Sources page, where the Folders section is.
  EXPECT_EQ(commands_[0].get_if<cmd::ShowPanel>()->panel, Panel::Sources);
}

TEST_F(PageFrame, ALibraryWithTitlesShowsItsCountsAndNoEmptyState) {
  // One of the two rows is a short clip, hence "1 hidden" on the toggle. The summary is filled in
  // separately and supplies the counts line: its 3 parts could not be told from two rows.
  model_.library.replace_rows({row(1, "Northern Lights"), row(2, "Promo", true)});
  model_.library.summary.items = 2;
  model_.library.summary.parts = 3;
  const auto& log = h_.frame(draw());
  EXPECT_EQ(log.find("No titles yet"), nullptr);
  EXPECT_EQ(log.find("No title matches"), nullptr);
  EXPECT_NE(log.find("2 titles, 3 parts"), nullptr);
  const auto* toggle = log.find("Show short clips (1 hidden)");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->hover_text, "Short clips such as promos are hidden, like on the headset");
  // Filter field left of "Rescan", both at the right end of the title's row.
  const auto* filter = log.find("Filter titles");
  const auto* rescan = log.find("Rescan");
  ASSERT_TRUE(filter && rescan);
  EXPECT_LT(filter->max.x, rescan->min.x);
  // The area is 1180 wide, so the button ends one window padding before that.
  EXPECT_NEAR(rescan->max.x, 1180.0f - ImGui::GetStyle().WindowPadding.x, 1.0f);
  EXPECT_NEAR(filter->max.x - filter->min.x, 180.0f, 0.5f);

  // With the clips shown, the toggle's label loses its hidden count. The filter now matches
  // neither title, so the other empty state appears, the one for a library that does have titles.
  model_.library.show_short_clips = true;
  model_.library.filter = "nothing like it";
  const auto& filtered = h_.frame(draw());
  EXPECT_NE(filtered.find("Show short clips"), nullptr);
  EXPECT_NE(filtered.find("No title matches"), nullptr);
  EXPECT_NE(filtered.find("Change the filter, or show the short clips."), nullptr);
  ASSERT_TRUE(h_.click("Rescan", draw()));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_NE(commands_[0].get_if<cmd::Rescan>(), nullptr);
}

// Everything the frame and the pages draw has a glyph in the window's fonts: no "?" boxes.
TEST(PageFonts, EveryTextOfTheFrameAndPagesHasItsGlyphs) {
  PageHarness h;
  model::AppModel model;
  // The notice brings in a middle dot, a degree sign and an ellipsis, none of them ASCII. The
  // model lines after it add more states to draw: a missing tool, unsaved settings and a running
  // server.
  model.notices = {{"Saved \xC2\xB7 50\xC2\xB0 \xE2\x80\xA6", NoticeKind::Warning}};
  model.tools = jobs::tools::LocatedTools{};
  model.settings.edited.network.port = 1;
  model.server.state = {server::ServerState::Kind::Running, {}};
  for (Panel panel : model::kPanels) {
    model.page = panel;
    std::vector<UiCommand> commands;
    // Navigation, status bar and page are drawn in one frame, so one check of the missing glyphs
    // covers all three for this panel.
    h.frame([&](Ui& ui) {
      navigation(ui, model, commands);
      status_bar(ui, model);
      page_area(ui, model, commands);
    });
    EXPECT_EQ(h.missing_glyphs(), std::vector<std::string>{}) << model::panel_label(panel);
  }
  // The harness does see a missing glyph (Hebrew is in none of the window's fonts).
  h.frame([](Ui& ui) { ui.label("\u05D0"); });
  EXPECT_EQ(h.missing_glyphs(), std::vector<std::string>{"U+05D0 in \"\u05D0\""});
}

TEST(PageFonts, HeadingsUseSemiBoldAtTheirSizesAndBodyTextRegular) {
  PageHarness h;
  // The test calls ImGui::GetIO itself further down, which needs a current context, so the
  // harness's own is selected here and let go again at the end.
  ImGui::SetCurrentContext(h.context());
  struct Case {
    std::string_view family;
    float size;
    const char* face;
  };
  for (const Case& c : {Case{fonts::kProportional, 14, "proportional/instrument-sans"},
                        Case{fonts::kProportional, 12, "proportional/instrument-sans"},
                        Case{fonts::kHeading, 22, "heading/instrument-sans-semibold"},
                        Case{fonts::kHeading, 17, "heading/instrument-sans-semibold"},
                        Case{fonts::kHeading, 15, "heading/instrument-sans-semibold"}}) {
    const ImFont* font = h.fonts().font(c.family, c.size);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, c.size) << c.face;
    // A font can be merged from several sources. The first entry is the face it starts from, and
    // that tells regular from semi-bold.
    EXPECT_STREQ(font->ConfigData[0].Name, c.face);
  }
  // Text drawn without choosing a font uses this default, so body text is the regular face at 14.
  EXPECT_EQ(ImGui::GetIO().FontDefault, h.fonts().font(fonts::kProportional, 14));
  ImGui::SetCurrentContext(nullptr);
}

}  // namespace
}  // namespace keel::gui::panels
