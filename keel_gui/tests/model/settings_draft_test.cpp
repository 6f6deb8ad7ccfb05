/*
 * Drives the settings draft through editing, validating, saving and hearing back from the backend.
 * The draft holds a saved and an edited record; a save request checks the edited one and answers
 * Invalid, NeedsConfirmation or Save, and only Save carries settings. A pending confirmation is
 * then either confirmed, which yields the record to send, or cancelled. A save also notes whether
 * the port changes, and that note turns into text only after the backend reports the new port.
 */
#include "keel/gui/model/settings_draft.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using keel::core::LibraryFolder;
using keel::core::Settings;
using keel::core::Theme;
using keel::gui::model::PendingConfirmation;
using keel::gui::model::PortNote;
using keel::gui::model::SaveRequest;
using keel::gui::model::SettingsDraft;

// Two folders on top of a default record. The paths matter to the duplicate check below, which
// adds one of them again with a trailing slash.
Settings with_folders() {
  Settings s;
  s.folders = {LibraryFolder{"/media/films", true}, LibraryFolder{"/media/vr", false}};
  return s;
}

TEST(SettingsDraft, StartsWithTheDefaults) {
  const SettingsDraft draft;
  EXPECT_EQ(draft.saved, Settings::defaults());
  EXPECT_EQ(draft.edited, Settings::defaults());
  EXPECT_FALSE(draft.error || draft.pending_confirmation);
  EXPECT_EQ(draft.port_note, PortNote{});
  EXPECT_FALSE(draft.has_unsaved_edits());
}

TEST(SettingsDraft, ValidatesAsTheSettingsRecordDoes) {
  const struct {
    const char* what;
    void (*change)(Settings&);
    const char* message;
  } cases[] = {
      {"empty folder path",
       [](Settings& s) {
         s.folders.push_back({"", true});
       },
       "invalid settings: folders: empty path"},
      {"folder twice",
       [](Settings& s) {
         s.folders.push_back({"/media/films/", true});
       },
       "invalid settings: folders: /media/films/ is listed twice"},
      {"probe jobs", [](Settings& s) { s.jobs.max_probe = 20; },
       "invalid settings: jobs.max_probe: 20 is outside 1..=16"},
      {"poll interval", [](Settings& s) { s.library.poll_interval_seconds = 1; },
       "invalid settings: library.poll_interval_seconds: 1 is outside 2..=3600"},
      {"device name", [](Settings& s) { s.network.device_name = ""; },
       "invalid settings: network.device_name: 1-63 printable characters"},
  };
  for (const auto& c : cases) {
    SettingsDraft draft;
    // An untouched draft takes the backend's record into both copies, so each change below is made
    // on top of the two folders.
    draft.backend_settings(with_folders());
    c.change(draft.edited);
    EXPECT_FALSE(draft.validate()) << c.what;
    // In the duplicate case /media/films/ matches the stored /media/films, so the trailing slash
    // does not count, yet the message quotes the path as it was entered.
    EXPECT_EQ(draft.error, c.message) << c.what;
    // The same text as the record's own check, not a copy of its rules.
    EXPECT_EQ(draft.error, draft.edited.validate().error().text()) << c.what;

    // A save request validates by itself: an invalid record yields no settings and leaves the
    // message in the draft for display.
    const SaveRequest request = draft.request_save(3);
    EXPECT_EQ(request.kind, SaveRequest::Kind::Invalid) << c.what;
    EXPECT_EQ(request.settings, nullptr) << c.what;
    EXPECT_EQ(draft.error, c.message) << c.what;

    // Going back to the saved record makes the draft valid, and a successful check must also
    // remove the old message.
    draft.edited = draft.saved;
    EXPECT_TRUE(draft.validate()) << c.what;
    EXPECT_EQ(draft.error, std::nullopt) << c.what;
  }
}

TEST(SettingsDraft, SaveSendsExactlyTheEditedRecord) {
  SettingsDraft draft;
  draft.backend_settings(with_folders());
  draft.edited.app.theme = Theme::Dark;
  draft.edited.jobs.max_thumb = 4;

  const SaveRequest request = draft.request_save(0);
  ASSERT_EQ(request.kind, SaveRequest::Kind::Save);
  ASSERT_NE(request.settings, nullptr);
  // The expected record is built separately from the draft, so a field that the save dropped or
  // altered would show up here.
  Settings want = with_folders();
  want.app.theme = Theme::Dark;
  want.jobs.max_thumb = 4;
  EXPECT_EQ(*request.settings, want);
  // The port was not edited, so the note holds false together with the port that was sent.
  EXPECT_EQ(draft.port_note, (PortNote{false, 47800}));
  EXPECT_FALSE(draft.pending_confirmation);
}

TEST(SettingsDraft, TitleRuleChangesAskFirstWhenTitlesWouldBeRenamed) {
  const struct {
    const char* what;
    void (*change)(Settings&);
    std::uint32_t titles;
    SaveRequest::Kind want;
  } cases[] = {
      {"strip prefix, 5 titles", [](Settings& s) { s.library.strip_site_prefix = false; }, 5,
       SaveRequest::Kind::NeedsConfirmation},
      {"strip prefix, no title", [](Settings& s) { s.library.strip_site_prefix = false; }, 0,
       SaveRequest::Kind::Save},
      {"short clips, 1 title", [](Settings& s) { s.library.hide_short_clips_under_sec = 30; }, 1,
       SaveRequest::Kind::NeedsConfirmation},
      {"theme only, 5 titles", [](Settings& s) { s.app.theme = Theme::Light; }, 5,
       SaveRequest::Kind::Save},
  };
  // A question needs both a changed title rule and at least one title. Five titles with a new
  // prefix rule ask first; the same rule with 0 titles, or a new theme with 5, saves at once.
  for (const auto& c : cases) {
    SettingsDraft draft;
    c.change(draft.edited);
    const SaveRequest request = draft.request_save(c.titles);
    EXPECT_EQ(request.kind, c.want) << c.what;
    if (c.want == SaveRequest::Kind::NeedsConfirmation) {
      // Asserted rather than expected, because the next lines read through the optional.
      ASSERT_TRUE(draft.pending_confirmation) << c.what;
      EXPECT_EQ(draft.pending_confirmation->titles, c.titles) << c.what;
      EXPECT_TRUE(draft.pending_confirmation->effects.title_rules_changed) << c.what;
      EXPECT_EQ(request.settings, nullptr) << c.what;
    } else {
      EXPECT_FALSE(draft.pending_confirmation) << c.what;
      EXPECT_EQ(*request.settings, draft.edited) << c.what;
    }
  }
}

