/*
 * Checks the tray menu's logic without a display or a bus: how a clicked item's id and check mark
 * become an action, and how new pause and update values become the smallest change to show. The
 * menu state remembers the last value it was given, so the answers depend on the order of calls,
 * and a repeated value gives no change.
 */
#include <gtest/gtest.h>

#include "keel/gui/tray/tray.hpp"

namespace keel::gui::tray {
namespace {

using Kind = UpdateItemChange::Kind;

TEST(TrayMenu, ClicksMapToActions) {
  struct Case {
    std::string_view id;
    bool checked;
    std::optional<TrayAction> action;
  } cases[] = {
      {"Show window", false, TrayAction::ShowWindow},
      {"Pause background work", true, TrayAction::SetPausedOn},
      {"Pause background work", false, TrayAction::SetPausedOff},
      {"Quit", false, TrayAction::Quit},
      {"Restart to update", false, TrayAction::RestartToUpdate},
      {"Restart to install 1.2.3", false, std::nullopt},  // the id stays, the label changes
      {"quit", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(action_for(c.id, c.checked), c.action) << c.id;
  // The numbers themselves are pinned, so reordering the enumerators fails here even if the names
  // still match.
  EXPECT_EQ(static_cast<int>(TrayAction::SetPausedOff), 0);
  EXPECT_EQ(static_cast<int>(TrayAction::SetPausedOn), 1);
  EXPECT_EQ(static_cast<int>(TrayAction::ShowWindow), 2);
  EXPECT_EQ(static_cast<int>(TrayAction::RestartToUpdate), 4);
  EXPECT_EQ(static_cast<int>(TrayAction::Quit), 5);
}

TEST(TrayMenu, PausedChangesOnlyWhenItDiffers) {
  MenuState menu;
  // A new menu starts unpaused, so the first `false` is already no change.
  EXPECT_EQ(menu.set_paused(false), std::nullopt);
  EXPECT_EQ(menu.set_paused(true), "Vorelan Server (background work paused)");
  EXPECT_EQ(menu.set_paused(true), std::nullopt);  // pausing twice changes nothing
  EXPECT_EQ(menu.set_paused(false), "Vorelan Server");
}

TEST(TrayMenu, UpdateItemComesRenamesAndGoes) {
  MenuState menu;
  struct Step {
    std::optional<std::string> version;
    UpdateItemChange change;
  } steps[] = {
      {std::nullopt, {}},
      {"1.2.3", {Kind::Append, "Restart to install 1.2.3"}},
      {"1.2.3", {}},
      {"1.2.4", {Kind::Rename, "Restart to install 1.2.4"}},
      {std::nullopt, {Kind::Remove, ""}},
      {std::nullopt, {}},
      {"", {Kind::Append, "Restart to install "}},  // a version without a display text
  };
  // The steps share one menu and must run in this order: "1.2.4" is a rename because "1.2.3" is
  // still shown, while an empty version after a removal is an append, as empty differs from none.
  for (const auto& s : steps) {
    EXPECT_EQ(menu.set_update(s.version), s.change) << s.version.value_or("none");
    EXPECT_EQ(menu.update(), s.version);
  }
}

}  // namespace
}  // namespace keel::gui::tray
