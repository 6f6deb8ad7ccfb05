/*
 * Turns editor and settings state into UiCommand values and checks what the commands carry. A
 * title edit yields a save or split action that to_command joins with a record of what was seen of
 * the title, while a delete is built straight from the row. A settings draft hands its record to
 * save_settings, either at once or after a confirmation.
 */
#include "keel/gui/model/commands.hpp"

#include <gtest/gtest.h>

#include "keel/gui/model/settings_draft.hpp"
#include "model/library_fixture.hpp"

namespace {

namespace dto = keel::core::dto;
using keel::gui::UiCommand;
namespace cmd = keel::gui::cmd;
using keel::gui::model::OverrideEdit;
using keel::gui::model::SaveRequest;
using keel::gui::model::SettingsDraft;
using keel::gui::model::testing::item_id;

TEST(ModelCommands, TitleEditorSaveAndSplitBecomeSetOverrides) {
  // The saved choice is fov_deg 190; the unsaved edit clears it and picks a layout, so the two
  // sides share no value.
  OverrideEdit edit(item_id(3), dto::Overrides{.fov_deg = 190});
  edit.edited.fov_deg.reset();
  edit.edited.layout = dto::Layout::SbsFull;

  keel::gui::model::LibraryRow row{.id = item_id(3)};
  row.parts.push_back({.id = keel::gui::model::testing::part_id(30)});
  row.parts.push_back({.id = keel::gui::model::testing::part_id(31)});
  const auto seen = keel::gui::model::title_seen(row, 7);
  EXPECT_EQ(seen, (keel::core::library::TitleSeen{7, {row.parts[0].id, row.parts[1].id}}));

  const UiCommand save = keel::gui::model::to_command(edit.save_action(), seen);
  const auto* set = save.get_if<cmd::SetOverrides>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->item_id, item_id(3));
  ASSERT_NE(set->overrides, nullptr);
  EXPECT_EQ(*set->overrides, (dto::Overrides{.layout = dto::Layout::SbsFull}));
  EXPECT_EQ(set->seen, seen);
  EXPECT_FALSE(keel::gui::handled_by_window(save));

  // Split starts from the saved overrides, not the edited ones: 190 is back and SbsFull is absent.
  const UiCommand split = keel::gui::model::to_command(edit.split_action(true), seen);
  EXPECT_EQ(*split.get_if<cmd::SetOverrides>()->overrides,
            (dto::Overrides{.fov_deg = 190, .split = true}));

  const UiCommand gone = keel::gui::model::delete_title(row, 7);
  const auto* del = gone.get_if<cmd::DeleteTitle>();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->item_id, item_id(3));
  EXPECT_EQ(del->seen, seen);
}

TEST(ModelCommands, SettingsSaveCarriesTheEditedRecord) {
  SettingsDraft draft;
  draft.edited.jobs.max_probe = 4;
  SaveRequest request = draft.request_save(0);
  ASSERT_EQ(request.kind, SaveRequest::Kind::Save);

  // The request's settings are moved away here, so the checks below compare with draft.edited.
  const UiCommand command = keel::gui::model::save_settings(std::move(request.settings));
  const auto* save = command.get_if<cmd::SaveSettings>();
  ASSERT_NE(save, nullptr);
  ASSERT_NE(save->settings, nullptr);
  EXPECT_EQ(*save->settings, draft.edited);

  // This request needs confirmation, so the record to save comes from confirm() instead of the
  // request.
  draft.edited.library.strip_site_prefix = false;
  ASSERT_EQ(draft.request_save(2).kind, SaveRequest::Kind::NeedsConfirmation);
  const UiCommand confirmed = keel::gui::model::save_settings(*draft.confirm());
  EXPECT_EQ(*confirmed.get_if<cmd::SaveSettings>()->settings, draft.edited);
}

}  // namespace