TEST(SettingsDraft, ConfirmationTextAndApplyOrCancel) {
  SettingsDraft draft;
  draft.edited.library.strip_site_prefix = false;
  draft.edited.network.port = 48000;
  // There is no text until a save request has raised the question, even though the title rule is
  // already edited.
  EXPECT_EQ(draft.confirmation_text(), std::nullopt);
  ASSERT_EQ(draft.request_save(5).kind, SaveRequest::Kind::NeedsConfirmation);
  EXPECT_EQ(draft.confirmation_text(),
            "This changes how file names turn into titles, so up to 5 titles get another name. "
            "Choices you made for a title (layout, eye swap, custom title) follow it where the "
            "files are the same; resume positions of renamed titles are forgotten, and a headset "
            "that is showing one of them sees it disappear and reappear.");
  // The text is built from the pending count on each call, so changing 5 to 1 switches the wording
  // to the singular.
  draft.pending_confirmation->titles = 1;
  EXPECT_TRUE(draft.confirmation_text()->starts_with(
      "This changes how file names turn into titles, so up to 1 title get another name."));

  draft.cancel_confirmation();
  EXPECT_FALSE(draft.pending_confirmation);
  EXPECT_EQ(draft.confirm(), std::nullopt);  // nothing pending: nothing to send
  // The port edit to 48000 is still in the draft, but nothing was sent, so the note must stay at
  // its default.
  EXPECT_EQ(draft.port_note, PortNote{});

  // Cancelling keeps the edits, so the same request asks again.
  ASSERT_EQ(draft.request_save(5).kind, SaveRequest::Kind::NeedsConfirmation);
  // Confirming returns the edited record, drops the question and only now records the port note,
  // as a direct save does.
  const auto sent = draft.confirm();
  EXPECT_EQ(sent, draft.edited);
  EXPECT_FALSE(draft.pending_confirmation);
  EXPECT_EQ(draft.port_note, (PortNote{true, 48000}));
}

TEST(SettingsDraft, PortNoteShowsOnceTheBackendReportsTheNewPort) {
  SettingsDraft draft;
  draft.edited.network.port = 48000;
  const SaveRequest request = draft.request_save(0);
  ASSERT_EQ(request.kind, SaveRequest::Kind::Save);
  // The note is stored at the moment of saving, but its text waits until the saved record has the
  // same port.
  EXPECT_EQ(draft.port_note, (PortNote{true, 48000}));
  EXPECT_EQ(draft.port_note_text(), std::nullopt);  // the backend still reports 47800

  // Plays the backend's answer by feeding the sent record back in; the saved port becomes 48000
  // and the text appears.
  draft.backend_settings(*request.settings);
  EXPECT_EQ(draft.port_note_text(),
            "The port is now 48000. Headsets that stored this PC's old address must be added "
            "again (Bonjour finds the PC by itself), and the Windows Firewall rules made for the "
            "old port do not cover 48000: see Diagnostics.");

  // A later save that keeps the port clears the note.
  draft.edited.app.theme = Theme::Dark;
  // Saved and edited port are both 48000 by now, so this save counts as no port change.
  ASSERT_EQ(draft.request_save(0).kind, SaveRequest::Kind::Save);
  EXPECT_EQ(draft.port_note_text(), std::nullopt);
}

TEST(SettingsDraft, BackendSettingsKeepUnsavedEditsButTakeTheFolders) {
  SettingsDraft draft;
  draft.backend_settings(with_folders());
  EXPECT_EQ(draft.saved, with_folders());
  EXPECT_EQ(draft.edited, with_folders());

  // One unsaved edit is enough to stop the working copy from following the backend as a whole.
  draft.edited.app.theme = Theme::Dark;
  Settings reported = with_folders();
  reported.folders.push_back({"/media/new", true});
  reported.jobs.max_probe = 3;
  draft.backend_settings(reported);
  EXPECT_EQ(draft.saved, reported);
  EXPECT_EQ(draft.edited.app.theme, Theme::Dark);
  EXPECT_EQ(draft.edited.folders, reported.folders);
  // The backend reported 3, but the working copy keeps its earlier 2. Saving now would therefore
  // send 2.
  EXPECT_EQ(draft.edited.jobs.max_probe, 2u);  // only the folders follow while editing

  // The same settings again change nothing, not even the folders of the working copy.
  draft.edited.folders.clear();
  // Without this rule, each repeated report would bring back folders that the user has just
  // removed.
  draft.backend_settings(reported);
  EXPECT_TRUE(draft.edited.folders.empty());

  // Without edits the whole copy follows.
  draft.edited = draft.saved;
  reported.app.auto_update = false;
  // Edited equals saved before this call, so the new auto update value reaches both copies.
  draft.backend_settings(reported);
  EXPECT_EQ(draft.edited, reported);
  EXPECT_FALSE(draft.has_unsaved_edits());
}

}  // namespace
