/*
 * Draws the top of the settings page: the title with the save buttons on its line, then any error,
 * confirmation box and port note. Everything works on one shared draft, and the buttons turn its
 * state into save or revert commands. `settings_save_notes` draws the save row before it looks at
 * the draft's messages, so whatever a click changes there can show in the same frame.
 */
#include <imgui.h>

#include <algorithm>

#include "keel/gui/model/commands.hpp"
#include "keel/gui/pages/settings.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr std::string_view kUnsaved = "Unsaved changes";

}  // namespace

void settings_save_row(Ui& ui, model::SettingsDraft& draft, std::uint32_t title_count,
                       std::vector<UiCommand>& commands) {
  const bool dirty = draft.has_unsaved_edits();
  const bool confirming = draft.pending_confirmation.has_value();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The start position and right edge are read once, before any widget moves the cursor. With 600
  // units free, a Save button 60 wide and a spacing of 8, Save starts at 540 and Revert ends at
  // 532.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float row_height = ImGui::GetFrameHeight();
  float right = start.x + ui.avail_width();
  // Laid out from the right edge: each widget ends where the previous one began.
  auto place = [&](float width, float height) {
    right -= width;
    ImGui::SetCursorScreenPos({right, start.y + std::max(0.0f, (row_height - height) / 2.0f)});
  };

  place(button_width("Save"), row_height);
  // Save is disabled while a confirmation is open, so the same edits cannot be requested a second
  // time before the user has answered.
  if (primary_button(ui, dirty && !confirming, "Save")) {
    auto request = draft.request_save(title_count);
    // A request of another kind queues nothing here; only `Kind::Save` carries settings that go
    // out at once.
    if (request.kind == model::SaveRequest::Kind::Save) {
      commands.push_back(model::save_settings(std::move(request.settings)));
    }
  }
  right -= spacing;

  place(button_width("Revert"), row_height);
  if (ui.button("Revert", dirty)) commands.push_back(cmd::RevertSettings{});
  right -= spacing;

  if (dirty) {
    TextStyle weak;
    weak.weak = true;
    const ImVec2 size = ui.text_size(kUnsaved, weak);
    place(size.x, size.y);
    ui.label(kUnsaved, weak);
  }
}

void rules_change_body(Ui& ui, model::SettingsDraft& draft, std::vector<UiCommand>& commands) {
  if (auto text = draft.confirmation_text()) {
    TextStyle wrapped;
    wrapped.wrap = true;
    ui.label(*text, wrapped);
  }
  switch (confirm_buttons(ui, "Apply")) {
    case Confirmation::Confirmed:
      // `confirm` sets the port note from the effects it takes out.
      if (auto settings = draft.confirm()) commands.push_back(model::save_settings(*settings));
      break;
    case Confirmation::Cancelled:
      draft.cancel_confirmation();
      break;
    case Confirmation::None:
      break;
  }
}

void port_note_body(Ui& ui, model::SettingsDraft& draft) {
  if (auto text = draft.port_note_text()) tinted_label(ui, ui.palette().warning, *text);
  if (ui.button("Dismiss", true, true)) draft.port_note = model::PortNote{};
}

void settings_save_notes(Ui& ui, std::string_view title, model::SettingsDraft& draft,
                         std::uint32_t title_count, std::vector<UiCommand>& commands) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  page_title(ui, title);
  // Read straight after the title, since `item_max` refers to the item drawn last.
  const ImVec2 title_max = ui.item_max();
  const float title_height = title_max.y - start.y;
  ImGui::SameLine();
  // The buttons centred on the title line.
  const float offset = std::max(0.0f, (title_height - ImGui::GetFrameHeight()) / 2.0f);
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, start.y + offset});
  // The group turns the whole row into one item, so `item_max` below gives the bottom of all the
  // buttons.
  ImGui::BeginGroup();
  settings_save_row(ui, draft, title_count, commands);
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos({start.x, std::max(title_max.y, ui.item_max().y)});
  // Moving the cursor does not by itself extend the window's content; an empty item has to follow
  // for the new position to count.
  ImGui::Dummy({0.0f, 0.0f});

  if (draft.error) tinted_label(ui, ui.palette().bad, *draft.error);
  if (draft.pending_confirmation) {
    ui.space(4.0f);
    Framed box(ui, card_frame(ui.dark()));
    rules_change_body(ui, draft, commands);
  }
  // Checked after the confirmation box, so a port note set by confirming appears in the same
  // frame.
  if (draft.port_note_text()) {
    ui.space(4.0f);
    Framed box(ui, card_frame(ui.dark()));
    port_note_body(ui, draft);
  }
}

}  // namespace keel::gui::panels
