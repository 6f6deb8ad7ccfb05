/*
 * Draws the screens page over a hand-filled model and checks the widgets, paints and commands that
 * come out. A test sets model_, calls frame(), and looks labels up in the returned log; click()
 * goes the other way, from a widget in the log to a pointer press whose commands gather in
 * commands_. All times are offsets from kNow, which is also the model's clock, so ages and expiry
 * texts come out the same on each run. The pairing code's encoder and expiry phrase are also
 * tested directly, without a page.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "keel/gui/fonts/imgui_fonts.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/screens.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "pages/page_queries.hpp"

namespace keel::gui::panels {
namespace {

using namespace panels::testing;
using gui::testing::PageHarness;
using server::platform::DeviceClass;
using server::platform::ScreenEntry;
using server::platform::ScreenState;
using server::remote::DeviceKind;
using server::remote::DoorState;
using server::remote::PairedDevice;
using server::remote::RemoteView;

// Milliseconds, like the offsets taken from it: kNow - 30'000 is half a minute ago.
constexpr std::int64_t kNow = 1'700'000'000'000;

// A screen last heard from 30 seconds ago, which the page words as "just now". Tests overwrite the
// fields they care about.
ScreenEntry screen(std::string name, ScreenState state, bool gpu) {
  ScreenEntry s;
  // The id is copied from the name before the next line moves the name away; swapped, the id would
  // be taken from a moved-from string. Screens made with the same name also share an id.
  s.id = name;
  s.name = std::move(name);
  s.description = "HEVC 4K, enhanced";
  s.state = state;
  s.gpu = gpu;
  s.at_ms = kNow - 30'000;
  s.device_class = DeviceClass::Tv;
  return s;
}

// A client first seen two minutes ago, shown as "2 min ago". The address has to be a valid IP
// address, as make_address throws on other text.
transport::ClientEntry client(std::string ip, std::vector<transport::ConnectionEntry> conns) {
  transport::ClientEntry c;
  c.address = boost::asio::ip::make_address(ip);
  c.connections = std::move(conns);
  c.first_seen_ms = kNow - 120'000;
  c.last_seen_ms = kNow - 5'000;
  c.requests = 17;
  return c;
}

// Holds one page harness, the model it draws and the commands it has sent. commands_ is not
// emptied between frames or clicks, so counts in a test cover everything since the test began.
class ScreensPage : public ::testing::Test {
 protected:
  ScreensPage() {
    PageHarness::Options o;
    // The height bounds how many rows are in view, which the test with 2000 screens relies on; the
    // other tests need their whole content to fit.
    o.size = {1180.0f, 2400.0f};
    h_ = std::make_unique<PageHarness>(o);
    model_.now_ms = kNow;
  }

  // The callback captures the fixture and reads model_ when a frame is drawn, so a test can change
  // the model and call frame() again without building anything anew.
  PageHarness::Draw draw() {
    return [this](Ui& ui) {
      for (auto& c : screens::show(ui, model_)) commands_.push_back(std::move(c));
    };
  }
  // Two frames, because columns are fitted in the second to the content drawn in the first.
  // Positions read from the log are then the settled ones.
  const WidgetLog& frame() { return h_->frames(2, draw()); }
  // Draws first, so the position comes from the current model, then presses the centre of the last
  // match, not the first: the loop has no break. Where several buttons share a label, this decides
  // which one is hit. Returns false, without clicking, when nothing matches.
  bool click(std::string_view kind, std::string_view label) {
    frame();
    const WidgetRecord* found = nullptr;
    for (const auto& w : h_->log().widgets) {
      if (w.kind == kind && w.label == label) found = &w;
    }
    if (found == nullptr) return false;
    h_->click_at(found->centre(), draw());
    return true;
  }
  // Picks the commands of type T in the order they were sent. The pointers lead into commands_, so
  // read them before the next click or frame, as a command added then may move the vector's
  // storage.
  template <class T>
  std::vector<const T*> sent() const {
    std::vector<const T*> out;
    for (const auto& c : commands_) {
      if (const auto* t = c.get_if<T>()) out.push_back(t);
    }
    return out;
  }

  std::unique_ptr<PageHarness> h_;
  model::AppModel model_;
  std::vector<UiCommand> commands_;
};

TEST_F(ScreensPage, WithoutAGpuNameThePageAndEveryGpuBadgeSayThisComputer) {
  // The enhancer's name is still empty here, and both texts must then read "this computer" with no
  // possessive or gap left over.
  model_.screens = {screen("Living room", ScreenState::Playing, true)};
  const auto& log = frame();
  const std::string sentence =
      "Enhancement runs on this computer, one screen at a time: the first to start keeps it "
      "until two minutes after it stops, and other screens play the original meanwhile.";
  EXPECT_NE(log.find(sentence), nullptr);
  const auto* gpu = log.find("GPU");
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->hover_text, "This screen is enhanced on this computer now.");

  model_.enhancer = "Radeon 780M";
  const auto& named = frame();
  EXPECT_EQ(named.find("GPU")->hover_text,
            "This screen is enhanced on this computer's Radeon "
            "780M now.");
  EXPECT_NE(named.find("Enhancement runs on this computer's Radeon 780M, one screen at a time: "
                       "the first to start keeps it until two minutes after it stops, and other "
                       "screens play the original meanwhile."),
            nullptr);
}

TEST_F(ScreensPage, SectionsFollowTheModel) {
  // No remote view, no screens, no clients.
  const auto& empty = frame();
  EXPECT_EQ(empty.find("Away from home"), nullptr);
  EXPECT_NE(empty.find("Nothing played yet"), nullptr);
  EXPECT_NE(empty.find("Play a title in the Vorelan TV app (or another Jellyfin player) and it "
                       "shows here."),
            nullptr);
  EXPECT_NE(empty.find("Headsets"), nullptr);
  EXPECT_NE(empty.find("No headset has connected yet"), nullptr);
  EXPECT_NE(empty.find("Open the app on the Vision Pro: it finds this Mac by itself on the same "
                       "Wi-Fi network."),
            nullptr);
  // Without the away section the devices heading comes right after the note and its space.
  const float heading_top = empty.find("TVs, phones and tablets")->min.y;

  // An empty view is enough to bring the section in: what counts is that the model has a remote
  // view, not what is in it.
  model_.remote = RemoteView{};
  const auto& with_remote = frame();
  ASSERT_NE(with_remote.find("Away from home"), nullptr);
  EXPECT_LT(index_of(with_remote, "Away from home"),
            index_of(with_remote, "TVs, phones and tablets"));
  // The devices heading must move down by more than 16 points, which shows that the new section
  // takes up room above it and isn't drawn over it.
  EXPECT_GT(with_remote.find("TVs, phones and tablets")->min.y, heading_top + 16.0f);
}

TEST_F(ScreensPage, DeviceCellsShowWhatEachScreenReported) {
  auto tv = screen("Living room", ScreenState::Playing, true);
  tv.client = "Vorelan TV 2.1";
  tv.title = "Northern Lights";
  auto phone = screen("Kitchen phone", ScreenState::Paused, false);
  phone.device_class = DeviceClass::Handheld;
  auto headset = screen("Quest", ScreenState::Planned, false);
  headset.device_class = DeviceClass::Immersive;
  // 7'200'000 ms are two hours, giving the one "2 h ago" below; the other two screens keep the 30
  // seconds from screen() and give the two "just now".
  headset.at_ms = kNow - 7'200'000;
  model_.screens = {tv, phone, headset};
  const auto& log = frame();

  for (const char* header : {"Screen", "Kind", "Title", "Picture", "Last seen"}) {
    EXPECT_NE(log.find(header), nullptr) << header;
  }
  EXPECT_NE(log.find("Vorelan TV 2.1"), nullptr);
  for (const char* kind : {"TV", "Phone or tablet", "Headset"}) {
    // count() compares whole labels, so "Vorelan TV 2.1" and the heading "TVs, phones and tablets"
    // don't add to the count for "TV".
    EXPECT_EQ(count(log, "label", kind), 1u) << kind;
  }
  EXPECT_EQ(count(log, "label", "Playing"), 1u);
  EXPECT_EQ(count(log, "label", "Paused"), 1u);
  // Planned is the state shown to the user as "Starting".
  EXPECT_EQ(count(log, "label", "Starting"), 1u);
  // A title carries its hover text even when it fits its cell, unlike a screen's name, whose hover
  // text stays empty unless it is cut.
  EXPECT_EQ(log.find("Northern Lights")->hover_text, "Northern Lights");
  // Only the screen on the GPU carries the badge; every screen shows its picture.
  EXPECT_EQ(count(log, "label", "GPU"), 1u);
  EXPECT_EQ(count(log, "label", "HEVC 4K, enhanced"), 3u);
  EXPECT_EQ(count(log, "label", "just now"), 2u);
  EXPECT_EQ(count(log, "label", "2 h ago"), 1u);
  // A screen without a title: its pill, then an empty label.
  const std::size_t paused = index_of(log, "Paused");
  // index_of gives the log's size when the label is missing, so this check also keeps the next
  // line from reading past the end.
  ASSERT_LT(paused + 1, log.widgets.size());
  EXPECT_EQ(log.widgets[paused + 1].label, "");
}

TEST_F(ScreensPage, AStoppedScreenShowsItsPillAndTheDetailGoesOnTheSecondLine) {
  // Stopped but still flagged as on the GPU, so both pills are drawn in the same row.
  auto tv = screen("Living room", ScreenState::Stopped, true);
  tv.client = "Vorelan TV 2.1";
  model_.screens = {tv};
  const auto& log = frame();
  const auto* stopped = log.find("Stopped");
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->colour, Rgba{palette(h_->dark()).text_muted});
  // Pills: the small text on a fill of radius 9; the state and the GPU label alike.
  for (const char* text : {"Stopped", "GPU"}) {
    const auto* pill = log.find(text);
    ASSERT_NE(pill, nullptr) << text;
    EXPECT_EQ(pill->text_size, fonts::kSmallPx) << text;
    // Ties the fill to its text by position: it has to start exactly 8 points left of the text and
    // 2 above it. A text at x = 100 thus needs a fill starting at x = 92.
    const bool filled = std::any_of(log.paints.begin(), log.paints.end(), [&](const auto& p) {
      return p.kind == PaintRecord::Kind::Rect && !p.stroke && p.size == 9.0f &&
             p.min.x + 8.0f == pill->min.x && p.min.y + 2.0f == pill->min.y;
    });
    EXPECT_TRUE(filled) << text;
  }
  const auto* name = log.find("Living room");
  const auto* detail = log.find("Vorelan TV 2.1");
  ASSERT_TRUE(name && detail);
  EXPECT_FLOAT_EQ(detail->min.x, name->min.x);
  EXPECT_GE(detail->min.y, name->max.y);
}

// The arrow of a picture description and titles named in Latin Extended, Greek and Cyrillic are
// drawn with their own glyphs, never the toolkit's "?".
TEST_F(ScreensPage, EveryCharacterOfDescriptionsAndTitlesInTheseScriptsHasItsGlyph) {
  const char* titles[] = {"Dvo\u0159\u00E1k: Symphony No. 9", "\u0141\u00F3d\u017A by night",
                          "\u0421\u0442\u0430\u043B\u043A\u0435\u0440 (1979)",
                          "\u0391\u03B8\u03AE\u03BD\u03B1 \u2013 "
                          "\u0398\u03B5\u03C3\u03C3\u03B1\u03BB\u03BF\u03BD\u03AF\u03BA\u03B7",
                          "Tr\u01B0\u1EDDng S\u01A1n \u2264 \u2265 \u2212"};
  for (const char* title : titles) {
    // Each string goes in as name, title and client, so its characters are drawn in each of those
    // places, whatever text size they use.
    auto tv = screen(title, ScreenState::Playing, true);
    tv.title = title;
    tv.client = title;
    tv.description = "480p \u2192 720p \u00B7 Shader upscale";
    model_.screens.push_back(tv);
  }
  const auto& log = frame();
  // Makes sure the description was really drawn, and drawn whole. A cell left out or cut before
  // the arrow would have no glyph to miss, and the check below would pass for nothing.
  ASSERT_NE(log.find("480p \u2192 720p \u00B7 Shader upscale"), nullptr);
  // Compared with an empty list rather than tested for emptiness, so a failure prints the
  // characters that are missing.
  EXPECT_EQ(h_->missing_glyphs(), std::vector<std::string>{});
}

// Texts too long for their cells end with an ellipsis before the next column and are shown
// whole on hover; texts that fit are drawn as they are.
TEST_F(ScreensPage, TextsTooLongForTheirCellsEndWithAnEllipsis) {
  const std::string name = "The television in the upstairs guest bedroom, left of the window";
  const std::string title =
      "The Extraordinarily Long Journey Across the Northern Fjords and Mountains (2022)";
  const std::string picture =
      "480p \u2192 2160p \u00B7 Shader upscale \u00B7 Auto HDR \u00B7 Deepen blacks \u00B7 "
      "Frame interpolation to 48 fps \u00B7 HEVC Main 10";
  auto tv = screen(name, ScreenState::Playing, true);
  tv.title = title;
  tv.description = picture;
  model_.screens = {tv, screen("Kitchen", ScreenState::Paused, false)};
  const auto& log = frame();
  const auto* kind = log.find("Kind");
  const auto* title_header = log.find("Title");
  const auto* picture_header = log.find("Picture");
  const auto* last_seen = log.find("Last seen");
  ASSERT_TRUE(kind && title_header && picture_header && last_seen);
  const struct {
    // A reference, which holds because the three strings outlive the table.
    const std::string& whole;
    // The left edge of the header to the right: Kind for the name, Picture for the title, Last
    // seen for the picture. A cut text may reach this edge but not cross it.
    float next_column;
  } cases[] = {{name, kind->min.x}, {title, picture_header->min.x}, {picture, last_seen->min.x}};
  for (const auto& c : cases) {
    const WidgetRecord* cell = nullptr;
    for (const auto& w : log.widgets) {
      // A cut cell is known by its hover text being the whole string while its label is not.
      // Looking for the label itself would need the exact place of the cut, which depends on the
      // font and the column's width.
      if (w.kind == "label" && w.hover_text == c.whole && w.label != c.whole) cell = &w;
    }
    ASSERT_NE(cell, nullptr) << c.whole;
    EXPECT_TRUE(cell->label.ends_with("\u2026")) << cell->label;
    // The ellipsis takes three bytes in UTF-8, so dropping three leaves the kept text, which must
    // be an unchanged beginning of the whole.
    EXPECT_TRUE(c.whole.starts_with(cell->label.substr(0, cell->label.size() - 3))) << cell->label;
    EXPECT_LE(cell->max.x, c.next_column) << c.whole;
  }
  // The short row's texts are whole.
  EXPECT_NE(log.find("Kitchen"), nullptr);
  EXPECT_EQ(log.find("Kitchen")->hover_text, "");
  EXPECT_NE(log.find("HEVC 4K, enhanced"), nullptr);
}

// Hovering a cut cell shows its whole text once, not once for the cut and again for the cell.
TEST_F(ScreensPage, ACutCellsHoverShowsItsTextOnce) {
  const std::string title =
      "The Extraordinarily Long Journey Across the Northern Fjords and Mountains (2022)";
  const std::string picture = "480p \u2192 720p \u00B7 Shader upscale \u00B7 Deepen blacks "
                              "\u00B7 Frame interpolation to 48 fps \u00B7 HEVC Main 10";
  auto tv = screen("Living room TV", ScreenState::Playing, true);
  tv.title = title;
  tv.description = picture;
  model_.screens = {tv};
  for (const std::string& whole : {title, picture}) {
    SCOPED_TRACE(whole);
    const WidgetRecord* cell = nullptr;
    for (const auto& w : frame().widgets) {
      if (w.kind == "label" && w.hover_text == whole && w.label != whole) cell = &w;
    }
    ASSERT_NE(cell, nullptr);
    // The position is taken from the cell before the frames that follow, which draw the page with
    // the pointer resting there and so open the tooltip.
    h_->point_at(cell->centre());
    frame();
    // The window lookup and the line height below both read the toolkit's current context, so the
    // harness's own has to be the current one.
    fonts::ScopedContext current(h_->context());
    // The name the toolkit gives its first tooltip window. The window stays in the toolkit's list
    // after it closes, so on the second pass finding it proves nothing; Active tells whether it
    // was drawn in the latest frame.
    const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(tip->Active);
    // One line of text: less than two lines' height from the first line's top.
    const float lines = tip->DC.CursorMaxPos.y - tip->DC.CursorStartPos.y;
    EXPECT_GT(lines, 0.0f);
    // With a 14 point line and 4 points of spacing, one line measures 14, the limit is 27 and two
    // lines measure 32, so a text shown twice fails.
    EXPECT_LT(lines, 1.5f * ImGui::GetTextLineHeightWithSpacing()) << lines;
    // Moves the pointer off the page, so the next pass looks up its cell in frames without a
    // tooltip.
    h_->point_at({-1.0f, -1.0f});
  }
}

TEST_F(ScreensPage, ALongListDrawsOnlyTheRowsInView) {
  for (int i = 0; i < 2000; ++i) {
    model_.screens.push_back(screen("Screen " + std::to_string(i), ScreenState::Paused, false));
  }
  const auto& log = frame();
  EXPECT_NE(log.find("Screen 0"), nullptr);
  EXPECT_EQ(log.find("Screen 1999"), nullptr);
  // Each drawn row has one "TV" in its Kind column, so this counts rows. It catches a list that
  // leaves out the last row yet still draws far more than fit.
  EXPECT_LT(count(log, "label", "TV"), 200u);
}

TEST_F(ScreensPage, PairingButtonsAppendOneCommandPerClick) {
  RemoteView remote;
  remote.invite = server::remote::Invite{"vorelan://pair?id=ab&token=cd", kNow + 600'000};
  model_.remote = remote;
  ASSERT_TRUE(click("button", "Copy as a link"));
  ASSERT_TRUE(click("button", "Copy as a link"));
  const auto copies = sent<cmd::CopyText>();
  ASSERT_EQ(copies.size(), 2u);
  // Both copies are read before "New code" is clicked, since that click adds a command and may
  // move the ones pointed to.
  EXPECT_EQ(copies[0]->text, "vorelan://pair?id=ab&token=cd");
  EXPECT_EQ(copies[1]->text, "vorelan://pair?id=ab&token=cd");
  ASSERT_TRUE(click("button", "New code"));
  EXPECT_EQ(sent<cmd::MakePairingLink>().size(), 1u);
  // Two copies and one new code. Each click also draws plain frames, so a page that sent commands
  // merely by being drawn would push this above three.
  EXPECT_EQ(commands_.size(), 3u);
}

TEST_F(ScreensPage, DoorLineByState) {
  struct Case {
    DoorState door;
    const char* badge;
    const char* note;
  };
  // A null badge means that neither "On" nor "Not working" may appear. The failed state shows its
  // own message as the note.
  const std::vector<Case> cases{
      {DoorState::off(), nullptr,
       "Devices on this network join by themselves. To reach this PC from outside the home, "
       "turn that on in Settings, or scan a code from here, which turns it on."},
      {DoorState::on(), "On",
       "Devices that have joined can reach this PC from away only at an address they already "
       "know for it, and only when this PC's UDP port can be reached from there (forwarded on "
       "the router, or over IPv6). They need no account, until you remove them."},
      {DoorState::failed("The UDP port 47800 is in use."), "Not working",
       "The UDP port 47800 is in use."},
  };
  for (const auto& c : cases) {
    RemoteView remote;
    remote.door = c.door;
    model_.remote = remote;
    const auto& log = frame();
    EXPECT_NE(log.find(c.note), nullptr) << c.note;
    EXPECT_EQ(log.find(screens::kDirectOnly) != nullptr, c.door.kind == DoorState::Kind::On);
    // The null test comes first because a std::string can't be built from a null pointer.
    EXPECT_EQ(log.find("On") != nullptr, c.badge != nullptr && std::string(c.badge) == "On");
    EXPECT_EQ(log.find("Not working") != nullptr,
              c.badge != nullptr && std::string(c.badge) == "Not working");
    // Without an invite: the pairing button with its hover text.
    const auto* pair = log.find("Pair a phone with a QR code");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->hover_text, "For a phone that isn't on this network.");
  }
  // The model still holds the last case here, so this also shows that a code can be asked for
  // while the door is not working.
  ASSERT_TRUE(click("button", "Pair a phone with a QR code"));
  EXPECT_EQ(sent<cmd::MakePairingLink>().size(), 1u);
}

TEST_F(ScreensPage, APendingInviteShowsItsCodeAndExpiry) {
  RemoteView remote;
  // 90 seconds are one and a half minutes, which the sentence below rounds up to 2.
  remote.invite = server::remote::Invite{"vorelan://pair?id=ab&token=cd", kNow + 90'000};
  model_.remote = remote;
  const auto& log = frame();
  EXPECT_EQ(log.find("Pair a phone with a QR code"), nullptr);
  EXPECT_NE(log.find("Scan this with your device's camera app, not from inside Vorelan. It opens "
                     "Vorelan and pairs the device. This code works once and expires in 2 "
                     "minutes. Anyone who scans it can pair until then."),
            nullptr);
  // The white square of (n + 8) x 4 points, then the black modules inside its quiet zone.
  const auto code = screens::encode_qr("vorelan://pair?id=ab&token=cd");
  ASSERT_TRUE(code);
  // Four modules of quiet zone on each side add 8 to the code's size, and each module is 4 points
  // wide. A code of 29 modules gives (29 + 8) x 4 = 148 points.
  const float side = static_cast<float>(code->size + 8) * 4.0f;
  const auto white = std::find_if(log.paints.begin(), log.paints.end(), [&](const PaintRecord& p) {
    return p.colour == Rgba{Rgb{255, 255, 255}} && p.max.x - p.min.x == side;
  });
  ASSERT_NE(white, log.paints.end());
  EXPECT_EQ(white->max.y - white->min.y, side);
  EXPECT_EQ(white->size, 4.0f);
  float dark_area = 0.0f;
  // Walks the black paints that directly follow the white square and stops at the first of another
  // colour, so the modules must be drawn straight after it with nothing in between.
  for (auto p = white + 1; p != log.paints.end() && p->colour == Rgba{Rgb{0, 0, 0}}; ++p) {
    // 16 points are the four quiet modules of 4 points each.
    EXPECT_GE(p->min.x, white->min.x + 16.0f);
    EXPECT_GE(p->min.y, white->min.y + 16.0f);
    EXPECT_LE(p->max.x, white->max.x - 16.0f);
    EXPECT_LE(p->max.y, white->max.y - 16.0f);
    dark_area += (p->max.x - p->min.x) * (p->max.y - p->min.y);
  }
  const auto dark_modules = std::count(code->dark.begin(), code->dark.end(), true);
  // Compares areas, not the number of rectangles, so neighbouring modules may be drawn as one:
  // three in a row are a 12 x 4 rectangle, 48 points, the same as 3 x 16. An overlap would make
  // the sum too large and a missing module too small.
  EXPECT_EQ(dark_area, static_cast<float>(dark_modules) * 16.0f);
}

TEST(PairingCode, TheLinkIsEncodedAtLevelMInTheSmallestVersion) {
  // A real link: 18 + 64 + 7 + 32 bytes fit version 7 at level M (45 modules a side).
  const std::string link =
      "vorelan://pair?id=" + std::string(64, 'a') + "&token=" + std::string(32, '0');
  const auto code = screens::encode_qr(link);
  ASSERT_TRUE(code);
  // A version's side is 17 + 4 x version modules, so version 7 gives 45.
  EXPECT_EQ(code->size, 45);
  EXPECT_EQ(code->dark.size(), 45u * 45u);
  // A finder pattern's corner is dark, the module inside its white ring is light.
  EXPECT_TRUE(code->at(0, 0));
  EXPECT_FALSE(code->at(1, 1));
  // Nothing to encode gives no code, and neither does a text too long for the largest version at
  // this level, as the 4000 bytes below are.
  EXPECT_FALSE(screens::encode_qr(""));
  EXPECT_FALSE(screens::encode_qr(std::string(4000, 'x')));
}

TEST(PairingCode, ExpiryPhraseRoundsMinutesUp) {
  struct Case {
    std::int64_t left_ms;
    const char* phrase;
  };
  for (const auto& c : std::vector<Case>{{60'000, "expires in 1 minute"},
                                         {60'001, "expires in 2 minutes"},
                                         {0, "expires in 0 minutes"},
                                         {-5'000, "expires in 0 minutes"},
                                         {1, "expires in 1 minute"},
                                         {600'000, "expires in 10 minutes"}}) {
    EXPECT_EQ(screens::expiry_phrase(kNow + c.left_ms, kNow), c.phrase) << c.left_ms;
  }
  // The difference of these two doesn't fit in 64 bits, so a plain subtraction would overflow. The
  // result must still be the one for a code long expired.
  EXPECT_EQ(screens::expiry_phrase(INT64_MIN, INT64_MAX), "expires in 0 minutes");
}

TEST_F(ScreensPage, PairedDevicesListWithRemove) {
  RemoteView remote;
  remote.door = DoorState::on();
  remote.devices = {
      PairedDevice{std::string(64, 'a'), "Anna's phone", DeviceKind::Handheld, kNow - 10,
                   kNow - 20'000},
      PairedDevice{std::string(64, 'b'), "Bedroom TV", DeviceKind::Tv, kNow - 10, std::nullopt},
  };
  model_.remote = remote;
  const auto& log = frame();
  EXPECT_NE(log.find("Anna's phone"), nullptr);
  EXPECT_NE(log.find("connected just now"), nullptr);
  EXPECT_NE(log.find("Bedroom TV"), nullptr);
  EXPECT_EQ(count(log, "label", "Phone or tablet"), 1u);
  EXPECT_EQ(count(log, "label", "TV"), 1u);
  // The device never seen has no "connected " text.
  EXPECT_EQ(std::count_if(log.widgets.begin(), log.widgets.end(),
                          [](const WidgetRecord& w) { return w.label.starts_with("connected "); }),
            1);
  EXPECT_EQ(count(log, "button", "Remove"), 2u);
  EXPECT_EQ(log.find("Remove")->hover_text,
            "It can't connect from outside the home again until you pair it.");
  // The second "Remove" is Bedroom TV's.
  ASSERT_TRUE(click("button", "Remove"));
  const auto removed = sent<cmd::RemoveDevice>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]->device_id, std::string(64, 'b'));
  EXPECT_EQ(commands_.size(), 1u);
}

TEST_F(ScreensPage, HeadsetCardsShowClientsAndTheirConnections) {
  transport::ConnectionEntry v4;
  v4.peer = {boost::asio::ip::make_address("192.168.1.20"), 51000};
  v4.bytes_sent = 3 * 1024 * 1024;
  v4.bytes_received = 2048;
  // 24'000'000 and the 1'000'000 of the second connection add up to the 25 Mbit/s looked for
  // below.
  v4.goodput_bps = 24'000'000;
  v4.open_streams = 1;
  v4.total_streams = 5;
  v4.failed_streams = 2;
  transport::ConnectionEntry v6;
  v6.peer = {boost::asio::ip::make_address("fe80::1"), 51001};
  v6.goodput_bps = 1'000'000;
  v6.open_streams = 2;
  auto headset = client("192.168.1.20", {v4, v6});
  headset.name = "Vision Pro";
  // The client's total counts its closed connections too: 2 MiB beyond the open ones.
  headset.bytes_sent = 5 * 1024 * 1024;
  model_.connections = {headset, client("192.168.1.30", {})};
  // Recorded once the connections are in the model and before the frame is drawn, so the
  // throughput history has a sample for these clients.
  model_.throughput.record(kNow, model_.connections);
  const auto& log = frame();

  EXPECT_NE(log.find("192.168.1.20"), nullptr);
  EXPECT_NE(log.find("Vision Pro"), nullptr);
  EXPECT_NE(log.find("unnamed device"), nullptr);
  EXPECT_NE(log.find("5.0 MiB sent"), nullptr);
  EXPECT_NE(log.find("3.0 MiB"), nullptr);  // the open connection's own row
  EXPECT_NE(log.find("25 Mbit/s"), nullptr);
  EXPECT_NE(log.find("2 min ago"), nullptr);
  EXPECT_NE(log.find("17"), nullptr);
  // Open streams summed over both connections.
  const std::size_t open = index_of(log, "Open streams");
  ASSERT_LT(open + 1, log.widgets.size());
  EXPECT_EQ(log.widgets[open + 1].label, "3");

  for (const char* header :
       {"Transport", "Port", "Goodput", "Sent", "Received", "Streams (open / all / failed)"}) {
    // Exactly one of each header: only the client with connections gets a grid.
    EXPECT_EQ(count(log, "label", header), 1u) << header;
  }
  EXPECT_EQ(count(log, "label", "TCP"), 2u);
  EXPECT_NE(log.find("51000"), nullptr);
  EXPECT_NE(log.find("51001"), nullptr);
  EXPECT_NE(log.find("1 / 5 / 2"), nullptr);
  EXPECT_NE(log.find("2.0 KiB"), nullptr);
  // The client without connections: its graph, and the note instead of a grid.
  EXPECT_EQ(count(log, "label", "No open connection right now."), 1u);
  // Graphs are labelled by the client's address and drawn once per client, so two connections
  // still share one, and a client with none keeps its own.
  EXPECT_EQ(count(log, "graph", "speed-graph192.168.1.20"), 1u);
  EXPECT_EQ(count(log, "graph", "speed-graph192.168.1.30"), 1u);
  EXPECT_EQ(log.find("No headset has connected yet"), nullptr);
}

}  // namespace
}  // namespace keel::gui::panels
