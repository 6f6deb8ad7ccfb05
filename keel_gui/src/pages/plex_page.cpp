/*
 * Draws the Plex page, whose card shows one of four states taken from the model on each call:
 * still checking, a code to enter, linked, or not linked. Buttons append commands to the vector
 * that plex_page returns, and the card moves to another state when the model does. An error held
 * by the model appears under the card, except while checking, when there is no Plex view to read
 * it from.
 */
#include <imgui.h>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/sources.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

TextStyle weak_text() {
  TextStyle s;
  s.weak = true;
  return s;
}

TextStyle code_text() {
  TextStyle s;
  s.role = TextStyle::Role::Monospace;
  s.size = 34.0f;
  s.strong = true;
  return s;
}

TextStyle wrapped() {
  TextStyle s;
  s.wrap = true;
  return s;
}

}  // namespace

void plex_checking(Ui& ui) { ui.label("Checking the Plex link\xE2\x80\xA6", weak_text()); }

void plex_link_buttons(Ui& ui, std::string_view url, std::vector<UiCommand>& commands) {
  if (primary_button(ui, true, "Open " + std::string(url))) {
    // The command gets its own copy of the address, because url views a local string of
    // plex_link_code that is gone once drawing ends.
    commands.emplace_back(cmd::OpenUrl{std::string(url)});
  }
  ImGui::SameLine();
  // Cancelling a pending link queues the same command as the Unlink button of a linked account.
  if (ui.button("Cancel")) commands.emplace_back(cmd::UnlinkPlex{});
}

void plex_link_code(Ui& ui, const model::PlexView& view, const model::PlexLinkView& link,
                    std::vector<UiCommand>& commands) {
  const std::string url = link.link_url.value_or("");
  card_title(ui, "Link your Plex account");
  ui.label("On any device, go to " + url + ", sign in to Plex and enter this code:", wrapped());
  ui.space(6.0f);
  ui.label(view.link_code.value_or(""), code_text());
  ui.space(6.0f);
  plex_link_buttons(ui, url, commands);
  help_text_owned(ui, "The code expires in " + code_expiry(link.link_expires_sec) +
                          ". This page updates once it has been entered.");
}

void plex_not_linked(Ui& ui, bool idle, std::vector<UiCommand>& commands) {
  card_title(ui, "Not linked");
  ui.label(
      "Link the Plex account whose server holds your library. Vorelan Server reads the library "
      "and the files from Plex Media Server and writes what you watched back to it.",
      wrapped());
  ui.space(6.0f);
  if (primary_button(ui, idle, "Link Plex account")) commands.emplace_back(cmd::LinkPlex{});
}

void plex_status_row(Ui& ui, const model::PlexView& view) {
  ui.label("Linked", TextStyle{TextStyle::Role::Body, 15.0f, true});
  ImGui::SameLine();
  // The missing server is tested first; otherwise an account without a chosen server would be
  // reported as one that does not answer.
  if (!view.server) {
    badge(ui, "No server chosen", model::Tone::Warning);
  } else if (view.server_reachable) {
    badge(ui, "Plex Media Server answers", model::Tone::Ok);
  } else {
    badge(ui, "Plex Media Server does not answer", model::Tone::Warning);
  }
}

void plex_account_rows(Ui& ui, const model::PlexView& view, const model::PlexLinkView& link) {
  // Both branches must have the same type, hence the string_view. It points into link, which
  // outlives this call, and a dash fills the cell when no account is known.
  grid_pair(ui, "Account", link.account ? std::string_view(*link.account) : kEmDash);
  if (view.server) {
    // Works on a copy so that the version can be appended without touching the model: "Home" with
    // version 1.2 becomes "Home (version 1.2)".
    std::string server = *view.server;
    if (link.server_version) server += " (version " + *link.server_version + ")";
    grid_pair(ui, "Server", server);
  }
}

std::vector<UiCommand> plex_page(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  section_title(ui, "Plex");
  note_text(ui, "Vorelan Server plays your Plex library to TVs, upscaled and turned into HDR by " +
                    gpu_label(model) + ". The Vorelan TV app finds this server by itself.");
  ui.space(6.0f);
  {
    Framed card(ui, card_frame(ui.dark()));
    // Default-built details for a model that has none, so the functions below can take a plain
    // reference. Being static, the object outlives the reference bound to it.
    static const model::PlexLinkView kNoDetails;
    const auto& link = model.plex_link ? *model.plex_link : kNoDetails;
    // The order matters: the empty view is ruled out before the later tests dereference it, and a
    // link code takes precedence over the linked flag if both are set.
    if (!model.plex) {
      plex_checking(ui);
    } else if (model.plex->link_code) {
      plex_link_code(ui, *model.plex, link, commands);
    } else if (model.plex->linked) {
      plex_linked_section(ui, *model.plex, link, commands);
    } else {
      // The button's flag is the inverse of the model's source activity, so it is false while such
      // work is going on.
      plex_not_linked(ui, !model.activity.sources, commands);
    }
  }
  // Placed after the card's scope, so the message stands below the frame and not in it.
  if (model.plex && model.plex->error) {
    ui.space(4.0f);
    tinted_label(ui, ui.palette().warning, *model.plex->error);
  }
  return commands;
}

}  // namespace keel::gui::panels
