/*
 * Holds the choices, labels and controls with which a title's format and name are edited, and the
 * question asked before its files are deleted. override_rows fills the grid: each combo writes its
 * pick into the edit state, where an empty optional means "Automatic", and nothing is sent from
 * there. A changed projection also decides whether the field of view survives.
 * delete_confirmation, by contrast, queues its command as soon as it is confirmed.
 */
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "keel/gui/format/format.hpp"
#include "keel/gui/model/commands.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

namespace dto = core::dto;

// The empty first entry clears the override. Layout::Unknown has a label but is not offered as a
// choice.
constexpr std::array<std::optional<dto::Layout>, 7> kLayoutChoices{
    std::nullopt,        dto::Layout::SbsFull, dto::Layout::SbsHalf, dto::Layout::OuFull,
    dto::Layout::OuHalf, dto::Layout::Mono,    dto::Layout::MvHevc};
constexpr std::array<std::optional<dto::Projection>, 5> kProjectionChoices{
    std::nullopt, dto::Projection::Equirect180, dto::Projection::Equirect360,
    dto::Projection::Fisheye, dto::Projection::Flat};
constexpr std::array<std::optional<bool>, 3> kEyeChoices{std::nullopt, true, false};
constexpr std::array<std::uint16_t, 3> kFisheyeFov{180, 190, 200};

std::string fov_label(std::optional<std::uint16_t> fov) {
  return fov ? std::to_string(*fov) + "\u00B0" : std::string("Automatic");
}

// A label cell and a control cell of the format grid.
void grid_label(Ui& ui, std::string_view label) { control_row_label(ui, label); }

// A combo box `width` wide over `choices`, showing `current_text`; the chosen value goes to
// `value`. Returns whether a choice was made. Each entry is marked when it equals the value.
template <class T, std::size_t N, class Label>
bool choice_combo(Ui& ui, std::string_view id, float width, std::string_view current_text,
                  const std::array<T, N>& choices, T& value, Label label) {
  // Becomes true even when the entry picked is the one already set, so a caller that must know of
  // a real change compares the values itself.
  bool changed = false;
  ImGui::SetNextItemWidth(width);
  // The "##" keeps the id from being shown as a caption beside the box.
  const std::string combo_id = "##" + std::string(id);
  const bool open = ImGui::BeginCombo(combo_id.c_str(), std::string(current_text).c_str());
  // Logged before the early return, so that a closed combo is recorded too.
  ui.record_item("combo", current_text, true);
  if (!open) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const bool marked = choices[i] == value;
    const std::string text(label(choices[i]));
    // The index as id keeps entries apart even if two of them had the same text.
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::Selectable(text.c_str(), marked)) {
      value = choices[i];
      changed = true;
    }
    ui.record_item("choice", text, true, marked);
    ImGui::PopID();
  }
  ImGui::EndCombo();
  return changed;
}

}  // namespace

// Returns the full frame width, padding included. If the minimum is 130 and the padding 8, a text
// 300.4 wide asks for 301 + 8 = 309. With 250 up to the edge it gets 250; with 100 it still gets
// 138 and runs past the edge.
float title_field_width(const Ui& ui, std::string_view text, std::string_view hint) {
  // The field's text gets at least its 130 points; a longer title (or hint) widens it as far
  // as the format section reaches, so the title is not cut while there is room.
  const float padding = ImGui::GetStyle().FramePadding.x * 2.0f;
  const float shown = ui.text_size(text.empty() ? hint : text, {}).x;
  const float wanted = std::max(kTitleFieldWidth, std::ceil(shown)) + padding;
  return std::max(std::min(wanted, ui.width_to_edge()), kTitleFieldWidth + padding);
}

