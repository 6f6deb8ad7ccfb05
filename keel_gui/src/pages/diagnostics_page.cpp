/*
 * Builds the diagnostics page on each draw and returns what the user asked for as a list of
 * commands. diagnostics_page draws the header outside the scrolling child, so it stays in place,
 * and diagnostics_cards then draws one framed card per topic inside it. Clicks do no work here:
 * buttons append to the one command vector that is passed down by reference. The exception is the
 * first step of clearing the cache, which only sets a flag in the model.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>

#include "keel/gui/pages/diagnostics.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"
#include "keel/jobs/system/job_system.hpp"

namespace keel::gui::panels {

namespace {

using core::library::JobView;
using core::library::JobViewState;

constexpr std::string_view kCheckAgain = "Check again";
constexpr std::string_view kChecking = "Checking...";

// Draws `card` in the card frame.
template <class F>
void framed(Ui& ui, F&& card) {
  // Named so that it lives until card() has returned; an unnamed temporary would be destroyed
  // before the content was drawn.
  Framed frame(ui, card_frame(ui.dark()));
  card();
}

}  // namespace

void check_again_button(Ui& ui, bool running, std::vector<UiCommand>& commands) {
  // Caption and enabled state follow the same flag, so a second run cannot be asked for while one
  // is going.
  if (ui.button(running ? kChecking : kCheckAgain, !running)) {
    commands.emplace_back(cmd::RunDiagnostics{});
  }
}

void diagnostics_header(Ui& ui, bool running, std::vector<UiCommand>& commands) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  page_title(ui, "Diagnostics");
  const float title_bottom = ui.item_max().y;
  ImGui::SameLine();
  // Must match the caption the button will draw, because right alignment needs its width
  // beforehand.
  const std::string_view caption = running ? kChecking : kCheckAgain;
  align_right(ui, button_width(caption));
  // Centres the button on the title: a title 40 high and a button 24 high give (40 - 24) / 2 = 8.
  // A title lower than the button would give a negative offset, which is held at 0.
  const float offset = std::max(0.0f, (title_bottom - start.y - ImGui::GetFrameHeight()) / 2.0f);
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, start.y + offset});
  check_again_button(ui, running, commands);
  // Goes on at the old left edge, below whichever of title and button reaches further down.
  ImGui::SetCursorScreenPos({start.x, std::max(title_bottom, ui.item_max().y)});
  // Moving the cursor alone does not extend the window's content in ImGui; an empty item makes the
  // new position count.
  ImGui::Dummy({0.0f, 0.0f});
}

std::pair<std::string, model::Tone> job_pill(const JobView& job) {
  if (job.state == JobViewState::Failed) {
    return {job.error.value_or("failed"), model::Tone::Error};
  }
  if (job.state == JobViewState::Running) {
    // A progress outside 0 to 1 (or not a number) is shown at its nearest bound.
    const float p = std::isfinite(job.progress) ? std::clamp(job.progress, 0.0F, 1.0F) : 0.0F;
    // Rounds to the nearest whole percent: a progress of 0.426 reads "43%".
    return {std::to_string(std::lround(p * 100.0F)) + "%", model::Tone::Info};
  }
  return {"queued", model::Tone::Muted};
}

void job_row(Ui& ui, const JobView& job) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ui.label(jobs::job_kind_label(job.kind));
  ImGui::TableNextColumn();
  TextStyle body;
  // The floor of 24 keeps ellipsize from being given a zero or negative width when the column is
  // squeezed.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 24.0f);
  const std::string shown = ellipsize(ui, job.file_name, body, width);
  ui.label(shown);
  // The two differ only when the name was shortened, so the full name is offered just when it is
  // needed.
  if (shown != job.file_name) ui.hover_text(job.file_name);
  ImGui::TableNextColumn();
  const auto [text, tone] = job_pill(job);
  pill(ui, text, tone, FLT_MAX);
}

void jobs_card(Ui& ui, const core::library::JobsSnapshot& jobs, std::vector<UiCommand>& commands) {
  card_title(ui, "Background jobs");
  job_controls(ui, jobs, commands);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {7.0f, 2.5f});
  const bool open = ImGui::BeginTable(
      "jobs", 3, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg, {ui.avail_width(), 0.0f});
  // Popped before the early return, so the style stack stays balanced whether or not the table
  // opened.
  ImGui::PopStyleVar();
  if (!open) return;
  ImGui::TableSetupColumn("kind", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("subject", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("state", ImGuiTableColumnFlags_WidthFixed);
  int i = 0;
  // Running jobs come first, then queued ones, then failures. The counter runs on across the three
  // lists, so no two rows share an ID.
  for (const auto* list : {&jobs.running, &jobs.queued, &jobs.failures}) {
    for (const auto& job : *list) {
      ImGui::PushID(i++);
      job_row(ui, job);
      ImGui::PopID();
    }
  }
  ImGui::EndTable();
}

void cache_buttons(Ui& ui, std::vector<UiCommand>& commands, bool& confirm) {
  if (ui.button("Open cache folder")) commands.emplace_back(cmd::OpenCacheFolder{});
  ImGui::SameLine();
  // The first click only raises the flag; the question takes the button's place on the next draw.
  // The flag lives with the caller because nothing in this function survives between frames.
  if (!confirm) {
    if (ui.button("Clear cache")) confirm = true;
    return;
  }
  ui.label("Delete every sound file and thumbnail?");
  ImGui::SameLine();
  switch (confirm_buttons(ui, "Yes, clear the cache")) {
    case Confirmation::Confirmed:
      confirm = false;
      commands.emplace_back(cmd::ClearCache{});
      break;
    case Confirmation::Cancelled:
      confirm = false;
      break;
    // No answer yet: the flag stays set, so the question is asked again on the next draw.
    case Confirmation::None:
      break;
  }
}

void diagnostics_cards(Ui& ui, model::AppModel& model, std::vector<UiCommand>& commands) {
  framed(ui, [&] { firewall_section(ui, model, commands); });
  ui.space(8.0f);
  // The gap belongs to the card, so without problems neither an empty frame nor a double space is
  // left.
  if (!model.server.listener_problems.empty()) {
    framed(ui, [&] { problems_section(ui, model.server.listener_problems); });
    ui.space(8.0f);
  }
  framed(ui, [&] { self_test_section(ui, model.self_test, model.activity.self_test, commands); });
  ui.space(8.0f);
  framed(ui, [&] { jobs_card(ui, model.jobs, commands); });
  ui.space(8.0f);
  framed(ui, [&] { cache_section(ui, model.cache, model.confirm_clear_cache, commands); });
  ui.space(8.0f);
  // A view of the model's lines, not a copy. A missing log becomes an empty span, which
  // log_section handles as an empty log.
  const std::span<const std::string> lines = model.host.log
                                                 ? std::span<const std::string>(*model.host.log)
                                                 : std::span<const std::string>{};
  framed(ui, [&] { log_section(ui, lines, commands); });
}

std::vector<UiCommand> diagnostics_page(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  diagnostics_header(ui, model.activity.diagnostics_refresh, commands);
  if (ImGui::BeginChild("diagnostics-scroll")) diagnostics_cards(ui, model, commands);
  // ImGui wants EndChild even when BeginChild returned false, unlike EndTable, which is called
  // only after a table has opened.
  ImGui::EndChild();
  return commands;
}

}  // namespace keel::gui::panels
