/*
 * Draws the sources page, or just its folders, Plex or Jellyfin part, and checks the widgets it
 * logs and the commands it returns. A test fills the model as a backend snapshot would, picks the
 * part to draw in piece_, then clicks widgets found by kind and label. The commands of every frame
 * are gathered in commands_, and sent<T>() picks one type out of them; nothing carries them out,
 * so the model changes only where the test or the page itself changes it. The list is not emptied
 * between steps, so counts add up over a test. The last two tests check the model's handling of
 * found servers without drawing anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/sources.hpp"
#include "keel/gui/testing/page_harness.hpp"

namespace keel::gui::panels {
namespace {

namespace fs = std::filesystem;
using core::watch::FolderState;
using core::watch::FolderStatus;
using gui::testing::PageHarness;
using json = core::json::Value;

// A fixed clock in milliseconds, so that ages come out the same on each run: kNow - 180'000 is 180
// seconds back, or 3 minutes.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Gives the first widget whose kind and label both match exactly, or null. The pointer leads into
// the log's own list, so it should be used before another frame is drawn.
const WidgetRecord* find(const WidgetLog& log, std::string_view kind, std::string_view label) {
  for (const auto& w : log.widgets) {
    if (w.kind == kind && w.label == label) return &w;
  }
  return nullptr;
}

// Counts exact matches, for widgets that repeat per row. The cast is there because count_if
// returns a signed number, while the tests compare with unsigned sizes.
std::size_t count(const WidgetLog& log, std::string_view kind, std::string_view label) {
  return static_cast<std::size_t>(
      std::count_if(log.widgets.begin(), log.widgets.end(),
                    [&](const WidgetRecord& w) { return w.kind == kind && w.label == label; }));
}

// For long texts of which a test checks just the beginning; other kinds of widget with the same
// text do not count.
bool has_label_starting(const WidgetLog& log, std::string_view prefix) {
  return std::any_of(log.widgets.begin(), log.widgets.end(), [&](const WidgetRecord& w) {
    return w.kind == "label" && w.label.starts_with(prefix);
  });
}

// The model as a snapshot with these source statuses leaves it.
void set_plex(model::AppModel& m, json view, std::optional<std::string> code = std::nullopt) {
  // Both views are built from one status, so the card and its link state cannot contradict each
  // other within a test.
  const SourceStatus status{std::move(view), std::move(code)};
  m.plex = model::PlexView::from_status(status);
  m.plex_link = model::PlexLinkView::from_status(status);
}
// Works like set_plex(). The code is handed over beside the JSON, and the Quick Connect test
// supplies it in both places.
void set_jellyfin(model::AppModel& m, json view, std::optional<std::string> code = std::nullopt) {
  const SourceStatus status{std::move(view), std::move(code)};
  m.jellyfin = model::JellyfinView::from_status(status);
  m.jellyfin_link = model::JellyfinLinkView::from_status(status);
}

// One page piece over a model, collecting every frame's commands.
class SourcesPage : public ::testing::Test {
 protected:
  SourcesPage() { model_.now_ms = kNow; }

  using Piece = std::function<std::vector<UiCommand>(Ui&, model::AppModel&)>;
  // The callback captures the fixture and looks piece_ up on each frame, so a test may change
  // piece_ or the model between frames. Commands are moved out of the piece's result and appended
  // in the order they came.
  PageHarness::Draw draw() {
    return [this](Ui& ui) {
      for (auto& c : piece_(ui, model_)) commands_.push_back(std::move(c));
    };
  }
  const WidgetLog& frame() { return h_.frame(draw()); }
  // Draws a frame first, so the position belongs to the model as the test has just left it.
  // Returns false if the widget is missing, but does not look at whether it is enabled; tests
  // check that on their own.
  bool click(std::string_view kind, std::string_view label) {
    frame();
    const auto* w = find(h_.log(), kind, label);
    if (w == nullptr) return false;
    h_.click_at(w->centre(), draw());
    return true;
  }
  // The pointers lead into commands_, so a later command can make them dangle when the vector
  // grows. The tests therefore call this anew after each click instead of keeping the result.
  template <class T>
  std::vector<const T*> sent() const {
    std::vector<const T*> out;
    for (const auto& c : commands_) {
      if (const auto* t = c.get_if<T>()) out.push_back(t);
    }
    return out;
  }

  PageHarness h_;
  model::AppModel model_;
  // The whole page unless a test narrows it to one part, which keeps equal labels of other
  // sections, such as "Unlink" or "Cancel", out of the search.
  Piece piece_ = sources_page;
  std::vector<UiCommand> commands_;
};

// --- Folders --------------------------------------------------------------------------------

TEST_F(SourcesPage, WithoutFoldersOnlyTheEmptyStateAndAddFolder) {
  piece_ = folders::show;
  const auto& log = frame();
  EXPECT_TRUE(find(log, "label", "Folders"));
  EXPECT_TRUE(find(log, "label", "No folders yet"));
  EXPECT_TRUE(find(log, "label", "Press \"Add folder\" and choose where your videos are."));
  EXPECT_TRUE(has_label_starting(log, "New video files in these folders appear"));
  // The table's header is absent as well: without folders the table is replaced by the hint, not
  // drawn empty.
  EXPECT_FALSE(find(log, "label", "Watch"));
  ASSERT_TRUE(click("button", "Add folder\xE2\x80\xA6"));
  EXPECT_EQ(sent<cmd::PickFolder>().size(), 1u);
}

TEST_F(SourcesPage, EachFolderShowsItsWatchStateAndLastScan) {
  piece_ = folders::show;
  // One folder with what the backend knows about it. No scan means that no status is added for the
  // folder, which is different from a scan that failed or is still running.
  struct Row {
    const char* path;
    bool enabled;
    std::optional<FolderStatus> scan;
    std::string shown;  // the status text, empty for an empty cell
  };
  auto scanned = [](const char* path, std::uint32_t files, std::optional<std::int64_t> at) {
    FolderStatus s;
    s.folder = path;
    s.state = FolderState::Scanned;
    s.files = files;
    s.scanned_at_ms = at;
    return s;
  };
  FolderStatus failed;
  failed.folder = "/media/e";
  failed.state = FolderState::Failed;
  failed.message = "permission denied";
  // Just the folder is filled in, so the row shows what a status says in its default state, before
  // any result has come.
  FolderStatus scanning;
  scanning.folder = "/media/d";
  // The rows cover one status text each: 12 files with an age, a single file in the singular, no
  // files, a running scan, a failed one, a folder switched off and one without a status. The scan
  // for /media/b is reported with a trailing slash and must still find its row.
  const std::vector<Row> rows = {
      {"/media/a", true, scanned("/media/a", 12, kNow - 180'000), "12 files, scanned 3 min ago"},
      {"/media/b", true, scanned("/media/b/", 1, std::nullopt), "1 file"},
      {"/media/c", true, scanned("/media/c", 0, std::nullopt), "0 files"},
      {"/media/d", true, scanning, "Scanning..."},
      {"/media/e", true, failed, "Cannot be read: permission denied"},
      {"/media/f", false, scanned("/media/f", 4, std::nullopt), "Not watched"},
      {"/media/g", true, std::nullopt, ""},
  };
  // The folder list and the scan results are filled from the same rows, so the page has to bring
  // the two together by path.
  for (const auto& r : rows) {
    model_.settings.saved.folders.push_back({r.path, r.enabled});
    if (r.scan) model_.folder_scans.push_back(*r.scan);
  }
  const auto& log = frame();
  for (const char* header : {"Watch", "Folder", "Status"}) EXPECT_TRUE(find(log, "label", header));
  for (const auto& r : rows) {
    EXPECT_TRUE(find(log, "label", r.path)) << r.path;
    // An empty cell gives nothing to search for, so just the path is checked for that row.
    if (!r.shown.empty()) EXPECT_TRUE(find(log, "label", r.shown)) << r.path;
  }
  // The folder that is switched off does have a scan with 4 files, but "Not watched" takes its
  // place.
  EXPECT_FALSE(find(log, "label", "4 files"));
  EXPECT_EQ(count(log, "button", "Remove"), rows.size());
  EXPECT_EQ(find(log, "label", "/media/a")->hover_text, "/media/a");
}

TEST_F(SourcesPage, WatchAndRemoveSendTheirCommands) {
  piece_ = folders::show;
  model_.settings.saved.folders = {{"/media/a", true}, {"/media/b", false}};
  frame();
  // Both checkboxes have to be told apart by position, since find() would return the first one
  // each time. These are pointers into the log and are used up before the next frame.
  std::vector<const WidgetRecord*> boxes;
  for (const auto& w : h_.log().widgets) {
    if (w.kind == "checkbox") boxes.push_back(&w);
  }
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(boxes[0]->selected);
  EXPECT_FALSE(boxes[1]->selected);
  EXPECT_EQ(boxes[0]->hover_text, "Turn watching off without forgetting the folder");
  h_.click_at(boxes[0]->centre(), draw());
  ASSERT_EQ(sent<cmd::SetFolderEnabled>().size(), 1u);
  // The command carries the path and the wanted state, here the opposite of what the box showed,
  // so it does not depend on the row's position.
  EXPECT_EQ(sent<cmd::SetFolderEnabled>()[0]->path, fs::path("/media/a"));
  EXPECT_FALSE(sent<cmd::SetFolderEnabled>()[0]->enabled);
  // The box shows the saved value again until the settings change.
  const auto& again = frame();
  // The first checkbox is the one of /media/a. It is ticked again because the click only sent a
  // command and the saved folder list in the model is unchanged.
  EXPECT_TRUE(std::find_if(again.widgets.begin(), again.widgets.end(), [](const WidgetRecord& w) {
                return w.kind == "checkbox";
              })->selected);

  frame();
  // Centres are copied here rather than pointers kept, so they stay usable while the click draws
  // further frames.
  std::vector<ImVec2> removes;
  for (const auto& w : h_.log().widgets) {
    if (w.kind == "button" && w.label == "Remove") removes.push_back(w.centre());
  }
  ASSERT_EQ(removes.size(), 2u);
  h_.click_at(removes[1], draw());
  ASSERT_EQ(sent<cmd::RemoveFolder>().size(), 1u);
  EXPECT_EQ(sent<cmd::RemoveFolder>()[0]->path, fs::path("/media/b"));
}

TEST_F(SourcesPage, OnlyTheFolderRowsInViewAreBuilt) {
  std::vector<core::LibraryFolder> many;
  for (int i = 0; i < 1000; ++i) many.push_back({"/media/f" + std::to_string(i), true});
  std::optional<std::size_t> scroll_to;
  // Draws the bare table in an area 400 points high, so that most of the 1000 rows lie outside it.
  // The lambda refers to the local list and scroll target, which must live as long as frames are
  // drawn with it.
  piece_ = [&](Ui& ui, model::AppModel&) {
    std::vector<UiCommand> out;
    ImGui::BeginChild("area", {0.0f, 400.0f});
    folders::table(ui, many, {}, kNow, out, scroll_to);
    ImGui::EndChild();
    return out;
  };
  const auto& first = frame();
  EXPECT_TRUE(find(first, "label", "/media/f0"));
  // Each built row has one Remove button, so their number tells how many rows were built: fewer
  // than 30 out of 1000.
  EXPECT_LT(count(first, "button", "Remove"), 30u);
  EXPECT_FALSE(find(first, "label", "/media/f999"));

  // A row past the end scrolls to the last one.
  scroll_to = 5000;
  // ImGui applies a requested scroll on a later frame, so one frame would not be enough to see the
  // last rows.
  h_.frames(3, draw());
  EXPECT_TRUE(find(h_.log(), "label", "/media/f999"));
  EXPECT_LT(count(h_.log(), "button", "Remove"), 30u);
}

TEST(FolderScans, APathMatchesBytesFirstThenPartByPart) {
  // The spelling with the trailing slash comes first on purpose: a search that only compared part
  // by part would return it for "/media/x" and never reach the exact entry behind it.
  std::vector<FolderStatus> scans(3);
  scans[0].folder = "/media/x/";
  scans[1].folder = "/media/x";
  scans[2].folder = "/media//y/.";
  EXPECT_EQ(folders::find_scan("/media/x", scans), &scans[1]);
  EXPECT_EQ(folders::find_scan("/media/x/", scans), &scans[0]);
  // No entry has these exact bytes, so the second step decides: the doubled slash and the final
  // dot add no part of their own.
  EXPECT_EQ(folders::find_scan("/media/y", scans), &scans[2]);
  // Upper and lower case are different folders, and a parent folder does not match an entry below
  // it.
  EXPECT_EQ(folders::find_scan("/media/X", scans), nullptr);
  EXPECT_EQ(folders::find_scan("/media", scans), nullptr);
}

// --- Plex -----------------------------------------------------------------------------------

json plex_linked(json servers, json server) {
  // The status of a linked account with no link under way and no message. A null server stands for
  // an account where none has been chosen yet.
  return json{{"linked", true},
              {"linking", nullptr},
              {"account", "kim"},
              {"server", std::move(server)},
              {"servers", std::move(servers)},
              {"message", nullptr}};
}
// An entry with owned set to false is listed with "(shared with you)" after its name.
json plex_server(const char* id, const char* name, bool owned) {
  return json{{"machine_id", id}, {"name", name}, {"owned", owned}};
}

TEST_F(SourcesPage, PlexCheckingThenNotLinked) {
  piece_ = plex_page;
  // No status has been set in the model yet, which the page must not mistake for an account that
  // is not linked.
  EXPECT_TRUE(find(frame(), "label", "Checking the Plex link\xE2\x80\xA6"));

  set_plex(model_, json{{"linked", false}});
  // While a sources action is running the button is off, so the same request cannot be sent twice.
  model_.activity.sources = true;
  EXPECT_FALSE(find(frame(), "button", "Link Plex account")->enabled);
  model_.activity.sources = false;
  EXPECT_TRUE(find(frame(), "label", "Not linked"));
  ASSERT_TRUE(click("button", "Link Plex account"));
  EXPECT_EQ(sent<cmd::LinkPlex>().size(), 1u);
  EXPECT_TRUE(has_label_starting(h_.log(),
                                 "Vorelan Server plays your Plex library to TVs, "
                                 "upscaled and turned into HDR by this computer."));
}

TEST_F(SourcesPage, PlexCodeShowsItsPageAndExpiry) {
  piece_ = plex_page;
  model_.enhancer = "Radeon 780M";
  struct Case {
    json expires;
    const char* text;
  };
  // Seconds become minutes and two-digit seconds: 125 is 2 times 60 plus 5, so 2:05. Fractions are
  // cut off, not rounded, so 59.9 gives 0:59. Negative values and text count as 0, and anything
  // huge stops at 60:00, which also keeps 1e300 from overflowing an integer.
  const std::vector<Case> cases = {{125, "2:05"},
                                   {9, "0:09"},
                                   {0, "0:00"},
                                   {-5, "0:00"},
                                   {59.9, "0:59"},
                                   {1e300, "60:00"},
                                   {99999999999ULL, "60:00"},
                                   {"x", "0:00"}};
  for (const auto& c : cases) {
    // The code carries a control character that must not reach the screen, so the label reads
    // "ABCD". The literal is split because C and D are hex digits and would otherwise be read as
    // part of the \x1b escape.
    set_plex(model_, json{{"linked", false},
                          {"linking",
                           {{"code",
                             "AB\x1b"
                             "CD"},
                            {"url", "https://plex.tv/link"},
                            {"expires_sec", c.expires}}}});
    const auto& log = frame();
    EXPECT_TRUE(find(log, "label", "ABCD")) << c.text;
    EXPECT_TRUE(find(log, "label",
                     std::string("The code expires in ") + c.text +
                         ". This page updates once it has been entered."))
        << c.text;
  }
  // The model still holds the last case of the loop, so the rest of the card is checked with that
  // code on show.
  const auto& log = frame();
  EXPECT_TRUE(find(log, "label", "Link your Plex account"));
  EXPECT_TRUE(
      find(log, "label",
           "On any device, go to https://plex.tv/link, sign in to Plex and enter this code:"));
  // With an enhancer in the model the sentence names it; without one, as in the test before, it
  // ends at "this computer".
  EXPECT_TRUE(has_label_starting(log,
                                 "Vorelan Server plays your Plex library to TVs, upscaled and "
                                 "turned into HDR by this computer's Radeon 780M."));
  const auto* code = find(log, "label", "ABCD");
  EXPECT_TRUE(code->strong);
  EXPECT_EQ(code->text_size, 34.0f);
  ASSERT_TRUE(click("button", "Open https://plex.tv/link"));
  ASSERT_EQ(sent<cmd::OpenUrl>().size(), 1u);
  EXPECT_EQ(sent<cmd::OpenUrl>()[0]->url, "https://plex.tv/link");
  ASSERT_TRUE(click("button", "Cancel"));
  // Cancelling a link under way uses the same command as unlinking an account; there is no
  // separate one.
  EXPECT_EQ(sent<cmd::UnlinkPlex>().size(), 1u);
}

TEST_F(SourcesPage, PlexLinkedListsTheOtherServersToChooseFrom) {
  piece_ = plex_page;
  const json den =
      json{{"machine_id", "m1"}, {"name", "Den"}, {"version", "1.40"}, {"reachable", true}};
  // The account has two servers and m1 is the one in use, so m2 alone should be offered as an
  // alternative.
  set_plex(
      model_,
      plex_linked(json::array({plex_server("m1", "Den", true), plex_server("m2", "Attic", false)}),
                  den));
  const auto& log = frame();
  EXPECT_TRUE(find(log, "label", "Plex Media Server answers"));
  EXPECT_TRUE(find(log, "label", "kim"));
  EXPECT_TRUE(find(log, "label", "Den (version 1.40)"));
  EXPECT_TRUE(find(log, "label", "Other servers on this account"));
  EXPECT_TRUE(find(log, "label", "Attic (shared with you)"));
  // The chosen server appears just with its version, as "Den (version 1.40)". A bare "Den" would
  // mean that it was listed among the others too.
  EXPECT_FALSE(find(log, "label", "Den"));
  EXPECT_EQ(count(log, "button", "Use this server"), 1u);
  ASSERT_TRUE(click("button", "Use this server"));
  ASSERT_EQ(sent<cmd::ChoosePlexServer>().size(), 1u);
  // The choice is sent by machine id rather than by name, so two servers with the same name stay
  // distinct.
  EXPECT_EQ(sent<cmd::ChoosePlexServer>()[0]->machine_id, "m2");

  // Unlinking goes at once; its note says what it does.
  ASSERT_TRUE(click("button", "Unlink"));
  EXPECT_EQ(sent<cmd::UnlinkPlex>().size(), 1u);
  const char* note =
      "Unlinking forgets the account on this PC; the TV apps then show no Plex library.";
  EXPECT_EQ(find(h_.log(), "button", "Unlink")->hover_text, note);
  EXPECT_TRUE(find(h_.log(), "label", note));
}

TEST_F(SourcesPage, PlexLinkedEdgeCases) {
  piece_ = plex_page;
  // One server: no list.
  set_plex(model_, plex_linked(json::array({plex_server("m1", "Den", true)}),
                               json{{"machine_id", "m1"}, {"name", "Den"}, {"reachable", false}}));
  // A pointer, because a reference could not be set to the log of a later frame.
  auto* log = &frame();
  EXPECT_FALSE(find(*log, "label", "Other servers on this account"));
  EXPECT_TRUE(find(*log, "label", "Plex Media Server does not answer"));
  // The server entry has no version, so the name stands alone without empty brackets.
  EXPECT_TRUE(find(*log, "label", "Den"));

  // No server chosen: every server listed, the account unknown.
  auto view = plex_linked(
      json::array({plex_server("m1", "Den", true), plex_server("m2", "Attic", true)}), nullptr);
  view.erase("account");
  set_plex(model_, view);
  log = &frame();
  EXPECT_TRUE(find(*log, "label", "No server chosen"));
  // With none chosen, no server is left out of the list, so both get a button.
  EXPECT_EQ(count(*log, "button", "Use this server"), 2u);
  EXPECT_TRUE(find(*log, "label", "Attic"));
  // The dash takes the place of the account name, which was removed from the status above.
  EXPECT_TRUE(find(*log, "label", "\xE2\x80\x94"));
  EXPECT_FALSE(find(*log, "label", "Server"));

  view["message"] = "Plex answered 500 Internal Server Error";
  set_plex(model_, view);
  const auto* message = find(frame(), "label", "Plex answered 500 Internal Server Error");
  ASSERT_TRUE(message);
  // The expected colour is looked up for the theme the harness runs in, so the check holds in dark
  // and light alike.
  EXPECT_EQ(message->colour.rgb, h_.dark() ? palette(true).warning : palette(false).warning);
}

// --- Jellyfin -------------------------------------------------------------------------------

TEST_F(SourcesPage, JellyfinSignInFormSendsTrimmedTextsAndEmptiesThePassword) {
  piece_ = jellyfin_page;
  EXPECT_TRUE(find(frame(), "label", "Checking the Jellyfin link\xE2\x80\xA6"));
  set_jellyfin(model_, json{{"linked", false}});

  // An address made of blanks counts as empty, which switches off both ways to sign in even though
  // name and password are filled.
  model_.jellyfin_form = {"   ", "kim", "pw"};
  const auto& blank = frame();
  EXPECT_FALSE(find(blank, "button", "Sign in")->enabled);
  EXPECT_FALSE(find(blank, "button", "Use Quick Connect")->enabled);
  EXPECT_TRUE(find(blank, "field", "Password"));
  EXPECT_TRUE(find(blank, "label",
                   "Quick Connect needs no password here: you approve a code in "
                   "a Jellyfin app instead."));

  model_.jellyfin_form = {" 10.0.0.5:8096 ", " kim ", " secret "};
  model_.activity.sources = true;
  EXPECT_FALSE(find(frame(), "button", "Sign in")->enabled);
  // Searching the network is held back by a running action too, not just signing in.
  EXPECT_FALSE(find(frame(), "button", "Find servers")->enabled);
  model_.activity.sources = false;
  ASSERT_TRUE(click("button", "Sign in"));
  ASSERT_EQ(sent<cmd::LinkJellyfin>().size(), 1u);
  EXPECT_EQ(sent<cmd::LinkJellyfin>()[0]->address, "10.0.0.5:8096");
  EXPECT_EQ(sent<cmd::LinkJellyfin>()[0]->username, "kim");
  // Address and name lose their outer blanks, but the password is sent exactly as typed, because
  // blanks may belong to it.
  EXPECT_EQ(sent<cmd::LinkJellyfin>()[0]->password, " secret ");
  // The password leaves the form as soon as it has been handed to the command, so it does not stay
  // in the model while the page is open.
  EXPECT_EQ(model_.jellyfin_form.password, "");

  // This works although the password has just been emptied: Quick Connect sends the address and
  // needs no password.
  ASSERT_TRUE(click("button", "Use Quick Connect"));
  ASSERT_EQ(sent<cmd::QuickConnectJellyfin>().size(), 1u);
  EXPECT_EQ(sent<cmd::QuickConnectJellyfin>()[0]->address, "10.0.0.5:8096");
  ASSERT_TRUE(click("button", "Find servers"));
  EXPECT_EQ(sent<cmd::FindJellyfin>().size(), 1u);

  set_jellyfin(model_,
               json{{"linked", false}, {"message", "Jellyfin: That is not a server address."}});
  EXPECT_TRUE(find(frame(), "label", "Jellyfin: That is not a server address."));
}

TEST_F(SourcesPage, AFoundServerFillsTheAddress) {
  piece_ = jellyfin_page;
  set_jellyfin(model_, json{{"linked", false}});
  // Text already typed must give way to the address of the server that is picked.
  model_.jellyfin_form.address = "typed";
  model_.jellyfin_found = {{"Den", "http://10.0.0.5:8096", {}, false},
                           {"Attic", "http://10.0.0.6:8096", {}, false}};
  const auto& log = frame();
  EXPECT_TRUE(find(log, "label", "Found on this network"));
  EXPECT_TRUE(find(log, "label", "Attic (http://10.0.0.6:8096)"));
  // Both rows carry the same button label, so the second is picked by its position in the log;
  // find() would return the first.
  std::vector<ImVec2> uses;
  for (const auto& w : log.widgets) {
    if (w.kind == "button" && w.label == "Use this server") uses.push_back(w.centre());
  }
  ASSERT_EQ(uses.size(), 2u);
  h_.click_at(uses[1], draw());
  EXPECT_EQ(model_.jellyfin_form.address, "http://10.0.0.6:8096");
  // Picking a server only fills in the form. Nothing is sent until the user signs in or starts
  // Quick Connect.
  EXPECT_TRUE(commands_.empty());
}

TEST_F(SourcesPage, JellyfinQuickConnectCardShowsTheCodeAndCancels) {
  piece_ = jellyfin_page;
  // 125 seconds must read 2:05 here as on the Plex card, though the sentence after it speaks of
  // approving the code instead of entering it.
  set_jellyfin(
      model_,
      json{{"linked", false},
           {"linking",
            {{"code", "614 283"}, {"address", "http://10.0.0.5:8096"}, {"expires_sec", 125}}}},
      "614 283");
  const auto& log = frame();
  EXPECT_TRUE(find(log, "label", "Approve this code in Jellyfin"));
  EXPECT_TRUE(find(log, "label",
                   "In a Jellyfin app or http://10.0.0.5:8096 signed in as the "
                   "account to link, open Settings, then Quick Connect, and enter:"));
  EXPECT_EQ(find(log, "label", "614 283")->text_size, 34.0f);
  EXPECT_TRUE(
      find(log, "label", "The code expires in 2:05. This page updates once it has been approved."));
  ASSERT_TRUE(click("button", "Cancel"));
  // As with Plex, cancelling is sent as an unlink.
  EXPECT_EQ(sent<cmd::UnlinkJellyfin>().size(), 1u);
}

TEST_F(SourcesPage, JellyfinLinkedShowsTheServerAndUnlinks) {
  piece_ = jellyfin_page;
  const json server = {{"name", "Den"},
                       {"address", "http://10.0.0.5:8096"},
                       {"version", "10.9.1"},
                       {"reachable", true}};
  set_jellyfin(model_, json{{"linked", true}, {"account", "Kim"}, {"server", server}});
  auto* log = &frame();
  EXPECT_TRUE(find(*log, "label", "Jellyfin answers"));
  EXPECT_TRUE(find(*log, "label", "Kim"));
  EXPECT_TRUE(find(*log, "label", "Den (version 10.9.1)"));
  EXPECT_TRUE(find(*log, "label", "http://10.0.0.5:8096"));
  ASSERT_TRUE(click("button", "Unlink"));
  EXPECT_EQ(sent<cmd::UnlinkJellyfin>().size(), 1u);

  // A copy of the server entry without a version and not reachable. The status around it leaves
  // out the account, so the dash must appear in its place.
  auto quiet = server;
  quiet["reachable"] = false;
  quiet.erase("version");
  set_jellyfin(model_, json{{"linked", true}, {"server", quiet}});
  log = &frame();
  EXPECT_TRUE(find(*log, "label", "Jellyfin does not answer"));
  EXPECT_TRUE(find(*log, "label", "Den"));
  EXPECT_TRUE(find(*log, "label", "\xE2\x80\x94"));

  // Without a server entry the grid has the account row alone.
  set_jellyfin(model_, json{{"linked", true}, {"account", "Kim"}});
  log = &frame();
  // Without a server entry there is nothing that could have answered, so the card says the same as
  // for an unreachable server.
  EXPECT_TRUE(find(*log, "label", "Jellyfin does not answer"));
  EXPECT_TRUE(find(*log, "label", "Account"));
  EXPECT_FALSE(find(*log, "label", "Server"));
  EXPECT_FALSE(find(*log, "label", "Address"));
}

// --- The page -------------------------------------------------------------------------------

TEST_F(SourcesPage, TheSectionsComeInOrderAndSoDoTheirCommands) {
  set_plex(model_, json{{"linked", false}});
  set_jellyfin(model_, json{{"linked", false}});
  const auto& log = frame();
  // Gives the top edge of a label; y grows downwards, so the section with the smaller value stands
  // higher on the page.
  auto at = [&](std::string_view label) {
    const auto* w = find(log, "label", label);
    return w == nullptr ? -1.0f : w->min.y;
  };
  EXPECT_TRUE(find(log, "label", "Sources"));
  EXPECT_LT(at("Folders"), at("Plex"));
  EXPECT_LT(at("Plex"), at("Jellyfin"));
  ASSERT_TRUE(click("button", "Link Plex account"));
  ASSERT_TRUE(click("button", "Add folder\xE2\x80\xA6"));
  // Two sections each add one command to the same list, since the page returns the commands of its
  // parts together.
  ASSERT_EQ(commands_.size(), 2u);
}

TEST_F(SourcesPage, EveryTextOfEveryCardHasItsGlyphs) {
  model_.settings.saved.folders = {{"/media/a", true}};
  // Three passes, each with a Plex and a Jellyfin status: both showing a code, both linked, and
  // both not linked. Together they bring up the different cards with their fixed texts, so a
  // character that the fonts lack is noticed.
  const std::vector<std::pair<json, json>> states = {
      {json{{"linked", false},
            {"linking", {{"code", "WXYZ"}, {"url", "https://plex.tv/link"}, {"expires_sec", 600}}}},
       json{{"linked", false},
            {"linking", {{"code", "614 283"}, {"address", "http://h"}, {"expires_sec", 9}}}}},
      {plex_linked(json::array({plex_server("m1", "Den", true), plex_server("m2", "Attic", false)}),
                   nullptr),
       json{{"linked", true}}},
      {json{{"linked", false}}, json{{"linked", false}}},
  };
  for (const auto& [plex, jellyfin] : states) {
    set_plex(model_, plex);
    set_jellyfin(model_, jellyfin);
    frame();
    // gtest evaluates the text after the check only on failure, and then the list has at least one
    // entry, so front() is valid.
    EXPECT_TRUE(h_.missing_glyphs().empty()) << h_.missing_glyphs().front();
  }
}

// --- What the pages are given ---------------------------------------------------------------

TEST(SourceViews, FoundServersAreCappedCleanedAndWebAddressesOnly) {
  // The first row has control and text-direction characters in its name, the second no name. The
  // three named "Bad" are no usable web address: two have another scheme and one has no host. The
  // last has a line break inside its address.
  std::vector<FoundServer> rows = {{"Den\x1b[2J\xE2\x80\xAE", "http://10.0.0.5:8096"},
                                   {"", "https://nas.local"},
                                   {"Bad", "file:///etc/passwd"},
                                   {"Bad", "javascript:alert(1)"},
                                   {"Bad", "http://"},
                                   {"Lf", "http://10.0.0.7\n:8096"}};
  // A hundred good rows on top push the list over its limit, so the size check below tests the
  // cap.
  for (int i = 0; i < 100; ++i) rows.push_back({"n", "http://10.1.0." + std::to_string(i)});
  const auto found = model::found_servers(rows);
  ASSERT_EQ(found.size(), model::kMaxFoundServers);
  // Just the invisible characters go; the printable rest of the sequence stays as plain text.
  EXPECT_EQ(found[0].name, "Den[2J");
  EXPECT_EQ(found[1].name, "Jellyfin");
  EXPECT_EQ(found[1].address, "https://nas.local");
  // The three bad rows are dropped without leaving a gap, so the sixth input moves up to index 2,
  // its address joined again without the line break.
  EXPECT_EQ(found[2].address, "http://10.0.0.7:8096");
  EXPECT_EQ(found[3].address, "http://10.1.0.0");
}

TEST(SourceViews, AnEmptySearchKeepsTheServersFoundBefore) {
  model::AppModel m;
  BackendSnapshot snap;
  snap.found_jellyfin = {{"Den", "http://10.0.0.5:8096"}};
  m.apply(std::move(snap));
  ASSERT_EQ(m.jellyfin_found.size(), 1u);
  // A snapshot without any found servers must leave the earlier result in place, so the list does
  // not vanish from the page with the next update.
  m.apply(BackendSnapshot{});
  EXPECT_EQ(m.jellyfin_found.size(), 1u);
  EXPECT_EQ(m.jellyfin_found[0].name, "Den");
}

}  // namespace
}  // namespace keel::gui::panels
