/*
 * Builds the Sources page from its folder, Plex and Jellyfin sections and joins their commands
 * into one list for the caller. It also holds two small text helpers, one for a countdown and one
 * for naming the graphics hardware. When the scrolling area is not visible, no section runs and
 * the list comes back empty.
 */
#include <imgui.h>

#include <iterator>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/sources.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

std::string code_expiry(std::uint64_t seconds) {
  const std::uint64_t rest = seconds % 60;
  // Seconds below 10 get a leading zero: 65 gives "1:05" and 600 gives "10:00". Minutes are not
  // split into hours, so 3600 gives "60:00".
  return std::to_string(seconds / 60) + (rest < 10 ? ":0" : ":") + std::to_string(rest);
}

std::string gpu_label(const model::AppModel& model) {
  // A name that is present but empty counts as none, which avoids a dangling "this computer's ".
  if (model.enhancer && !model.enhancer->empty()) return "this computer's " + *model.enhancer;
  return "this computer";
}

namespace {

// Takes `from` by value and moves its elements out, so callers hand over their list with
// `std::move`.
void append(std::vector<UiCommand>& to, std::vector<UiCommand> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::vector<UiCommand> sources_page(Ui& ui, model::AppModel& model) {
  page_title(ui, "Sources");
  help_text(ui,
            "Where your videos come from. Every screen sees the titles of all of them, each on "
            "the shelf that suits it.");
  ui.space(8.0f);
  std::vector<UiCommand> commands;
  if (ImGui::BeginChild("sources-scroll")) {
    // Each section keeps its own list, so the order is folders, Plex, Jellyfin whatever the
    // order of the clicks.
    auto folder_commands = folders::show(ui, model);
    ui.space(18.0f);
    auto plex_commands = plex_page(ui, model);
    ui.space(18.0f);
    auto jellyfin_commands = jellyfin_page(ui, model);
    append(commands, std::move(folder_commands));
    append(commands, std::move(plex_commands));
    append(commands, std::move(jellyfin_commands));
  }
  ImGui::EndChild();
  return commands;
}

}  // namespace keel::gui::panels
