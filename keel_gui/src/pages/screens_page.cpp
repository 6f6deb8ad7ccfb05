/*
 * Draws the Screens page and the cells its tables are filled with. `show` makes a command list for
 * the frame, hands it down through `body` and returns it, so a click only queues a command and the
 * caller carries it out. `body` stacks the sections: remote access appears only when the model has
 * it, and an empty screen list gives way to a hint. The cell functions draw into whichever table
 * column is current, so the column must be selected before they are called.
 */
#include <imgui.h>

#include <cfloat>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/screens.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace screens {

namespace {

using server::platform::ScreenEntry;
using server::platform::ScreenState;

// Stopped leaves the switch and shares the final return, which also answers for a value outside
// the enum.
std::pair<std::string_view, model::Tone> state_badge(ScreenState state) noexcept {
  switch (state) {
    case ScreenState::Planned:
      return {"Starting", model::Tone::Info};
    case ScreenState::Playing:
      return {"Playing", model::Tone::Ok};
    case ScreenState::Paused:
      return {"Paused", model::Tone::Muted};
    case ScreenState::Stopped:
      break;
  }
  return {"Stopped", model::Tone::Muted};
}

}  // namespace

std::string gpu_text(const std::optional<std::string>& gpu_name) {
  return gpu_name ? "this computer's " + *gpu_name : std::string("this computer");
}

std::string_view kind_text(server::platform::DeviceClass kind) noexcept {
  switch (kind) {
    case server::platform::DeviceClass::Tv:
      return "TV";
    case server::platform::DeviceClass::Handheld:
      return "Phone or tablet";
    case server::platform::DeviceClass::Immersive:
      break;
  }
  return "Headset";
}

// The table's columns have fixed widths: a text too long for its cell ends with an ellipsis.
void screen_cell(Ui& ui, const ScreenEntry& screen) {
  fitted_label(ui, screen.name);
  if (screen.client) {
    TextStyle weak;
    weak.weak = true;
    fitted_label(ui, *screen.client, weak);
  }
}

void kind_cell(Ui& ui, const ScreenEntry& screen) {
  fitted_label(ui, kind_text(screen.device_class));
}

// The state pill comes first on the line, so a long title is what gets cut and the state stays
// readable.
void title_cell(Ui& ui, const ScreenEntry& screen) {
  const auto [text, tone] = state_badge(screen.state);
  pill(ui, text, tone, FLT_MAX);
  ImGui::SameLine();
  const std::string title = screen.title.value_or("");
  // Shown on hover even when whole; a cut label shows it already.
  if (!fitted_label(ui, title)) ui.hover_text(title);
}

void picture_cell(Ui& ui, const ScreenEntry& screen, std::string_view gpu) {
  if (screen.gpu) {
    pill(ui, "GPU", model::Tone::Info, FLT_MAX);
    // The hover text belongs to the item drawn just before it, so it is set before the description
    // is drawn. The view is copied because a `std::string_view` cannot be joined to a string with
    // `+`.
    ui.hover_text("This screen is enhanced on " + std::string(gpu) + " now.");
    ImGui::SameLine();
  }
  if (!fitted_label(ui, screen.description)) ui.hover_text(screen.description);
}

void last_seen_cell(Ui& ui, const ScreenEntry& screen, std::int64_t now_ms) {
  fitted_label(ui, format::format_age(now_ms, screen.at_ms));
}

void pairing_buttons(Ui& ui, std::vector<UiCommand>& commands, std::string_view link) {
  if (ui.button("New code")) commands.emplace_back(cmd::MakePairingLink{});
  ImGui::SameLine();
  // The command gets its own copy of the link, so it does not depend on how long the view's text
  // lives.
  if (ui.button("Copy as a link")) commands.emplace_back(cmd::CopyText{std::string(link)});
}

void connections_grid(Ui& ui, std::span<const transport::ConnectionEntry> connections) {
  TextStyle header;
  header.role = TextStyle::Role::Small;
  header.strong = true;
  ImGui::TableNextRow();
  // Six headings, one per column: the table this runs in must have been begun with six columns.
  for (const char* text :
       {"Transport", "Port", "Goodput", "Sent", "Received", "Streams (open / all / failed)"}) {
    ImGui::TableNextColumn();
    ui.label(text, header);
  }
  for (const auto& connection : connections) connection_row(ui, connection);
}

void body(Ui& ui, std::vector<UiCommand>& commands, model::AppModel& model, std::string_view gpu) {
  if (model.remote) {
    section_title(ui, "Away from home");
    {
      // The inner block ends the card before the gap is added, so the 16 units fall between the
      // sections and not inside the frame.
      Framed card(ui, card_frame(ui.dark()));
      away_from_home(ui, *model.remote, model, commands);
    }
    ui.space(16.0f);
  }
  section_title(ui, "TVs, phones and tablets");
  if (!model.screens.empty()) {
    Framed card(ui, card_frame(ui.dark()));
    screens_table(ui, model.screens, gpu, model.now_ms);
  } else {
    empty_state(ui, "Nothing played yet",
                "Play a title in the Vorelan TV app (or another Jellyfin player) and it shows "
                "here.");
  }
  ui.space(16.0f);
  headsets(ui, model);
}

std::vector<UiCommand> show(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  page_title(ui, "Screens");
  const std::string gpu = gpu_text(model.enhancer);
  help_text_owned(ui, "Enhancement runs on " + gpu +
                          ", one screen at a time: the first to start keeps it until two minutes "
                          "after it stops, and other screens play the original meanwhile.");
  ui.space(8.0f);
  if (ImGui::BeginChild("screens-scroll")) body(ui, commands, model, gpu);
  // `EndChild` is called whatever `BeginChild` returned, as Dear ImGui requires. A false return
  // means nothing of the child is visible, so `body` is skipped and no command is queued.
  ImGui::EndChild();
  return commands;
}

}  // namespace screens

}  // namespace keel::gui::panels
