/*
 * Draws the Library page frame by frame in a test harness and checks what it leaves behind: the
 * widgets it recorded, the state of the view model and the commands it returned. Records enter
 * through a rebuild of the view. A draw closure then runs the page over the shared model and
 * appends its commands to one list, which lasts for the whole test. Clicks are aimed at widgets
 * looked up in the log of the last drawn frame, so a frame must be drawn before a click, and
 * another one before its visible result is checked. The last tests use a second harness with the
 * size the page has inside the window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "model/library_fixture.hpp"
#include "pages/page_queries.hpp"

namespace keel::gui::panels {
namespace {

namespace dto = core::dto;
using gui::testing::PageHarness;
using model::testing::item;
using model::testing::item_id;
using namespace std::chrono_literals;

// Milliseconds since the epoch, 2023-11-14 22:13:20 UTC. It is fixed so that texts showing an age
// stay the same on any day: an item added 120'000 ms earlier reads "2 min ago" and hovers as
// 22:11.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The first widget of `kind` labelled `label`, or null.
const WidgetRecord* find(const WidgetLog& log, std::string_view kind, std::string_view label) {
  // Both strings must match exactly. The result points into the log's own widgets, so copy what
  // you need from it before that log changes.
  for (const auto& w : log.widgets) {
    if (w.kind == kind && w.label == label) return &w;
  }
  return nullptr;
}

// The titles come in the order the page recorded them, as copies that outlive the log. Rows that
// were not built are missing, which is what the tests of long lists count on.
std::vector<std::string> row_titles(const WidgetLog& log) {
  std::vector<std::string> out;
  for (const auto& w : log.widgets) {
    if (w.kind == "row") out.push_back(w.label);
  }
  return out;
}

// The Library page over a view built from records, collecting every frame's commands.
class LibraryPage : public ::testing::Test {
 protected:
  // The revision matters where a command is checked, because the command carries the revision it
  // was based on. Calling this again in one test stands for the library changing under an open
  // page.
  void show(std::vector<dto::ItemRecord> items, std::uint64_t revision = 7) {
    model_.library.rebuild(*model::testing::snapshot(revision, std::move(items)), kNow);
  }
  // Commands are appended and not replaced, so one from any frame the harness draws during a click
  // is kept, and one sent twice would show up in the count.
  PageHarness::Draw draw() {
    return [this](Ui& ui) {
      for (auto& c : library_page(ui, model_)) commands_.push_back(std::move(c));
    };
  }
  const WidgetLog& frame() { return h_.frame(draw()); }
  // Selects a title and draws until its details panel has taken the height its content needs
  // (measured on the frame it opens).
  void open(std::uint64_t n) {
    view().select(item_id(n));
    frame();
    frame();
  }
  // Looks in the last drawn frame and returns false if the widget is not there, which lets a test
  // stop with ASSERT_TRUE. It does not look at `enabled`: a true result means that the click was
  // made, not that the button acted on it.
  bool click(std::string_view kind, std::string_view label) {
    const auto* w = find(h_.log(), kind, label);
    if (w == nullptr) return false;
    h_.click_at(w->centre(), draw());
    return true;
  }
  // Opens the combo box of the grid row `row` and picks `entry` from its list.
  bool choose(std::string_view row, std::string_view entry) {
    const auto& widgets = h_.log().widgets;
    // The combo carries its current value as its label, so it cannot be found by the row's name.
    // The search finds the row's label first and takes the next combo recorded after it. If the
    // label is missing, the second search starts at the end and the method returns false.
    auto label = std::find_if(widgets.begin(), widgets.end(),
                              [&](const WidgetRecord& w) { return w.label == row; });
    auto combo =
        std::find_if(label, widgets.end(), [](const WidgetRecord& w) { return w.kind == "combo"; });
    if (combo == widgets.end()) return false;
    h_.click_at(combo->centre(), draw());
    frame();  // the list is placed on its second frame
    if (!click("choice", entry)) return false;
    // Draws the chosen value, so that the next lookup sees the new state and not the open list.
    frame();
    return true;
  }
  // Scrolls the details to their end, with the pointer over `label`.
  void reveal(std::string_view label) {
    // A missing label makes this do nothing. The test then fails at its next click or lookup.
    const auto* w = h_.log().find(label);
    if (w == nullptr) return;
    // The position is taken once, before scrolling, because the label moves away with the content
    // while the pointer has to stay over the panel. A negative wheel value moves towards the end.
    const ImVec2 at = w->centre();
    for (int i = 0; i < 5; ++i) h_.scroll_at(at, -5.0f, draw());
    frame();
  }
  model::LibraryView& view() { return model_.library; }

  PageHarness h_;
  model::AppModel model_;
  // Not emptied between steps: a test that sends two commands finds the second at index 1.
  std::vector<UiCommand> commands_;
};

// The values are chosen for their texts: 3 << 30 bytes reads "3.0 GiB", and 3725 s is 1 h, 2 min
// and 5 s, "1:02:05". The size is set for the whole title, so it stays 3.0 GiB with any number of
// parts. No overrides are set here, so the page starts from the detected format.
dto::ItemRecord titled(std::uint64_t n, std::string title, std::size_t parts = 1) {
  auto it = item(n, std::move(title), parts, kNow - 120'000);
  it.total_bytes = 3ull << 30;
  it.duration_sec = 3725;
  it.stereo.projection = dto::Projection::Equirect180;
  it.stereo.layout = dto::Layout::SbsHalf;
  it.stereo.source = dto::StereoSource::Filename;
  return it;
}

TEST_F(LibraryPage, RowsShowEachTitleWithItsCellsAndNoCommand) {
  show({titled(1, "Northern Lights"), titled(2, "Alps Tour", 3)});
  const auto& log = frame();
  EXPECT_EQ(row_titles(log), (std::vector<std::string>{"Northern Lights", "Alps Tour"}));
  for (const char* header : {"Title", "Parts", "Format", "State", "Added", "Length", "Size"}) {
    const auto* h = find(log, "label", header);
    ASSERT_NE(h, nullptr) << header;
    EXPECT_TRUE(h->strong) << header;
  }
  // The Parts cell of "Alps Tour", the title made with three parts.
  EXPECT_NE(find(log, "label", "3"), nullptr);
  EXPECT_NE(find(log, "label", "1:02:05"), nullptr);
  EXPECT_NE(find(log, "label", "3.0 GiB"), nullptr);
  // The cell shows the age and its hover text the exact time, to the minute: kNow less two minutes
  // is 22:11:20.
  EXPECT_EQ(find(log, "label", "2 min ago")->hover_text, "2023-11-14 22:11 UTC");
  EXPECT_EQ(find(log, "label", "Ready")->hover_text, "Ready");
  // One toggle only: the one-part title has none. No thumbnail yet: the placeholder.
  EXPECT_EQ(log.all("Show parts").size(), 1u);
  std::size_t thumbs = 0;
  for (const auto& w : log.widgets) thumbs += w.kind == "thumb";
  EXPECT_EQ(thumbs, 2u);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(LibraryPage, TheToggleOpensAndClosesThePartsWithoutSelecting) {
  show({titled(1, "Alps Tour", 3), titled(2, "Beach", 1)});
  // Put straight into the set, because a title of one part has no toggle to click.
  view().expanded.insert(item_id(2));  // one part: never any part rows
  frame();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  ASSERT_TRUE(click("button", "Show parts"));
  const auto& open = frame();
  EXPECT_TRUE(view().expanded.contains(item_id(1)));
  EXPECT_FALSE(view().selected);
  const auto* hide = find(open, "button", "Hide parts");
  ASSERT_NE(hide, nullptr);
  EXPECT_TRUE(hide->selected);
  const auto* part = find(open, "label", "Part 1   Alps Tour pt1.mp4");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->hover_text, "Alps Tour pt1.mp4");
  // The expected colour follows the harness's theme, so the check holds in dark and in light.
  EXPECT_EQ(part->colour, Rgba{h_.dark() ? palette(true).text_muted : palette(false).text_muted});
  EXPECT_EQ(find(open, "label", "Part 1   Beach pt1.mp4"), nullptr);
  // A title row and three part rows: 44 + 3 x 26 points and four spacings to the next title.
  const auto* first = find(open, "row", "Alps Tour");
  const auto* next = find(open, "row", "Beach");
  ASSERT_TRUE(first && next);
  EXPECT_FLOAT_EQ(next->min.y - first->min.y, 44.0f + 3 * 26.0f + 4 * spacing);

  ASSERT_TRUE(click("button", "Hide parts"));
  const auto& closed = frame();
  // Closing one title takes out its own id and leaves the other entries of the set alone.
  EXPECT_TRUE(view().expanded.contains(item_id(2)));
  EXPECT_FALSE(view().expanded.contains(item_id(1)));
  EXPECT_EQ(find(closed, "label", "Part 1   Alps Tour pt1.mp4"), nullptr);
  EXPECT_FALSE(view().selected);
}

TEST_F(LibraryPage, FilterAndShortClipSwitchNarrowTheRows) {
  auto promo = titled(3, "Trailer Ocean");
  // The one short clip, which is why the switch reads "1 hidden" whenever it is off in the cases
  // below.
  promo.short_clip = true;
  show({titled(1, "Ocean Deep"), titled(2, "Mountain"), promo});
  struct Case {
    const char* filter;
    bool short_clips;
    std::vector<std::string> rows;
    const char* switch_text;
  };
  // "  OCEAN " has to find "Ocean Deep" and "Trailer Ocean", so the filter ignores outer spaces
  // and case. With the switch off, "ocean" finds only the first, since a short clip stays hidden
  // even when its title matches.
  const Case cases[] = {
      {"", false, {"Ocean Deep", "Mountain"}, "Show short clips (1 hidden)"},
      {"", true, {"Ocean Deep", "Mountain", "Trailer Ocean"}, "Show short clips"},
      {"  OCEAN ", true, {"Ocean Deep", "Trailer Ocean"}, "Show short clips"},
      {"ocean", false, {"Ocean Deep"}, "Show short clips (1 hidden)"},
      {"volcano", true, {}, "Show short clips"},
  };
  for (const auto& c : cases) {
    view().filter = c.filter;
    view().show_short_clips = c.short_clips;
    const auto& log = frame();
    EXPECT_EQ(row_titles(log), c.rows) << c.filter << " " << c.short_clips;
    EXPECT_NE(find(log, "checkbox", c.switch_text), nullptr) << c.filter;
    // Checked in both directions: the note appears when no row is left and is absent otherwise.
    EXPECT_EQ(log.find("No title matches") != nullptr, c.rows.empty()) << c.filter;
  }
  // The switch itself shows the clips.
  view().filter.clear();
  view().show_short_clips = false;
  // The last case left the switch on and its label without a count. A new frame is needed before
  // the label with "(1 hidden)" can be found and clicked.
  frame();
  ASSERT_TRUE(click("checkbox", "Show short clips (1 hidden)"));
  EXPECT_TRUE(view().show_short_clips);
  EXPECT_EQ(row_titles(frame()).size(), 3u);
}

TEST_F(LibraryPage, StripesFollowTheDisplayLinesAndOnlyLinesInViewAreBuilt) {
  std::vector<dto::ItemRecord> items;
  for (std::uint64_t i = 0; i < 10'000; ++i)
    items.push_back(titled(i + 1, "Film " + std::to_string(i)));
  show(std::move(items));
  const auto& top = frame();
  const auto rows = row_titles(top);
  ASSERT_FALSE(rows.empty());
  // Without skipping the lines out of view, the log would hold 10,000 rows. The bound leaves room
  // for changes of height and still catches that.
  EXPECT_LT(rows.size(), 30u);
  EXPECT_EQ(rows.front(), "Film 0");
  // The wheel reaches the last title: the table is as high as all its lines.
  const auto* any = find(top, "row", "Film 0");
  for (int i = 0; i < 400; ++i) h_.scroll_at(any->centre(), -100.0f, draw());
  const auto end = row_titles(frame());
  ASSERT_FALSE(end.empty());
  // Ids start at 1 and names at 0, so the last of 10,000 records is "Film 9999".
  EXPECT_EQ(end.back(), "Film 9999");
  EXPECT_LT(end.size(), 30u);
}

TEST_F(LibraryPage, SelectingATitleShowsItsDetailsAndCloseHidesThem) {
  show({titled(1, "Northern Lights"), titled(2, "Alps Tour", 2)});
  frame();
  EXPECT_EQ(h_.log().find("This title"), nullptr);
  ASSERT_TRUE(click("row", "Alps Tour"));
  // The view changes during the click itself, while the details and the row's mark are looked up
  // in the frame drawn after it.
  EXPECT_EQ(view().selected, item_id(2));
  const auto& log = frame();
  EXPECT_TRUE(find(log, "row", "Alps Tour")->selected);
  EXPECT_FALSE(find(log, "row", "Northern Lights")->selected);
  EXPECT_NE(log.find("This title"), nullptr);
  EXPECT_NE(log.find("2 files, 3.0 GiB, 1:02:05"), nullptr);
  EXPECT_NE(log.find("The files are played as one title. If they do not belong together, show "
                     "each as its own title."),
            nullptr);
  // The bar reads, from left to right, the title, the pill and the actions.
  std::vector<float> xs;
  // Listed in the order expected on screen. Each left edge is collected in this order, so a sorted
  // list proves the order from left to right.
  for (const char* b :
       {"Apply", "Undo changes", "Automatic format", "Delete from disk...", "Close"}) {
    const auto* w = find(log, "button", b);
    ASSERT_NE(w, nullptr) << b;
    xs.push_back(w->min.x);
  }
  EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
  EXPECT_LT(find(log, "label", "Alps Tour")->max.x, xs.front());
  // Nothing has been edited and the record holds no overrides, so there is nothing to apply, to
  // undo or to reset.
  for (const char* off : {"Apply", "Undo changes", "Automatic format"}) {
    EXPECT_FALSE(find(log, "button", off)->enabled) << off;
  }
  // The details' thumbnail, large, beside the row's small one.
  std::size_t thumbs = 0;
  for (const auto& w : log.widgets) thumbs += w.kind == "thumb";
  EXPECT_EQ(thumbs, 3u);

  // Clicking the selected row again keeps the editor and its unsaved changes.
  view().edit->edited.swap_eyes = true;
  ASSERT_TRUE(click("row", "Alps Tour"));
  ASSERT_TRUE(view().edit);
  EXPECT_EQ(view().edit->edited.swap_eyes, true);

  frame();
  ASSERT_TRUE(click("button", "Close"));
  EXPECT_FALSE(view().selected);
  EXPECT_FALSE(view().edit);
  EXPECT_EQ(frame().find("This title"), nullptr);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(LibraryPage, ChoicesAreAppliedAsSetOverridesOfTheTitleAsShown) {
  show({titled(1, "Alps Tour", 2)}, 41);
  open(1);
  ASSERT_TRUE(choose("Layout", "Over/under (full height)"));
  // The projection is chosen before the field of view for two reasons: the row for the field of
  // view depends on the projection, and a change of projection can drop a value that does not fit
  // it.
  ASSERT_TRUE(choose("Projection", "Fisheye dome"));
  const auto& fisheye = frame();
  ASSERT_NE(fisheye.find("Field of view"), nullptr);
  ASSERT_TRUE(choose("Eyes", "Swap left and right"));
  ASSERT_TRUE(choose("Field of view", "190\u00B0"));
  const auto& log = frame();
  EXPECT_TRUE(find(log, "button", "Apply")->enabled);
  EXPECT_TRUE(find(log, "button", "Undo changes")->enabled);
  ASSERT_TRUE(click("button", "Apply"));
  ASSERT_EQ(commands_.size(), 1u);
  const auto* set = commands_[0].get_if<cmd::SetOverrides>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->item_id, item_id(1));
  // The whole struct is compared, so a field that nobody chose, such as the title, must stay unset
  // and not be filled with the detected value.
  EXPECT_EQ(*set->overrides, (dto::Overrides{.layout = dto::Layout::OuFull,
                                             .swap_eyes = true,
                                             .projection = dto::Projection::Fisheye,
                                             .fov_deg = 190}));
  const auto& row = view().rows()[0];
  // The command names the revision and the part ids on which the user's choice was based, here
  // revision 41 and both parts.
  EXPECT_EQ(set->seen, (core::library::TitleSeen{41, {row.parts[0].id, row.parts[1].id}}));
  // Applying leaves the editor as it is until the library answers.
  EXPECT_TRUE(view().edit->is_dirty());
}

TEST_F(LibraryPage, AutomaticFormatAndUndoChanges) {
  auto saved = titled(1, "Alps Tour");
  // A custom title is an override but not a choice of format, so "Automatic format" has nothing to
  // reset and starts disabled.
  saved.overrides = dto::Overrides{.title = std::string("My Alps")};
  show({saved});
  view().select(item_id(1));
  frame();
  EXPECT_FALSE(find(h_.log(), "button", "Automatic format")->enabled);
  ASSERT_TRUE(choose("Layout", "Side by side (full width)"));
  EXPECT_TRUE(find(h_.log(), "button", "Automatic format")->enabled);
  ASSERT_TRUE(click("button", "Automatic format"));
  const auto& reset = frame();
  EXPECT_FALSE(find(reset, "button", "Automatic format")->enabled);
  // Back to the saved choices, the custom title untouched: nothing left to apply.
  EXPECT_FALSE(find(reset, "button", "Apply")->enabled);
  EXPECT_EQ(view().edit->edited.title, "My Alps");

  ASSERT_TRUE(choose("Projection", "Flat screen"));
  // Changes the text as well as the projection, so that undoing has to restore both. The blank
  // text differs from the saved "My Alps" and counts as a change.
  view().edit->set_title_text("   ");
  EXPECT_TRUE(find(frame(), "button", "Apply")->enabled);
  ASSERT_TRUE(click("button", "Undo changes"));
  EXPECT_FALSE(view().edit->is_dirty());
  // `title_text` is what the field holds and `edited.title` is the override made from it, so the
  // text is checked on its own here.
  EXPECT_EQ(view().edit->title_text, "My Alps");
  EXPECT_FALSE(find(frame(), "button", "Apply")->enabled);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(LibraryPage, TheProjectionKeepsOnlyAFieldOfViewItAllows) {
  struct Case {
    std::optional<dto::Projection> held;
    std::optional<std::uint16_t> fov;
    const char* choose;
    std::optional<std::uint16_t> want;
  };
  // A field of view survives a new projection only if that projection allows it: 190 is dropped by
  // the flat screen, 180 is kept by the fisheye dome, and 360 fits the VR360 sphere but not the
  // VR180 dome. An empty `held` means that the title followed its detected projection until the
  // choice.
  const Case cases[] = {
      {dto::Projection::Fisheye, 190, "Flat screen", std::nullopt},
      {dto::Projection::Equirect180, 180, "Fisheye dome", 180},
      {std::nullopt, 360, "VR360 sphere", 360},
      {std::nullopt, 360, "VR180 dome", std::nullopt},
      {dto::Projection::Fisheye, 200, "Fisheye dome", 200},  // the same again: nothing changes
  };
  for (const auto& c : cases) {
    auto it = titled(1, "Alps Tour");
    it.overrides = dto::Overrides{.projection = c.held, .fov_deg = c.fov};
    show({it});
    // Each case uses the same id. Clearing the selection first makes the next one start from this
    // case's overrides and not from the edits of the case before.
    view().select(std::nullopt);
    view().select(item_id(1));
    frame();
    ASSERT_TRUE(choose("Projection", c.choose)) << c.choose;
    EXPECT_EQ(view().edit->edited.fov_deg, c.want) << c.choose;
  }
}

TEST_F(LibraryPage, TheFieldOfViewRowFollowsTheChosenOrDetectedProjection) {
  auto fisheye = titled(1, "Dome");
  // No override is set on this title or the next, so the row has to follow the detected
  // projection.
  fisheye.stereo.projection = dto::Projection::Fisheye;
  auto flat = titled(2, "Screen");
  flat.stereo.projection = dto::Projection::Flat;
  auto unknown = titled(3, "Odd");
  unknown.overrides = dto::Overrides{.layout = dto::Layout::Unknown};
  show({fisheye, flat, unknown});
  view().select(item_id(1));
  EXPECT_NE(frame().find("Field of view"), nullptr);
  view().select(item_id(2));
  EXPECT_EQ(frame().find("Field of view"), nullptr);
  // A stored unknown layout reads "Unknown" and no entry of the list is marked.
  view().select(item_id(3));
  frame();
  // A combo is recorded under its current value, so finding one named "Unknown" proves what the
  // row reads.
  ASSERT_NE(find(h_.log(), "combo", "Unknown"), nullptr);
  ASSERT_TRUE(click("combo", "Unknown"));
  const auto& list = frame();
  std::size_t entries = 0;
  for (const auto& w : list.widgets) {
    if (w.kind != "choice") continue;
    ++entries;
    EXPECT_FALSE(w.selected) << w.label;
  }
  // Guards the loop above, which would pass without checking anything if the list had not opened.
  EXPECT_EQ(entries, 7u);
  // The title field's hint is the row's title.
  EXPECT_NE(find(list, "field", "Odd"), nullptr);
}

TEST_F(LibraryPage, DeleteAsksFirstAndSendsOnlyOnYes) {
  show({titled(1, "Alps Tour", 3)}, 12);
  open(1);
  ASSERT_TRUE(click("button", "Delete from disk..."));
  EXPECT_TRUE(view().delete_confirm_open);
  EXPECT_TRUE(commands_.empty());
  const auto& asking = frame();
  const auto* question =
      asking.find("Delete its 3 files (3.0 GiB) from this Mac? This cannot be undone.");
  ASSERT_NE(question, nullptr);
  // The question gives the number of files and its hover text names them, one per line.
  EXPECT_EQ(question->hover_text, "Alps Tour pt1.mp4\nAlps Tour pt2.mp4\nAlps Tour pt3.mp4");
  EXPECT_EQ(question->colour, Rgba{palette(true).bad});
  // While the question is open, the button that opened it is disabled.
  EXPECT_FALSE(find(asking, "button", "Delete from disk...")->enabled);

  // "Cancel" closes the question and sends nothing.
  ASSERT_TRUE(click("button", "Cancel"));
  EXPECT_FALSE(view().delete_confirm_open);
  EXPECT_TRUE(find(frame(), "button", "Delete from disk...")->enabled);
  EXPECT_TRUE(commands_.empty());

  ASSERT_TRUE(click("button", "Delete from disk..."));
  frame();
  // Right after it appears the confirming button is inert (a double-click cannot delete).
  EXPECT_FALSE(find(h_.log(), "button", "Yes, delete")->enabled);
  // Moves the harness's clock past the short time in which the button is inert. The frame after it
  // is needed to draw the button enabled before the click.
  h_.advance(400ms);
  frame();
  ASSERT_TRUE(click("button", "Yes, delete"));
  EXPECT_FALSE(view().delete_confirm_open);
  ASSERT_EQ(commands_.size(), 1u);
  const auto* del = commands_[0].get_if<cmd::DeleteTitle>();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->item_id, item_id(1));
  const auto& row = view().rows()[0];
  // Three part ids at revision 12: the delete is tied to the files that the question listed.
  EXPECT_EQ(del->seen,
            (core::library::TitleSeen{12, {row.parts[0].id, row.parts[1].id, row.parts[2].id}}));
}

TEST_F(LibraryPage, TheQuestionNamesOneFileAndSelectingAnotherTitleClosesIt) {
  show({titled(1, "Beach"), titled(2, "Alps Tour")});
  view().select(item_id(1));
  // Set after the selection, because a change of selection closes the question. Otherwise a
  // question asked about one title could be answered for another.
  view().delete_confirm_open = true;
  EXPECT_NE(frame().find("Delete its file (3.0 GiB) from this Mac? This cannot be undone."),
            nullptr);
  ASSERT_TRUE(click("row", "Alps Tour"));
  EXPECT_FALSE(view().delete_confirm_open);
  EXPECT_EQ(frame().find("Delete its file (3.0 GiB) from this Mac? This cannot be undone."),
            nullptr);
}

TEST_F(LibraryPage, SplitAndJoinSendTheSavedChoicesOnly) {
  auto two = titled(1, "Alps Tour", 2);
  two.overrides = dto::Overrides{.title = std::string("Alps")};
  auto piece = titled(2, "Beach");
  piece.overrides = dto::Overrides{.split = true};
  show({two, piece});
  view().select(item_id(1));
  view().edit->edited.swap_eyes = true;  // unsaved
  frame();
  // The split button may lie below the visible part of the details here, and a click needs it on
  // screen.
  reveal("This title");
  ASSERT_TRUE(click("button", "Split into separate titles"));
  ASSERT_EQ(commands_.size(), 1u);
  // The saved title goes along with the split, because the command carries a full set of
  // overrides. The unsaved `swap_eyes` is left out.
  EXPECT_EQ(*commands_[0].get_if<cmd::SetOverrides>()->overrides,
            (dto::Overrides{.title = std::string("Alps"), .split = true}));

  // A piece of a split title offers to join, even with one part.
  view().select(item_id(2));
  const auto& log = frame();
  EXPECT_NE(log.find("These files were split into separate titles. Joining them makes one title "
                     "again."),
            nullptr);
  reveal("This title");
  ASSERT_TRUE(click("button", "Join the parts again"));
  ASSERT_EQ(commands_.size(), 2u);
  // Joining clears `split`, its only override, so the result equals a record without any choices.
  EXPECT_EQ(*commands_[1].get_if<cmd::SetOverrides>()->overrides, dto::Overrides{});
  // A title of one part that was never split has no such note.
  view().select(std::nullopt);
  show({titled(3, "Solo")});
  view().select(item_id(3));
  const auto& solo = frame();
  EXPECT_EQ(solo.find("Split into separate titles"), nullptr);
  EXPECT_EQ(solo.find("Join the parts again"), nullptr);
}

TEST_F(LibraryPage, OverviewNotesMissingPartsUnknownLengthAndALayoutToChoose) {
  auto gappy = titled(1, "Saga", 2);
  // Both missing numbers have to appear in one warning and in the row's label, joined by a comma.
  gappy.missing_parts = {2, 3};
  gappy.duration_sec.reset();
  auto ask = titled(2, "Puzzle");
  ask.stereo.needs_choice = true;
  show({gappy, ask});
  view().select(item_id(1));
  const auto& log = frame();
  const auto* warning = log.find("Part 2, 3 is missing: the title plays once it is complete.");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->colour, Rgba{palette(true).warning});
  // With the duration reset, a dash takes the place of the length.
  EXPECT_NE(log.find("2 files, 3.0 GiB, -"), nullptr);
  // The suffix is part of the row's label, so this row cannot be found by the bare title "Saga".
  EXPECT_NE(find(log, "row", "Saga  (part 2, 3 missing)"), nullptr);

  view().select(item_id(2));
  const auto& choose = frame();
  EXPECT_NE(choose.find("The headset will ask which layout this is"), nullptr);
  const std::string source = model::stereo_source_text(view().rows()[1].stereo);
  // Built from the view's own strings, so the check follows their wording. The usual line with the
  // format and its source must give way to the note that the headset will ask.
  EXPECT_EQ(choose.find(view().rows()[1].stereo_text + "  (" + source + ")"), nullptr);
}

TEST_F(LibraryPage, AFilterThatMatchesNothingKeepsTheDetails) {
  show({titled(1, "Alps Tour")});
  view().select(item_id(1));
  view().filter = "nothing";
  const auto& log = frame();
  EXPECT_NE(log.find("No title matches"), nullptr);
  EXPECT_NE(log.find("This title"), nullptr);
  // The selected title leaves the library: no panel, no command.
  show({titled(2, "Other")}, 8);
  const auto& gone = frame();
  EXPECT_EQ(gone.find("This title"), nullptr);
  EXPECT_FALSE(view().selected);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(LibraryPage, ALongTitleIsCutBeforeThePillAndShownWholeOnHover) {
  const std::string long_title(300, 'W');
  show({titled(1, long_title)});
  view().select(item_id(1));
  const auto& log = frame();
  const WidgetRecord* heading = nullptr;
  for (const auto& w : log.widgets) {
    // The row's cell is cut from the same title, so the heading is told apart by its text size of
    // 16 points.
    if (w.kind == "label" && w.hover_text == long_title && w.text_size == 16.0f) heading = &w;
  }
  ASSERT_NE(heading, nullptr);
  EXPECT_TRUE(heading->label.ends_with("\u2026"));
  const auto* pill_text = find(log, "label", "Ready");
  const auto* apply = find(log, "button", "Apply");
  ASSERT_TRUE(pill_text && apply);
  EXPECT_LT(heading->max.x, pill_text->min.x);
  EXPECT_LT(pill_text->max.x, apply->min.x);
  // The row's title is cut in its column too.
  const auto* cell = find(log, "label", long_title);
  // Cut texts are recorded as they are drawn. A label with all 300 letters would mean that a
  // column let the title run over.
  EXPECT_EQ(cell, nullptr);
  // The ellipsis lies outside ASCII, so this also proves that the loaded font can draw it.
  EXPECT_TRUE(h_.missing_glyphs().empty());
}

TEST_F(LibraryPage, TheTitleFieldShowsAWholeTitleAndEveryControlIsAsWideAsItsText) {
  show({titled(1, "Skyfall Harbour (2021) 3", 2)});
  view().select(item_id(1));
  for (const bool dark : {true, false}) {
    h_.set_dark(dark);
    // The first frame after a change of theme is drawn but not measured. The checks use the
    // second.
    frame();
    const auto& log = frame();
    const auto* field = find(log, "field", "Skyfall Harbour (2021) 3");
    ASSERT_NE(field, nullptr);
    // The field's text gets at least its 130 points, and room for the title it hints.
    EXPECT_GE(field->max.x - field->min.x, 130.0f);
    // Compared with an empty list, and not by calling `empty()`, so that a failure prints the
    // controls that are too narrow.
    EXPECT_EQ(panels::testing::narrow_controls(log, h_.context()), std::vector<std::string>{})
        << (dark ? "dark" : "light");
  }
}

TEST_F(LibraryPage, TheSelectedRowStaysInViewAboveTheDetails) {
  std::vector<dto::ItemRecord> items;
  // Forty rows of 44 points need at least 1760 points, far more than the table shows, so some row
  // has to sit near its lower edge.
  for (std::uint64_t n = 1; n <= 40; ++n) items.push_back(titled(n, "Title " + std::to_string(n)));
  show(std::move(items));
  const auto& first = frame();
  // The lowest title row drawn whole in the table, clicked: the details open under it.
  const WidgetRecord* low = nullptr;
  for (const auto& w : first.widgets) {
    // Rows are recorded from top to bottom, so the last one that passes the limit is the lowest.
    if (w.kind == "row" && w.max.y <= 700.0f) low = &w;
  }
  ASSERT_NE(low, nullptr);
  // Copied before the click, because the frames that follow bring a new log.
  const std::string title = low->label;
  h_.click_at(low->centre(), draw());
  ASSERT_TRUE(view().selected);
  // Opening the details takes height from the table, and the layout needs a few frames to settle
  // before positions are compared.
  for (int i = 0; i < 4; ++i) frame();
  const auto& log = h_.log();
  const auto* row = find(log, "row", title);
  ASSERT_NE(row, nullptr) << title;
  EXPECT_TRUE(row->selected);
  const auto* close = find(log, "button", "Close");
  ASSERT_NE(close, nullptr);
  // The details' bar holds "Close", so a row that ends above this button is not covered by the
  // panel.
  EXPECT_LE(row->max.y, close->min.y) << title;
}

// The page as the window shows it at its default size, 1180 by 720 points: without the
// navigation column, the status bar and the page's wider margins.
class LibraryPageInTheWindow : public LibraryPage {
 protected:
  // Gives 976 by 678 points. This class has its own `h_`, which hides the one in the base, and so
  // it repeats `draw`, `frame` and `click`: the base versions are not virtual and would use the
  // other harness. `show`, `view`, the model and the command list are shared. Don't call `open`,
  // `choose` or `reveal` from these tests, as they draw in the base's harness.
  LibraryPageInTheWindow() : h_(PageHarness::Options{{1180.0f - 184.0f - 20.0f, 720.0f - 42.0f}}) {}
  PageHarness::Draw draw() {
    return [this](Ui& ui) {
      // The inside of the panel ends its padding above the page's lower edge.
      inner_bottom_ = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y -
                      ImGui::GetStyle().WindowPadding.y - 12.0f;
      for (auto& c : library_page(ui, model_)) commands_.push_back(std::move(c));
    };
  }
  const WidgetLog& frame() { return h_.frame(draw()); }
  bool click(std::string_view label) {
    const auto* w = find(h_.log(), "button", label);
    if (w == nullptr) return false;
    h_.click_at(w->centre(), draw());
    return true;
  }
  // The button is drawn whole inside the panel, and a click on it counts without scrolling.
  void expect_in_view(std::string_view label) {
    const auto* button = find(frame(), "button", label);
    ASSERT_NE(button, nullptr) << label;
    EXPECT_LE(button->max.y, inner_bottom_) << label;
    // Counted before the click, since earlier steps of the same test may have sent commands.
    // Exactly one more must arrive.
    const auto before = commands_.size();
    ASSERT_TRUE(click(label));
    EXPECT_EQ(commands_.size(), before + 1) << label;
  }

  PageHarness h_;
  // Set by each run of the draw closure, from the ImGui window that is current at that moment. It
  // is zero until a frame has been drawn, so draw before comparing with it.
  float inner_bottom_ = 0.0f;
};

TEST_F(LibraryPageInTheWindow, SplitAndJoinShowWithoutScrollingAndThePanelKeepsItsHeight) {
  std::vector<dto::ItemRecord> items;
  items.push_back(titled(1, "Alps Tour", 2));
  auto piece = titled(2, "Beach part1");
  piece.overrides = dto::Overrides{.split = true};
  items.push_back(piece);
  // Fills the library up to forty titles, so that the table competes with the details for height.
  for (std::uint64_t n = 3; n <= 40; ++n) items.push_back(titled(n, "Title " + std::to_string(n)));
  show(std::move(items));

  view().select(item_id(1));
  frame();
  expect_in_view("Split into separate titles");
  view().select(item_id(2));
  frame();
  expect_in_view("Join the parts again");

  // The delete question does not move the panel: the bar's buttons stay where they were.
  view().select(item_id(1));
  frame();
  // Kept as a number, so that it can be compared with later frames. The comparisons are exact:
  // even a shift of a fraction of a point counts as a move.
  const float close_top = find(frame(), "button", "Close")->min.y;
  ASSERT_TRUE(click("Delete from disk..."));
  EXPECT_TRUE(view().delete_confirm_open);
  const auto& asking = frame();
  EXPECT_EQ(find(asking, "button", "Close")->min.y, close_top);
  ASSERT_NE(find(asking, "button", "Cancel"), nullptr);
  ASSERT_TRUE(click("Cancel"));
  EXPECT_EQ(find(frame(), "button", "Close")->min.y, close_top);

  // The table above keeps room for its rows.
  const auto& log = frame();
  std::size_t rows = 0;
  // Counts the rows whose lower edge lies above the bar, leaving out any that reach below it.
  for (const auto& w : log.widgets) rows += w.kind == "row" && w.max.y <= close_top ? 1 : 0;
  EXPECT_GE(rows, 3u);
}

TEST_F(LibraryPage, TheDeleteQuestionListsThePathsOfTheFiles) {
  // The snapshot is built by hand because the question reads the paths from the part index. The
  // item index, the part slots and the item list share this one record.
  auto record = std::make_shared<const dto::ItemRecord>(titled(1, "Alps Tour", 2));
  core::library::ItemIndex::Editor index{core::library::ItemIndex{}};
  index.put(record->id, record);
  core::library::PartIndex::Editor parts{core::library::PartIndex{}};
  for (std::uint32_t i = 0; i < record->parts.size(); ++i) {
    core::library::PartEntry entry;
    // `media` must hold a value before its path can be set. These paths are what the hover text
    // shows here, where the other delete test sees bare file names.
    entry.media = core::library::MediaSource{};
    entry.media->path = "/media/films/" + std::string(record->parts[i].file_name.view());
    parts.put(record->parts[i].id,
              core::library::PartSlot{record, i,
                                      std::make_shared<const core::library::PartEntry>(entry)});
  }
  core::library::SnapshotCounts counts;
  // The counts are passed to the snapshot separately, so the record has to be counted here.
  counts.count(*record);
  const core::library::LibrarySnapshot snap(3, 0, core::library::ItemList::from_ptrs({record}),
                                            std::move(index).done(), std::move(parts).done(), {},
                                            counts);
  view().rebuild(snap, kNow);
  view().select(item_id(1));
  view().delete_confirm_open = true;
  const auto* question =
      frame().find("Delete its 2 files (3.0 GiB) from this Mac? This cannot be undone.");
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->hover_text, "/media/films/Alps Tour pt1.mp4\n/media/films/Alps Tour pt2.mp4");
}

}  // namespace
}  // namespace keel::gui::panels

namespace keel::gui::panels {
namespace {

// A title longer than the Title field's cell keeps to the cell: the field ends before the
// title's overview column, and what it cannot show says so.
TEST_F(LibraryPageInTheWindow, ALongTitleStaysInsideTheTitleFieldsCell) {
  const std::string title =
      "The Extraordinarily Long Journey Across the Northern Fjords and Mountains (2022)";
  // Guards the test's premise: a shorter title might fit the field, and the checks for cutting
  // would then mean nothing.
  ASSERT_EQ(title.size(), 80u);
  show({titled(1, title)});
  view().select(item_id(1));
  frame();
  const auto& log = frame();
  const auto* field = find(log, "field", title);
  const auto* overview = find(log, "label", "This title");
  ASSERT_TRUE(field && overview);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The field must end at least one item spacing before the column on its right.
  EXPECT_LE(field->max.x, overview->min.x - spacing) << field->max.x << " " << overview->min.x;
  EXPECT_GE(field->max.x - field->min.x, kTitleFieldWidth);
  // The title it hints is cut with an ellipsis at the frame, and shown whole on hover.
  EXPECT_EQ(field->hover_text, title);
  // A typed title too long for the field: the same.
  view().edit->set_title_text(title + " Extended");
  // The field is still found by the saved title, because it is recorded under its hint and not
  // under the typed text. The hover text follows what was typed.
  EXPECT_EQ(find(frame(), "field", title)->hover_text, title + " Extended");
  // One that fits needs no hover text.
  view().edit->set_title_text("Fjords");
  EXPECT_EQ(find(frame(), "field", title)->hover_text, "");
}

}  // namespace
}  // namespace keel::gui::panels
