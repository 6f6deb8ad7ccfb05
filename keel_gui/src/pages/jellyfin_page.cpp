/*
 * Draws the Jellyfin page and returns what the user asked for as commands; no request is made
 * here. `jellyfin_page` picks the card's content from the model: a checking line, a Quick Connect
 * code, the linked account or the sign-in form. The form's rows edit `JellyfinForm` in the model
 * directly, so typed text lasts from frame to frame, and choosing a found server fills in its
 * address.
 */
#include <imgui.h>
#include <imgui_stdlib.h>

#include "keel/core/text.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/sources.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr float kLabelWidth = 72.0f;
constexpr float kRowHeight = 24.0f;
constexpr float kFieldWidth = 280.0f;

// The row's label in a 72-point column, then the cursor where its field begins.
void form_label(Ui& ui, std::string_view text) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float text_height = ImGui::GetTextLineHeight();
  // Text 16 points high starts 4 points down in the 24-point row.
  ImGui::SetCursorScreenPos({start.x, start.y + (kRowHeight - text_height) / 2.0f});
  ui.label(text);
  ImGui::SameLine();
  // Set from the row's start, not from the label's end, so the fields line up whatever the label's
  // length.
  ImGui::SetCursorScreenPos({start.x + kLabelWidth, start.y});
}

void address_row(Ui& ui, model::JellyfinForm& form, bool idle, std::vector<UiCommand>& commands) {
  form_label(ui, "Address");
  ui.text_field("jellyfin-address", form.address, "192.168.1.20:8096", kFieldWidth);
  ImGui::SameLine();
  if (ui.button("Find servers", idle)) commands.emplace_back(cmd::FindJellyfin{});
}

void user_row(Ui& ui, model::JellyfinForm& form) {
  form_label(ui, "User name");
  ui.text_field("jellyfin-user", form.user_name, "", kFieldWidth);
}

void password_row(Ui& ui, model::JellyfinForm& form) {
  form_label(ui, "Password");
  ImGui::SetNextItemWidth(kFieldWidth);
  ImGui::InputText("##jellyfin-password", &form.password, ImGuiInputTextFlags_Password);
  // This field is drawn with the toolkit directly, so it is recorded by hand, under its label and
  // without the typed text.
  ui.record_item("field", "Password", true);
}

void form_buttons(Ui& ui, model::JellyfinForm& form, bool idle, std::vector<UiCommand>& commands) {
  // Trimmed copies: the fields keep what was typed, and one holding only spaces counts as empty,
  // which leaves the buttons that need it off.
  auto address = core::text::trim_white_space(form.address);
  auto user = core::text::trim_white_space(form.user_name);
  if (primary_button(ui, idle && !address.empty() && !user.empty(), "Sign in")) {
    // The password leaves the form with the command, whatever the sign-in then does.
    commands.emplace_back(cmd::LinkJellyfin{address, std::move(user), std::move(form.password)});
    // A moved-from string may hold anything, so it is emptied explicitly.
    form.password.clear();
  }
  ImGui::SameLine();
  if (ui.button("Use Quick Connect", idle && !address.empty())) {
    commands.emplace_back(cmd::QuickConnectJellyfin{std::move(address)});
  }
}

}  // namespace

// Fills in only the address; the user name and password stay as typed. The field was drawn earlier
// in the frame, so it shows the new address from the next one.
void jellyfin_found_server(Ui& ui, const model::FoundJellyfin& server, model::JellyfinForm& form) {
  ui.label(server.name + " (" + server.address + ")");
  ImGui::SameLine();
  if (ui.button("Use this server")) form.address = server.address;
}

void jellyfin_not_linked(Ui& ui, model::JellyfinForm& form,
                         const std::vector<model::FoundJellyfin>& found, bool idle,
                         std::vector<UiCommand>& commands) {
  card_title(ui, "Not linked");
  TextStyle wrapped;
  wrapped.wrap = true;
  ui.label(
      "Sign in to the Jellyfin server that holds your library. Vorelan Server reads its "
      "libraries and files through this account.",
      wrapped);
  ui.space(6.0f);
  address_row(ui, form, idle, commands);
  user_row(ui, form);
  password_row(ui, form);
  ui.space(4.0f);
  form_buttons(ui, form, idle, commands);
  help_text(ui,
            "Quick Connect needs no password here: you approve a code in a Jellyfin app instead.");
  if (found.empty()) return;
  ui.space(6.0f);
  TextStyle weak;
  weak.weak = true;
  ui.label("Found on this network", weak);
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Each server has a button with the same caption, so the index keeps their ids apart.
    ImGui::PushID(static_cast<int>(i));
    jellyfin_found_server(ui, found[i], form);
    ImGui::PopID();
  }
}

std::vector<UiCommand> jellyfin_page(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  section_title(ui, "Jellyfin");
  note_text(ui, "Vorelan Server plays your Jellyfin libraries to the Vorelan apps, enhanced by " +
                    gpu_label(model) + ", and writes what you watched back to Jellyfin.");
  ui.space(6.0f);
  {
    Framed card(ui, card_frame(ui.dark()));
    // Lets `link` refer to something when the model has no link details, without copying them when
    // it has.
    static const model::JellyfinLinkView kNoDetails;
    const auto& link = model.jellyfin_link ? *model.jellyfin_link : kNoDetails;
    // The order matters: the later branches read `*model.jellyfin`, so the unset case comes first,
    // and a pending code is shown before the linked state is looked at.
    if (!model.jellyfin) {
      TextStyle weak;
      weak.weak = true;
      ui.label("Checking the Jellyfin link\xE2\x80\xA6", weak);
    } else if (link.quick_connect) {
      jellyfin_quick_connect(ui, *link.quick_connect, commands);
    } else if (model.jellyfin->linked) {
      jellyfin_linked_section(ui, *model.jellyfin, link, commands);
    } else {
      // The form is idle only while no sources activity is running; until then its buttons for
      // finding servers, signing in and Quick Connect are off.
      jellyfin_not_linked(ui, model.jellyfin_form, model.jellyfin_found, !model.activity.sources,
                          commands);
    }
  }
  // Shown under the card in whichever state it is, as long as the link's state is known.
  if (model.jellyfin && model.jellyfin->error) {
    ui.space(4.0f);
    tinted_label(ui, ui.palette().warning, *model.jellyfin->error);
  }
  return commands;
}

}  // namespace keel::gui::panels