// An empty optional is the user's "Automatic", while Layout::Unknown leaves the switch and reads
// "Unknown". The views point to literals, so they stay valid.
std::string_view layout_label(std::optional<dto::Layout> layout) noexcept {
  if (!layout) return "Automatic";
  switch (*layout) {
    case dto::Layout::SbsHalf:
      return "Side by side (half width)";
    case dto::Layout::SbsFull:
      return "Side by side (full width)";
    case dto::Layout::OuHalf:
      return "Over/under (half height)";
    case dto::Layout::OuFull:
      return "Over/under (full height)";
    case dto::Layout::MvHevc:
      return "Apple spatial video (MV-HEVC)";
    case dto::Layout::Mono:
      return "One picture (2D)";
    case dto::Layout::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view projection_label(std::optional<dto::Projection> projection) noexcept {
  if (!projection) return "Automatic";
  switch (*projection) {
    case dto::Projection::Flat:
      return "Flat screen";
    case dto::Projection::Equirect180:
      return "VR180 dome";
    case dto::Projection::Equirect360:
      return "VR360 sphere";
    case dto::Projection::Fisheye:
      return "Fisheye dome";
    case dto::Projection::Unknown:
      break;
  }
  return "Unknown";
}

// Three states: unset, true and an explicit false, which is a choice of its own and not the same
// as unset.
std::string_view eyes_label(std::optional<bool> swap_eyes) noexcept {
  if (!swap_eyes) return "Automatic";
  return *swap_eyes ? "Swap left and right" : "Left and right as stored";
}

// The fields of view that may be kept with a projection. Flat, unknown and unset projections give
// an empty list, so override_rows drops the value when the user switches to one of them.
std::vector<std::uint16_t> allowed_fov(std::optional<dto::Projection> projection) {
  if (!projection) return {};
  switch (*projection) {
    case dto::Projection::Equirect180:
      return {180};
    case dto::Projection::Equirect360:
      return {360};
    case dto::Projection::Fisheye:
      return {kFisheyeFov.begin(), kFisheyeFov.end()};
    default:
      return {};
  }
}

// Cuts the visible title to `width`, while the hover text carries it whole.
void detail_title_label(Ui& ui, std::string_view title, float width) {
  TextStyle s;
  s.strong = true;
  s.size = 16.0f;
  ui.label(ellipsize(ui, title, s, std::max(width, 0.0f)), s);
  ui.hover_text(title);
}

// Draws the label and control pairs of an open grid. `row` supplies only the title shown as a
// hint; `detected` stands in for the projection while none is chosen.
void override_rows(Ui& ui, model::OverrideEdit& edit, const model::LibraryRow& row,
                   dto::Projection detected, std::string_view id) {
  dto::Overrides& o = edit.edited;
  // Scopes the short ids below, such as "layout", so that they do not clash with the same ids
  // elsewhere in the window.
  ImGui::PushID(std::string(id).c_str());

  grid_label(ui, "Layout");
  choice_combo(ui, "layout", 190.0f, layout_label(o.layout), kLayoutChoices, o.layout,
               layout_label);

  grid_label(ui, "Projection");
  // A copy, so that old and new can be compared. The check below must run only on a real change:
  // with the projection on "Automatic" the allowed list is empty, and a value picked for a
  // detected fisheye would otherwise be lost in the next frame.
  std::optional<dto::Projection> projection = o.projection;
  choice_combo(ui, "projection", 130.0f, projection_label(o.projection), kProjectionChoices,
               projection, projection_label);
  if (projection != o.projection) {
    o.projection = projection;
    // A field of view is kept only where the new projection allows it.
    if (o.fov_deg) {
      // Going from fisheye to VR180 keeps 180 but clears 190, since only 180 is in the new list.
      const auto allowed = allowed_fov(projection);
      if (std::find(allowed.begin(), allowed.end(), *o.fov_deg) == allowed.end()) {
        o.fov_deg.reset();
      }
    }
  }

  grid_label(ui, "Eyes");
  choice_combo(ui, "eyes", 190.0f, eyes_label(o.swap_eyes), kEyeChoices, o.swap_eyes, eyes_label);

  grid_label(ui, "Title");
  // The field edits a copy, and the edit state hears of it through set_title_text only when the
  // text changed. While the copy is empty, the row's own title shows as the hint.
  std::string typed = edit.title_text;
  if (ui.text_field("title", typed, row.title, title_field_width(ui, typed, row.title))) {
    edit.set_title_text(std::move(typed));
  }

  // The chosen projection wins over the detected one, so the row disappears when a detected
  // fisheye is overridden with another projection.
  if (o.projection.value_or(detected) == dto::Projection::Fisheye) {
    grid_label(ui, "Field of view");
    static constexpr std::array<std::optional<std::uint16_t>, 4> kFovChoices{
        std::nullopt, kFisheyeFov[0], kFisheyeFov[1], kFisheyeFov[2]};
    const std::string current = fov_label(o.fov_deg);
    choice_combo(ui, "fov", 190.0f, current, kFovChoices, o.fov_deg, fov_label);
  }
  ImGui::PopID();
}

// Draws nothing without a row. Either button closes the question through `open`; only the
// confirmation queues a command, which carries the revision from the request.
void delete_confirmation(Ui& ui, const DeleteRequest& request, bool& open,
                         std::vector<UiCommand>& commands) {
  if (request.row == nullptr) return;
  TextStyle red;
  red.colour = ui.palette().bad;
  ui.label("Delete " + request.files_text + " (" + format::format_bytes(request.row->total_bytes) +
               ") from this Mac? This cannot be undone.",
           red);
  // Belongs to the question's text, so it has to come before the next item is drawn.
  ui.hover_text(request.file_list);
  ImGui::SameLine();
  // Inert for a moment after it appears, so the second half of a double-click cannot delete.
  if (confirm_button(ui, "Yes, delete")) {
    open = false;
    commands.push_back(model::delete_title(*request.row, request.revision));
  }
  ImGui::SameLine();
  if (ui.button("Cancel")) open = false;
}

}  // namespace keel::gui::panels
