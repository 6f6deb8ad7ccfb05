/*
 * Draws the card contents for a linked Plex account: status, account table, other servers to
 * choose from and the Unlink button. plex_linked_section calls plex_server_row for the servers not
 * in use, and both report clicks by appending commands.
 */
#include <imgui.h>

#include "keel/gui/pages/sources.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr std::string_view kUnlinkNote =
    "Unlinking forgets the account on this PC; the TV apps then show no Plex library.";

}  // namespace

void plex_linked_section(Ui& ui, const model::PlexView& view, const model::PlexLinkView& link,
                         std::vector<UiCommand>& commands) {
  plex_status_row(ui, view);
  if (Grid grid{"plex-link", 2, {14.0f, 6.0f}}) plex_account_rows(ui, view, link);
  // A single server leaves nothing to switch to, so the list needs at least two.
  if (link.servers.size() > 1) {
    ui.space(6.0f);
    TextStyle weak;
    weak.weak = true;
    ui.label("Other servers on this account", weak);
    for (const auto& entry : link.servers) {
      // Skips the server in use: of A, B and C with B chosen, A and C are listed. With no choice
      // made yet, all are offered.
      if (link.chosen_server_id && entry.id == *link.chosen_server_id) continue;
      // The rows share one button label, so the server id keeps their ImGui ids apart. The skip
      // above comes before the push, which keeps push and pop balanced.
      ImGui::PushID(entry.id.c_str());
      plex_server_row(ui, entry, commands);
      ImGui::PopID();
    }
  }
  ui.space(6.0f);
  if (ui.button("Unlink")) commands.emplace_back(cmd::UnlinkPlex{});
  ui.hover_text(kUnlinkNote);
  help_text(ui, kUnlinkNote);
}

void plex_server_row(Ui& ui, const model::PlexServerEntry& entry,
                     std::vector<UiCommand>& commands) {
  std::string name = entry.name;
  if (!entry.owned) name += " (shared with you)";
  ui.label(name);
  ImGui::SameLine();
  if (ui.button("Use this server", true, true)) {
    commands.emplace_back(cmd::ChoosePlexServer{entry.id});
  }
}

}  // namespace keel::gui::panels
