/*
 * Draws the side column (brand, page rows, Quit), the list of notices and the server status row in
 * immediate mode. The model is read through const references, so a click changes nothing here: it
 * appends a UiCommand to the vector the caller passed in. navigation works from top to bottom with
 * the ImGui cursor left by the piece before, so the order of its calls is the layout.
 */
#include "keel/gui/pages/navigation.hpp"

#include <imgui.h>

#include <cmath>
#include <numbers>

#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

// The row is submitted first, because its rectangle and hover state are read back straight
// afterwards. Background, name and dot are then painted from that rectangle.
void page_row(Ui& ui, const model::AppModel& model, Panel page, std::vector<UiCommand>& commands) {
  const Palette& p = ui.palette();
  const bool current = model.page == page;
  const auto level = model.attention(page);
  const RowInfo info = navigation_row_info(page, current);
  // The id is built from the page's label, so two pages with equal labels would share one id.
  const std::string id = "nav-" + info.name;
  const bool clicked = ui.row(id, info.name, kNavigationRowHeight, info.selected);
  const ImVec2 min = ui.item_min();
  const ImVec2 max = ui.item_max();
  if (current) {
    ui.fill_rect(min, max, Rgba{p.accent_soft}, 6.0f);
    ui.fill_rect({min.x, min.y + 5.0f}, {min.x + 3.0f, max.y - 5.0f}, Rgba{p.accent}, 2.0f);
  } else if (ui.hovered()) {
    ui.fill_rect(min, max, Rgba{p.card_fill}, 6.0f);
  }
  TextStyle text;
  text.colour = current ? p.text_strong : p.text_muted;
  const float height = ui.text_size(info.name, text).y;
  // Centres the name vertically by its measured height: in a row 30 high, text 14 high starts 8
  // below the top.
  ui.paint_text({min.x + 14.0f, min.y + (max.y - min.y - height) / 2.0f}, info.name, text);
  // An empty level means the page needs no attention, and then neither the dot nor its tooltip is
  // produced.
  if (level) {
    ui.fill_circle({max.x - 14.0f, (min.y + max.y) / 2.0f}, 4.0f, tone_colour(p, *level));
    // The hover text belongs to the row, which the painted name was recorded after.
    if (ui.log() != nullptr) {
      auto& widgets = ui.log()->widgets;
      // Searching from the back finds the row logged last, which is this page's, and the break
      // keeps earlier pages' rows untouched.
      for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
        if (it->kind == "row") {
          it->hover_text = std::string(model::kAttentionTooltip);
          break;
        }
      }
    }
    // This asks about the last submitted item, so it refers to the row only while nothing between
    // ui.row and here submits another one.
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      // Both ends are passed because a string_view need not be null-terminated.
      ImGui::TextUnformatted(model::kAttentionTooltip.data(),
                             model::kAttentionTooltip.data() + model::kAttentionTooltip.size());
      ImGui::EndTooltip();
    }
  }
  // The page is not switched during this pass: the rows drawn after this one still compare with
  // the old model.page.
  if (clicked) commands.emplace_back(cmd::ShowPanel{page});
}

}  // namespace

// The label doubles as the row's name, and page_row takes its text and its selected flag from this
// result.
RowInfo navigation_row_info(Panel page, bool current) {
  return RowInfo{"button", true, std::string(model::panel_label(page)), current};
}

void brand_mark(Ui& ui) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The position is read before Dummy because Dummy moves the cursor on. It reserves the square as
  // an item, which lets navigation put the brand text beside it with SameLine.
  ImGui::Dummy({28.0f, 28.0f});
  const ImVec2 max{min.x + 28.0f, min.y + 28.0f};
  ui.fill_rect(min, max, Rgba{kBrandSquare}, 7.0f);
  const float cx = (min.x + max.x) / 2.0f;
  // The horizon lies 9 above the bottom edge: for a square from 0 to 28 it is at 19, and the sun
  // of radius 9 reaches up to 10.
  const float y0 = max.y - 9.0f;
  // 25 points every 7.5 degrees, right end over the top to the left end; the toolkit wants
  // them clockwise on screen, so from the left.
  std::vector<ImVec2> sun;
  sun.reserve(25);
  for (int i = 24; i >= 0; --i) {
    // i = 24 gives 180 degrees, the left end at cx - 9; i = 12 gives the top at y0 - 9; i = 0
    // gives the right end. The sine is subtracted because y grows downwards on screen.
    const double a = static_cast<double>(i) * 7.5 * std::numbers::pi / 180.0;
    sun.push_back(
        {cx + static_cast<float>(9.0 * std::cos(a)), y0 - static_cast<float>(9.0 * std::sin(a))});
  }
  ui.fill_polygon(sun, kBrandSun);
  // Drawn after the sun so that it covers the flat edge, and 3 longer than the sun on either side.
  ui.line({cx - 12.0f, y0 + 0.5f}, {cx + 12.0f, y0 + 0.5f}, 1.2f, kBrandHorizon);
}

