/*
 * Draws the frame of the enhancement page and supplies cells and rows that its sections use.
 * enhancement_page puts the save notes and the help above a scrolling child, which
 * enhancement_sections fills; settings are edited in place in the model, while actions come back
 * as commands.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>

#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/settings.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

// Needs an open grid, which tv_defaults_section provides. The rows write straight into enhance.
void picture_rows(Ui& ui, core::EnhanceSettings& enhance, std::string_view stage) {
  const std::string named = " (" + std::string(stage) + ")";
  // A quarter step per point dragged, so a value can be hit exactly.
  constexpr float kSpeed = 0.25f;
  number_row(ui, "HDR strength" + named, enhance.strength, 0, 100, " %", kSpeed);
  number_row(ui, "Saturation", enhance.saturation, 0, 200, " %", kSpeed);
  number_row(ui, "Contrast" + named, enhance.contrast, 0, 200, " %", kSpeed);
  number_row(ui, "Peak brightness" + named, enhance.peak, 400, 1400, " nits", kSpeed);
}

// The limits are 33.3 ms and 41.7 ms: 30 ms is Ok, 40 ms a Warning and 45 ms an Error. A missing,
// negative or non-finite time gives no value; without that test a NaN would fail both comparisons
// and show as an Error.
std::optional<std::pair<std::string, model::Tone>> frame_time(std::optional<double> ms) {
  if (!ms || !std::isfinite(*ms) || *ms < 0.0) return std::nullopt;
  // Keeps up with 30 fps video, with 24 fps films only, or with neither.
  const model::Tone tone = *ms <= 1000.0 / 30.0   ? model::Tone::Ok
                           : *ms <= 1000.0 / 24.0 ? model::Tone::Warning
                                                  : model::Tone::Error;
  return std::pair{fmt::format("{:.1f} ms", *ms), tone};
}

void frame_time_cell(Ui& ui, std::optional<double> ms) {
  if (auto shown = frame_time(ms)) {
    pill(ui, shown->first, shown->second, FLT_MAX);
  } else {
    // A time that was not measured leaves the cell blank rather than showing a number.
    ui.label("");
  }
}

void plan_title_cell(Ui& ui, const bench::BenchPlan& plan) {
  // Sets the title 14 in from the group row above it; the zero spacing on the next line keeps the
  // indent exact.
  ImGui::Dummy({14.0f, 0.0f});
  ImGui::SameLine(0.0f, 0.0f);
  ui.label(plan.title);
  if (!plan.why.empty()) ui.hover_text(plan.why);
}

std::vector<UiCommand> enhancement_page(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  settings_save_notes(ui, "Enhancement", model.settings, model.library.summary.items, commands);
  help_text(ui,
            "The starting picture for every screen. A TV app can keep its own choices and turn "
            "enhancement off for a title; the Screens page shows what each screen got.");
  ui.space(6.0f);
  if (ImGui::BeginChild("enhancement-scroll")) {
    enhancement_sections(ui, model, model.settings.edited.enhance, commands);
  }
  ImGui::EndChild();
  return commands;
}

}  // namespace keel::gui::panels
