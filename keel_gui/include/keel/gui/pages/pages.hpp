#pragma once

#include <string>
#include <vector>

#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/pages/ui.hpp"

/// The window's pages and the frame around them. Every page reads the model, edits only view
/// state in place (the settings draft, the library view) and returns the commands of the
/// user's clicks in click order. Window thread only; nothing here blocks or talks to the host.
namespace keel::gui::panels {

/// The notice strip, then the page the model's `page` names; appends the page's commands.
/// Called once a frame in the window's central area.
void page_area(Ui& ui, model::AppModel& model, std::vector<UiCommand>& commands);

/// Draws one page and returns its commands. A value past the last page draws Diagnostics.
std::vector<UiCommand> show(Panel panel, Ui& ui, model::AppModel& model);

/// Library: the toolbar, the short-clip line, the empty states, the title table and, while a
/// title is selected, its details panel along the bottom (pieces in library.hpp).
std::vector<UiCommand> library_page(Ui& ui, model::AppModel& model);

/// Sources: the folders, Plex and Jellyfin sections in the scroll area "sources-scroll".
std::vector<UiCommand> sources_page(Ui& ui, model::AppModel& model);
namespace folders {
/// The folders section of the Sources page.
std::vector<UiCommand> show(Ui& ui, model::AppModel& model);
}  // namespace folders
/// A button "Add folder…" that appends `PickFolder`.
void add_folder_button(Ui& ui, std::vector<UiCommand>& commands);
/// The Plex section of the Sources page.
std::vector<UiCommand> plex_page(Ui& ui, model::AppModel& model);
/// The Jellyfin section of the Sources page.
std::vector<UiCommand> jellyfin_page(Ui& ui, model::AppModel& model);

/// Network: the page header and the cards in the scroll area "transport-scroll".
std::vector<UiCommand> network_page(Ui& ui, model::AppModel& model);
/// The cards of the Network page, each in the card frame, 8 points apart.
void network_cards(Ui& ui, model::AppModel& model, std::vector<UiCommand>& commands);
/// The card "Connection tips".
void tips_card(Ui& ui);
/// The four connection tips, built anew on each call.
std::vector<std::string> network_tips();

namespace screens {
/// The Screens page.
std::vector<UiCommand> show(Ui& ui, model::AppModel& model);
}  // namespace screens
/// The Enhancement page.
std::vector<UiCommand> enhancement_page(Ui& ui, model::AppModel& model);
/// The Settings page.
std::vector<UiCommand> settings_page(Ui& ui, model::AppModel& model);
/// The Diagnostics page.
std::vector<UiCommand> diagnostics_page(Ui& ui, model::AppModel& model);

}  // namespace keel::gui::panels