void brand_text(Ui& ui) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0.0f});
  // The group keeps the second label under the first; without it the new line would start at the
  // column's left edge, below the mark.
  ImGui::BeginGroup();
  TextStyle name;
  name.strong = true;
  name.size = 17.0f;
  ui.label("Vorelan", name);
  TextStyle server;
  server.weak = true;
  server.role = TextStyle::Role::Small;
  ui.label("Server", server);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void quit_button(Ui& ui, std::vector<UiCommand>& commands) {
  if (ui.button("Quit", true, true)) commands.emplace_back(cmd::Quit{});
  ui.hover_text("Stop the server and close the app");
}

void navigation(Ui& ui, const model::AppModel& model, std::vector<UiCommand>& commands) {
  brand_mark(ui);
  ImGui::SameLine(0.0f, 4.0f);
  brand_text(ui);
  ui.space(14.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 2.0f});
  for (Panel page : model::kPanels) page_row(ui, model, page, commands);
  // The rest of the column from the bottom up: Quit at its foot.
  const float bottom = ImGui::GetWindowContentRegionMax().y;
  // Both values are relative to the window. With a bottom of 600 and a line height of 16, Quit
  // starts at 584. If the rows already reach lower, the cursor stays where it is and Quit follows
  // them instead of overlapping.
  const float quit_top = bottom - ImGui::GetTextLineHeight();
  if (quit_top > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(quit_top);
  quit_button(ui, commands);
  ImGui::PopStyleVar();
}

void notice_body(Ui& ui, std::string_view text) {
  TextStyle s;
  s.colour = ui.palette().text_strong;
  s.wrap = true;
  ui.label(text, s);
}

void dismiss_button(Ui& ui, std::vector<UiCommand>& commands) {
  if (ui.button("Dismiss messages", true, true)) commands.emplace_back(cmd::DismissNotices{});
}

void dismiss_row(Ui& ui, std::vector<UiCommand>& commands) {
  // The width is measured from a copy of the label in dismiss_button, so the two strings must
  // change together.
  align_right(ui, button_width("Dismiss messages"));
  dismiss_button(ui, commands);
}

void notices(Ui& ui, const model::AppModel& model, std::vector<UiCommand>& commands) {
  const auto all = model.all_notices();
  for (const auto& notice : all) {
    {
      // The inner scope closes the frame before the space is added, which puts the gap between
      // boxes and not inside them.
      Framed box(ui, notice_frame(notice.kind, ui.dark()));
      notice_body(ui, notice.text);
    }
    ui.space(4.0f);
  }
  // Standing problems come back every frame; only the host's own notices can be dismissed.
  if (!model.notices.empty()) dismiss_row(ui, commands);
}

// Failed leaves the switch and shares the final return, so a value outside the enum also reads as
// an error and the function still returns a tone.
model::Tone server_tone(const server::ServerState& state) noexcept {
  using Kind = server::ServerState::Kind;
  switch (state.kind) {
    case Kind::Running:
      return model::Tone::Ok;
    case Kind::Starting:
    case Kind::Stopping:
      return model::Tone::Info;
    case Kind::Stopped:
      return model::Tone::Warning;
    case Kind::Failed:
      break;
  }
  return model::Tone::Error;
}

void status_row(Ui& ui, const model::AppModel& model) {
  const float line = ImGui::GetTextLineHeight();
  const float y = ImGui::GetCursorPosY();
  // Lowers the 10-point dot to the middle of the text line: a line of 16 moves it down by 3. The
  // original y is restored after SameLine so that the label is not lowered too.
  if (line > 10.0f) ImGui::SetCursorPosY(y + (line - 10.0f) / 2.0f);
  status_dot(ui, server_tone(model.server.state));
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  TextStyle s;
  s.weak = true;
  ui.label(model.status_line(), s);
}

void status_bar(Ui& ui, const model::AppModel& model) { status_row(ui, model); }

}  // namespace keel::gui::panels
