/*
 * Draws the settings page frame by frame and works it as a user would: a test prepares the draft
 * or the model, clicks or drags a widget by its label, then reads the next widget log, the draft
 * and the collected commands. Edits land in draft().edited while draft().saved stands for what the
 * backend last reported, and Save turns the edited side into a command. The backend's answer is
 * played by backend_reports(), so a test decides whether a save was accepted. Setting the draft or
 * the model by hand needs a frame() afterwards before the log shows it. The last test needs no
 * page and calls update_status() directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/settings.hpp"
#include "pages/settings_fixture.hpp"

namespace keel::gui::panels {
namespace {

using testing::find;
using namespace std::chrono_literals;

class SettingsPage : public testing::SettingsPageFixture {
 protected:
  // Hands the shared fixture the function that draws the page; gtest builds a new fixture object
  // for each test, so no draft or command carries over from one test to the next.
  SettingsPage() : SettingsPageFixture(&settings_page) {}
};

TEST_F(SettingsPage, CleanDraftHasSaveAndRevertOffAndOneEditTurnsThemOn) {
  const auto& clean = frame();
  ASSERT_NE(clean.find("Settings"), nullptr);
  EXPECT_FALSE(find(clean, "button", "Save")->enabled);
  EXPECT_FALSE(find(clean, "button", "Revert")->enabled);
  EXPECT_EQ(clean.find("Unsaved changes"), nullptr);
  for (const char* card : {"This app", "Updates", "Network", "Library", "Background work"}) {
    EXPECT_NE(clean.find(card), nullptr) << card;
  }

  // A single ticked box is enough to make the draft differ from the saved settings, which is what
  // switches both buttons and the note on.
  ASSERT_TRUE(click("checkbox", "Create thumbnails"));
  const auto& dirty = frame();
  const auto* save = find(dirty, "button", "Save");
  const auto* revert = find(dirty, "button", "Revert");
  const auto* unsaved = dirty.find("Unsaved changes");
  ASSERT_TRUE(save && revert && unsaved);
  EXPECT_TRUE(save->enabled && revert->enabled);
  // Right to left: "Save" at the right edge, "Revert" left of it, the note left of that, all on
  // the title's line.
  EXPECT_LT(revert->max.x, save->min.x);
  EXPECT_LT(unsaved->max.x, revert->min.x);
  EXPECT_GT(save->max.x, 1100.0f);
  const auto* title = dirty.find("Settings");
  // The two vertical checks together say that the spans of the button and the title overlap: Save
  // starts above the title's bottom and ends below its top. Their heights may differ.
  EXPECT_LT(save->min.y, title->max.y);
  EXPECT_GT(save->max.y, title->min.y);
  EXPECT_EQ(unsaved->colour, Rgba{palette(h_.dark()).text_muted});
  // Drawing and editing send nothing; a command needs a press of a button such as Save.
  EXPECT_TRUE(commands_.empty());
}

TEST_F(SettingsPage, EveryCheckboxEditsOnlyItsFieldOfTheDraft) {
  using S = core::Settings;
  // Each accessor returns a reference to the field its label stands for, so one lambda can both
  // read and flip it. The written-out "-> bool&" is needed: without it the lambda would return a
  // copy of the bool, which cannot become the reference the std::function promises.
  const std::pair<const char*, std::function<bool&(S&)>> cases[] = {
      {"Start at login", [](S& s) -> bool& { return s.app.autostart; }},
      {"Closing the window keeps the server running in the menu bar",
       [](S& s) -> bool& { return s.app.close_to_tray; }},
      {"Install updates by themselves when nothing is playing",
       [](S& s) -> bool& { return s.app.auto_update; }},
      {"Advertise this Mac with Bonjour",
       [](S& s) -> bool& { return s.network.advertise_bonjour; }},
      {"Let paired devices connect from outside the home",
       [](S& s) -> bool& { return s.network.remote_access; }},
      {"Remove site names like \"www.example.com@\" from file names",
       [](S& s) -> bool& { return s.library.strip_site_prefix; }},
      {"Show the folders' 2D titles in the TV apps (as a \"PC folders\" library)",
       [](S& s) -> bool& { return s.library.show_on_tvs; }},
      {"Get details and posters of the folders' shows from TVmaze (sends show names, nothing "
       "else)",
       [](S& s) -> bool& { return s.library.online_show_details; }},
      {"Create thumbnails", [](S& s) -> bool& { return s.jobs.thumbnails; }},
      {"Detect VR layout from the picture when the name does not say",
       [](S& s) -> bool& { return s.jobs.detect_vr_content; }},
      {"Convert sound the headset cannot decode (DTS, TrueHD, FLAC)",
       [](S& s) -> bool& { return s.serving.transcode_audio; }},
      {"Do not start sound conversions while the headset is streaming",
       [](S& s) -> bool& { return s.jobs.pause_while_streaming; }},
  };
  for (const auto& [label, field] : cases) {
    // A fresh draft for each label keeps the edits from adding up, so the expected value below can
    // start from default settings. The frame after it shows the page the reset values before the
    // click.
    draft() = model::SettingsDraft{};
    frame();
    ASSERT_TRUE(click("checkbox", label)) << label;
    S expected;
    // The default is flipped rather than set to true, because some of these options start on and
    // others may start off.
    field(expected) = !field(expected);
    // The whole settings are compared, not just the one field, so a box that also changes a second
    // option fails here.
    EXPECT_EQ(draft().edited, expected) << label;
    EXPECT_EQ(draft().saved, S{}) << label;
  }
  EXPECT_TRUE(commands_.empty());
}

TEST_F(SettingsPage, SaveSendsOneSaveSettingsWithTheDraftAndRevertAsksTheWindow) {
  draft().edited.network.remote_access = true;
  draft().edited.library.watch_mode = core::WatchMode::PollingOnly;
  frame();
  ASSERT_TRUE(click("button", "Save"));
  const core::Settings* sent = saved_command();
  ASSERT_NE(sent, nullptr);
  // At the moment of the click the command equals the edited side of the draft, including both the
  // checkbox option and the watch mode set above.
  EXPECT_EQ(*sent, draft().edited);
  // The command holds its own copy: a later edit does not reach it.
  draft().edited.network.remote_access = false;
  EXPECT_TRUE(sent->network.remote_access);

  // Emptied so that the list checked below holds just what the press on Revert adds.
  commands_.clear();
  draft().edited.network.remote_access = true;
  frame();
  ASSERT_TRUE(click("button", "Revert"));
  // The page does not restore the draft itself here: it emits one RevertSettings and leaves the
  // work to whoever carries the commands out.
  EXPECT_EQ(command_names(), std::vector<std::string>{"RevertSettings"});
}

TEST_F(SettingsPage, ARefusedSaveShowsTheMessageAndKeepsTheDraft) {
  // 70 characters break the limit of 63 named in the message below. The thumbnail edit beside it
  // is valid, which shows that a refusal keeps the good edits too.
  draft().edited.network.device_name = std::string(70, 'x');
  draft().edited.jobs.thumbnails = false;
  // A copy taken before the click, so the comparison below would notice if the refused save
  // changed the draft.
  const core::Settings edited = draft().edited;
  frame();
  ASSERT_TRUE(click("button", "Save"));
  // The refusal comes before anything is sent: no command leaves the page, and the message appears
  // without an answer from the backend.
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(draft().edited, edited);
  const auto& log = frame();
  const auto* message =
      log.find("invalid settings: network.device_name: 1-63 printable characters");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->colour, Rgba{palette(h_.dark()).bad});
  // Still dirty, so another try is possible; a valid one clears the message.
  EXPECT_TRUE(find(log, "button", "Save")->enabled);
  // Three characters lie within the limit, so this second try must go through with the thumbnail
  // edit still in the draft.
  draft().edited.network.device_name = "Den";
  frame();
  ASSERT_TRUE(click("button", "Save"));
  EXPECT_NE(saved_command(), nullptr);
  EXPECT_EQ(frame().find("invalid settings: network.device_name: 1-63 printable characters"),
            nullptr);
}

TEST_F(SettingsPage, ATitleRulesChangeAsksFirstWhenTheLibraryHasTitles) {
  // With 0 titles nothing can be renamed, so the save goes out without a question. The counts 1
  // and 2 cover the singular and the plural wording of the question.
  const struct {
    std::uint32_t titles;
    const char* phrase;  // none: saved at once
  } cases[] = {
      {0, nullptr},
      {1, "so up to 1 title get another name."},
      {2, "so up to 2 titles get another name."},
  };
  for (const auto& c : cases) {
    draft() = model::SettingsDraft{};
    commands_.clear();
    // The title count comes from the library summary in the model, so it must be set before the
    // frame and the press on Save.
    model_.library.summary.items = c.titles;
    frame();
    ASSERT_TRUE(click("checkbox", "Remove site names like \"www.example.com@\" from file names"));
    ASSERT_TRUE(click("button", "Save"));
    if (c.phrase == nullptr) {
      EXPECT_NE(saved_command(), nullptr);
      EXPECT_FALSE(draft().pending_confirmation);
      continue;
    }
    EXPECT_TRUE(commands_.empty()) << c.titles;
    const auto& log = frame();
    // The draft supplies the full wording, so the log is searched for exactly what the draft asks.
    // The text is optional and is dereferenced here, which requires a question to be pending.
    const auto* question = log.find(*draft().confirmation_text());
    ASSERT_NE(question, nullptr) << c.titles;
    EXPECT_NE(question->label.find(c.phrase), std::string::npos) << question->label;
    // While the question is open Save is off, so the answer has to come through Apply or Cancel;
    // Revert stays available as a way out.
    EXPECT_FALSE(find(log, "button", "Save")->enabled);
    EXPECT_TRUE(find(log, "button", "Revert")->enabled);
  }
  // "Cancel" drops the question; asking again and "Apply" sends the save without asking.
  ASSERT_TRUE(click("button", "Cancel"));
  // This goes on from the last case of the loop, with 2 titles and its question open. Cancel
  // closes the question but leaves the edit in the draft, which is why Save can be pressed again
  // below.
  EXPECT_FALSE(draft().pending_confirmation);
  EXPECT_TRUE(commands_.empty());
  ASSERT_TRUE(click("button", "Save"));
  ASSERT_TRUE(draft().pending_confirmation);
  frame();
  h_.advance(400ms);
  frame();
  ASSERT_TRUE(click("button", "Apply"));
  EXPECT_FALSE(draft().pending_confirmation);
  const core::Settings* sent = saved_command();
  ASSERT_NE(sent, nullptr);
  // The one click on the checkbox turned the option off, so false here shows that the edit
  // survived Cancel and the second Save and reached the command.
  EXPECT_FALSE(sent->library.strip_site_prefix);
}

TEST_F(SettingsPage, ThePortNoteWaitsForTheBackendAndDismissHidesIt) {
  frame();
  // At a quarter of a port per point, a drag of 40 points moves the port by 10.
  ASSERT_TRUE(drag("Port (UDP)", 40.0f));
  const std::uint16_t port = draft().edited.network.port;
  ASSERT_NE(port, 47800);
  ASSERT_TRUE(click("button", "Save"));
  ASSERT_NE(saved_command(), nullptr);
  const std::string note = "The port is now " + std::to_string(port) + ".";
  // Matches labels that begin with the note, as the label may carry on after it. rfind() with
  // position 0 can only match at the very start.
  auto shows_note = [&](const WidgetLog& log) {
    for (const auto& w : log.widgets) {
      if (w.label.rfind(note, 0) == 0) return true;
    }
    return false;
  };
  // Save has been sent but the backend has not reported yet, so claiming that the port has changed
  // would be too early.
  EXPECT_FALSE(shows_note(frame()));
  // A refused save: the backend keeps the old port, the note stays hidden.
  backend_reports(core::Settings{});
  EXPECT_FALSE(shows_note(frame()));
  // The draft still holds the new port after the old settings were reported, so it can now play
  // the accepted save.
  backend_reports(draft().edited);
  EXPECT_TRUE(shows_note(frame()));
  ASSERT_TRUE(click("button", "Dismiss"));
  EXPECT_FALSE(shows_note(frame()));
  // The same port reported once more must not bring a dismissed note back.
  backend_reports(draft().edited);
  EXPECT_FALSE(shows_note(frame()));
}

TEST_F(SettingsPage, DragValuesStopAtTheirBounds) {
  // Each case starts close to a bound and drags past it. From 65530, 400 points ask for 100 more,
  // or 65630, which must stop at 65535; cut to 16 bits it would wrap round to 94. From 3, the same
  // way back asks for -97 and must stop at 1. The third port case stays in range: 80 points add
  // 20. The values are read as 32-bit numbers so that ports and seconds fit one table.
  const struct {
    const char* row;
    std::function<void(core::Settings&)> start;
    float dx;
    std::function<std::uint32_t(const core::Settings&)> value;
    std::uint32_t want;
  } cases[] = {
      {"Port (UDP)", [](core::Settings& s) { s.network.port = 65530; }, 400.0f,
       [](const core::Settings& s) { return s.network.port; }, 65535},
      {"Port (UDP)", [](core::Settings& s) { s.network.port = 3; }, -400.0f,
       [](const core::Settings& s) { return s.network.port; }, 1},
      // A quarter of a port per point dragged.
      {"Port (UDP)", [](core::Settings& s) { s.network.port = 47800; }, 80.0f,
       [](const core::Settings& s) { return s.network.port; }, 47820},
      {"Hide clips shorter than",
       [](core::Settings& s) { s.library.hide_short_clips_under_sec = 86390; }, 400.0f,
       [](const core::Settings& s) { return s.library.hide_short_clips_under_sec; }, 86400},
      {"Hide clips shorter than",
       [](core::Settings& s) { s.library.hide_short_clips_under_sec = 5; }, -400.0f,
       [](const core::Settings& s) { return s.library.hide_short_clips_under_sec; }, 0},
      {"A file must be unchanged for", [](core::Settings& s) { s.library.settle_seconds = 3590; },
       400.0f, [](const core::Settings& s) { return s.library.settle_seconds; }, 3600},
  };
  for (const auto& c : cases) {
    draft() = model::SettingsDraft{};
    c.start(draft().edited);
    frame();
    // The row's text picks the field, because a drag widget is logged under the value it shows,
    // such as "3600 s", and that changes while dragging.
    ASSERT_TRUE(drag(c.row, c.dx)) << c.row;
    EXPECT_EQ(c.value(draft().edited), c.want) << c.row;
  }
  // The last case left the settle time at 3600, while the clip limit is back at its default, shown
  // as 150 s. That is how the two fields are told apart below.
  const auto& log = frame();
  EXPECT_NE(find(log, "drag", "3600 s"), nullptr);
  EXPECT_EQ(find(log, "drag", "150 s")->hover_text, "0 turns the hiding off");
  EXPECT_EQ(find(log, "drag", "3600 s")->hover_text,
            "So a file that is still being copied is not read");
  EXPECT_TRUE(commands_.empty());
}

TEST_F(SettingsPage, OutOfRangeValuesAreShownClampedAndNotWrittenBack) {
  // The three values lie outside what the fields allow: 100000 is above 86400, 5000 above 3600,
  // and port 0 below 1.
  core::Settings loaded;
  loaded.library.hide_short_clips_under_sec = 100'000;
  loaded.library.settle_seconds = 5'000;
  loaded.network.port = 0;
  backend_reports(loaded);
  // Several frames are drawn because a field that wrote its clamped value back would do so while
  // being drawn, and merely opening the page would then count as an edit.
  for (int i = 0; i < 3; ++i) frame();
  const auto& opened = frame();
  EXPECT_EQ(opened.find("Unsaved changes"), nullptr);
  // The draft keeps the loaded numbers exactly; the clamped ones below exist only in what the
  // fields display.
  EXPECT_EQ(draft().edited, loaded);
  EXPECT_NE(find(opened, "drag", "86400 s"), nullptr);
  EXPECT_NE(find(opened, "drag", "3600 s"), nullptr);
  EXPECT_NE(find(opened, "drag", "1"), nullptr);
}

TEST_F(SettingsPage, StartMinimizedIsInertWhileStartAtLoginIsOff) {
  const std::string label = "...and keep the window in the menu bar";
  frame();
  EXPECT_FALSE(widget("checkbox", label)->enabled);
  // click() succeeds on a disabled box as well, so the proof that it is inert is the unchanged
  // draft below.
  ASSERT_TRUE(click("checkbox", label));
  EXPECT_FALSE(draft().edited.app.start_minimized);
  EXPECT_FALSE(draft().has_unsaved_edits());
  // Ticking the parent option enables the dependent one on the next frame, and the same click that
  // did nothing before now edits the draft.
  ASSERT_TRUE(click("checkbox", "Start at login"));
  EXPECT_TRUE(widget("checkbox", label)->enabled);
  ASSERT_TRUE(click("checkbox", label));
  EXPECT_TRUE(draft().edited.app.start_minimized);
}

TEST_F(SettingsPage, WithoutAMenuBarIconANoteSaysClosingQuits) {
  const std::string box = "Closing the window keeps the server running in the menu bar";
  const std::string note =
      "This desktop shows no menu-bar icon, so closing the window quits the server.";
  EXPECT_EQ(frame().find(note), nullptr);
  // Only the model changes here, not the settings: whether an icon is present is a fact about the
  // desktop, and the note follows it on the next frame.
  model_.tray_present = false;
  const auto& log = frame();
  const auto* under = log.find(note);
  const auto* checkbox = widget("checkbox", box);
  ASSERT_NE(under, nullptr);
  ASSERT_NE(checkbox, nullptr);
  // Right below the box it speaks of, in the muted colour of notes; the box still edits.
  EXPECT_GE(under->min.y, checkbox->max.y - 1.0f);
  // With the line above, this puts the top of the note between 1 point above the box's lower edge
  // and 20 points below it.
  EXPECT_LT(under->min.y, checkbox->max.y + 20.0f);
  EXPECT_EQ(under->colour, Rgba{palette(h_.dark()).text_muted});
  ASSERT_TRUE(click("checkbox", box));
  EXPECT_FALSE(draft().edited.app.close_to_tray);
}

TEST_F(SettingsPage, TheHeadsetNameIsStoredWithoutBlanksOrRemoved) {
  // Blanks are cut from the ends and kept inside: " TV" typed after "Den" gives "Den TV". A name
  // made of blanks alone becomes no name at all, not an empty string.
  const struct {
    std::optional<std::string> before;
    const char* typed;
    std::optional<std::string> after;
  } cases[] = {
      {std::nullopt, "  Den  ", "Den"},
      {std::nullopt, "   ", std::nullopt},
      {"Den", " TV", "Den TV"},
  };
  for (const auto& c : cases) {
    draft() = model::SettingsDraft{};
    draft().edited.network.device_name = c.before;
    frame();
    ASSERT_TRUE(type("this Mac's name", c.typed)) << c.typed;
    EXPECT_EQ(draft().edited.network.device_name, c.after) << c.typed;
    // Leave the field so the next case starts on a fresh one.
    h_.click_at({5.0f, 2500.0f}, draw());
  }
}

TEST_F(SettingsPage, CombosWriteTheirChoices) {
  frame();
  // A combo is logged under its current choice, while choose() finds it by the text of its row.
  ASSERT_NE(widget("combo", "Notifications + polling"), nullptr);
  ASSERT_TRUE(choose("Folder watching", "Polling only (network drives)"));
  EXPECT_EQ(draft().edited.library.watch_mode, core::WatchMode::PollingOnly);
  ASSERT_TRUE(choose("Theme", "Dark"));
  EXPECT_EQ(draft().edited.app.theme, core::Theme::Dark);
  EXPECT_NE(frame().find("Polling only (network drives)"), nullptr);
}

TEST_F(SettingsPage, AToolPathThatDiffersOnlyByItsTrailingSeparatorIsNoEdit) {
  core::Settings saved;
  saved.tools.ffmpeg_path = "/opt/ffmpeg/bin/ffmpeg";
  backend_reports(saved);
  // Both spellings lead through the same parts. A plain comparison would still see a difference,
  // since std::filesystem counts a trailing separator as an extra, empty last part.
  draft().edited.tools.ffmpeg_path = "/opt//ffmpeg/bin/ffmpeg/";
  EXPECT_FALSE(find(frame(), "button", "Save")->enabled);
  draft().edited.tools.ffmpeg_path = "/opt/ffmpeg/bin/ffmpeg2";
  EXPECT_TRUE(find(frame(), "button", "Save")->enabled);
  // Taking the saved path away is an edit too: no path differs from a path that is set.
  draft().edited.tools.ffmpeg_path.reset();
  EXPECT_TRUE(find(frame(), "button", "Save")->enabled);
}

TEST_F(SettingsPage, TheUpdatesCardFollowsTheUpdater) {
  model_.update.state = updates::UpdateState::available("1.1.0");
  frame();
  ASSERT_TRUE(click("button", "Update"));
  EXPECT_EQ(command_names(), std::vector<std::string>{"InstallUpdate"});
  EXPECT_NE(h_.log().find("Version 1.1.0 is available (this is 1.0.5)."), nullptr);

  // A copy that cannot update shows the reason given to unavailable() after its version and offers
  // neither the option nor the check, as both would have no effect.
  model_.update.state = updates::UpdateState::unavailable("This copy is a developer build.");
  const auto& off = frame();
  EXPECT_NE(off.find("Version 1.0.5. This copy is a developer build."), nullptr);
  EXPECT_EQ(find(off, "checkbox", "Install updates by themselves when nothing is playing"),
            nullptr);
  EXPECT_EQ(find(off, "button", "Check for updates"), nullptr);
}

TEST(UpdateStatus, TextAndButtonByState) {
  using updates::UpdateState;
  // The rows where a version is ready differ in three inputs. With auto_update on, the text
  // explains when it installs and adds the busy reason in brackets; with it off, both are left
  // out. A restart already requested while something plays changes the button to "Restart anyway".
  const struct {
    UpdateState state;
    bool auto_update;
    std::optional<std::string> busy;
    bool armed;
    const char* text;
    const char* button;  // none: no button
  } cases[] = {
      {UpdateState::unavailable("No updater here."),
       true,
       {},
       false,
       "Version 1.0.5. No updater here.",
       nullptr},
      {UpdateState::idle(false), true, {}, false, "Version 1.0.5.", "Check for updates"},
      {UpdateState::idle(true),
       true,
       {},
       false,
       "Version 1.0.5 is the newest.",
       "Check for updates"},
      {UpdateState::checking(), true, {}, false, "Checking for updates...", nullptr},
      {UpdateState::available("1.1"),
       true,
       {},
       false,
       "Version 1.1 is available (this is 1.0.5).",
       "Update"},
      {UpdateState::downloading("1.1"), true, {}, false, "Downloading version 1.1...", nullptr},
      {UpdateState::ready("1.1"),
       true,
       {},
       false,
       "Version 1.1 is downloaded. It installs by itself once nothing has played for 10 minutes.",
       "Restart to update"},
      {UpdateState::ready("1.1"), true, "Den TV is playing", true,
       "Version 1.1 is downloaded. It installs by itself once nothing has played for 10 minutes "
       "(now: Den TV is playing).",
       "Restart anyway (stops what is playing)"},
      {UpdateState::ready("1.1"), false, "Den TV is playing", false, "Version 1.1 is downloaded.",
       "Restart to update"},
      {UpdateState::installing("1.1"),
       true,
       {},
       false,
       "Installing version 1.1: the server is back in a moment.",
       nullptr},
      {UpdateState::failed("the download broke off"),
       true,
       {},
       false,
       "Version 1.0.5. The last update failed: the download broke off",
       "Check for updates"},
  };
  for (const auto& c : cases) {
    model::UpdateStatus update;
    update.state = c.state;
    update.busy_reason = c.busy;
    update.restart_requested = c.armed;
    const UpdateLine line = update_status(update, c.auto_update);
    EXPECT_EQ(line.text, c.text);
    // An assertion rather than an expectation, because the lines below dereference the button.
    ASSERT_EQ(line.button.has_value(), c.button != nullptr) << c.text;
    if (!c.button) continue;
    EXPECT_EQ(line.button->first, c.button);
    // Wrapped in a string_view so that the characters are compared and not the pointers. Each
    // button other than the check, so "Update" and both restart labels, must send InstallUpdate.
    const bool install = std::string_view(c.button) != "Check for updates";
    EXPECT_EQ(command_name(line.button->second), install ? "InstallUpdate" : "CheckForUpdates");
  }
}

}  // namespace
}  // namespace keel::gui::panels
