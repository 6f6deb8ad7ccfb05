/*
 * Draws the card's content for two states of the Jellyfin link: an account that is linked, and a
 * Quick Connect code waiting for approval. Both read views of the model and change nothing
 * themselves; their one button appends a command.
 */
#include <imgui.h>

#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/sources.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kUnlinkNote =
    "Unlinking forgets the account on this PC; the Vorelan apps then show no Jellyfin library.";

}  // namespace

void jellyfin_status_row(Ui& ui, const std::optional<model::JellyfinServerView>& server) {
  card_title(ui, "Linked");
  ImGui::SameLine();
  // A server that is not known is shown like one that does not answer.
  if (server && server->reachable) {
    pill(ui, "Jellyfin answers", model::Tone::Ok, ui.avail_width());
  } else {
    pill(ui, "Jellyfin does not answer", model::Tone::Warning, ui.avail_width());
  }
}

void jellyfin_account_rows(Ui& ui, const std::optional<std::string>& user_name,
                           const std::optional<model::JellyfinServerView>& server) {
  grid_pair(ui, "Account", user_name ? std::string_view(*user_name) : kEmDash);
  // Without a server only the Account row is drawn, with a dash if the user name is missing too.
  if (!server) return;
  std::string name = server->name;
  // "Home" with version "10.9" reads "Home (version 10.9)"; without a version the name stands
  // alone.
  if (server->version) name += " (version " + *server->version + ")";
  grid_pair(ui, "Server", name);
  grid_pair(ui, "Address", server->address);
}

void jellyfin_linked_section(Ui& ui, const model::JellyfinView& view,
                             const model::JellyfinLinkView& link,
                             std::vector<UiCommand>& commands) {
  jellyfin_status_row(ui, view.linked_server);
  // `grid` lives until the end of this block, so the rows belong inside it and the button after
  // it.
  if (Grid grid{"jellyfin-link", 2, {14.0f, 6.0f}}) {
    jellyfin_account_rows(ui, link.user_name, view.linked_server);
  }
  ui.space(6.0f);
  if (ui.button("Unlink")) commands.emplace_back(cmd::UnlinkJellyfin{});
  ui.hover_text(kUnlinkNote);
  help_text(ui, kUnlinkNote);
}

void jellyfin_quick_connect(Ui& ui, const model::QuickConnectView& code,
                            std::vector<UiCommand>& commands) {
  card_title(ui, "Approve this code in Jellyfin");
  TextStyle wrapped;
  wrapped.wrap = true;
  ui.label("In a Jellyfin app or " + code.address +
               " signed in as the account to link, open Settings, then Quick Connect, and enter:",
           wrapped);
  ui.space(6.0f);
  TextStyle big;
  big.role = TextStyle::Role::Monospace;
  big.size = 34.0f;
  big.strong = true;
  ui.label(code.code, big);
  ui.space(6.0f);
  // Cancelling sends the same command as "Unlink", so whatever handles it has to cover a pending
  // code as well as a linked account.
  if (ui.button("Cancel")) commands.emplace_back(cmd::UnlinkJellyfin{});
  help_text_owned(ui, "The code expires in " + code_expiry(code.expires_sec) +
                          ". This page updates once it has been approved.");
}

}  // namespace keel::gui::panels
