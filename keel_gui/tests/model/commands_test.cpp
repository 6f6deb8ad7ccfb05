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
  OverrideEdit edit(item_id(3), dto::Overrides{.fov_deg = 190});
  edit.edited.fov_deg.reset();
  edit.edited.layout = dto::Layout::SbsFull;

  const UiCommand save = keel::gui::model::to_command(edit.save_action());
  const auto* set = save.get_if<cmd::SetOverrides>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->item_id, item_id(3));
  ASSERT_NE(set->overrides, nullptr);
  EXPECT_EQ(*set->overrides, (dto::Overrides{.layout = dto::Layout::SbsFull}));
  EXPECT_FALSE(keel::gui::handled_by_window(save));

  const UiCommand split = keel::gui::model::to_command(edit.split_action(true));
  EXPECT_EQ(*split.get_if<cmd::SetOverrides>()->overrides,
            (dto::Overrides{.fov_deg = 190, .split = true}));
}

TEST(ModelCommands, SettingsSaveCarriesTheEditedRecord) {
  SettingsDraft draft;
  draft.edited.jobs.max_probe = 4;
  SaveRequest request = draft.request_save(0);
  ASSERT_EQ(request.kind, SaveRequest::Kind::Save);

  const UiCommand command = keel::gui::model::save_settings(std::move(request.settings));
  const auto* save = command.get_if<cmd::SaveSettings>();
  ASSERT_NE(save, nullptr);
  ASSERT_NE(save->settings, nullptr);
  EXPECT_EQ(*save->settings, draft.edited);

  draft.edited.library.strip_site_prefix = false;
  ASSERT_EQ(draft.request_save(2).kind, SaveRequest::Kind::NeedsConfirmation);
  const UiCommand confirmed = keel::gui::model::save_settings(*draft.confirm());
  EXPECT_EQ(*confirmed.get_if<cmd::SaveSettings>()->settings, draft.edited);
}

}  // namespace
