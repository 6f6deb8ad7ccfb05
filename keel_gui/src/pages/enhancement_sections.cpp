/*
 * Draws two cards: the starting picture for the TV apps, and the GPU benchmark with its results
 * and example plans. The first edits the settings in place, while the second only reads the report
 * and appends commands to run or send a benchmark. Both result tables walk their lists in the
 * given order and start a heading whenever the group or screen changes, so related entries must be
 * adjacent. Measured times are coloured against fixed video rates, plans against their own time
 * budget.
 */
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "keel/core/ascii.hpp"
#include "keel/gui/pages/settings.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

std::string capitals(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), core::ascii::to_upper);
  return out;
}

void next_cell(Ui& ui, std::string_view text) {
  ImGui::TableNextColumn();
  ui.label(text);
}

// An empty row 6 points high, then the group's row in capitals.
void group_row(Ui& ui, std::string_view text) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::Dummy({1.0f, 6.0f});
  ImGui::TableNextRow();
  next_cell(ui, text);
}

void results_grid(Ui& ui, const bench::GpuBenchmark& report) {
  // The 8K column appears if at least one item has such a time. This one flag sets the column
  // count, the header and the cells; if they disagreed, cells would slip into the wrong columns.
  const bool headset = std::any_of(report.items.begin(), report.items.end(),
                                   [](const bench::BenchItem& i) { return i.p8k.has_value(); });
  Grid grid("benchmark_results", headset ? 4 : 3, {14.0f, 4.0f});
  if (!grid) return;
  ImGui::TableNextRow();
  for (std::string_view h : {"Model", "1080p", "2160p"}) next_cell(ui, h);
  if (headset) next_cell(ui, "8K (headset)");
  std::string group;
  for (const auto& item : report.items) {
    // Compares with the previous item only: groups A, A, B, A give three headings. The name starts
    // empty, so leading items without a group get none.
    if (item.group != group) {
      group = item.group;
      group_row(ui, capitals(group));
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::Dummy({14.0f, 0.0f});
    ImGui::SameLine(0.0f, 0.0f);
    ui.label(item.name);
    ImGui::TableNextColumn();
    frame_time_cell(ui, item.p1080);
    ImGui::TableNextColumn();
    frame_time_cell(ui, item.p2160);
    if (headset) {
      ImGui::TableNextColumn();
      frame_time_cell(ui, item.p8k);
    }
  }
}

void plans_grid(Ui& ui, const std::vector<bench::BenchPlan>& plans) {
  Grid grid("benchmark_plans", 5, {14.0f, 4.0f});
  if (!grid) return;
  ImGui::TableNextRow();
  for (std::string_view h : {"Title", "Upscaling", "HDR", "Frames", "A frame"}) next_cell(ui, h);
  std::string screen;
  for (const auto& plan : plans) {
    if (plan.screen != screen) {
      screen = plan.screen;
      group_row(ui, "ON " + capitals(screen));
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    plan_title_cell(ui, plan);
    next_cell(ui, plan.upscaler);
    next_cell(ui, plan.hdr);
    // The rate is cut to two decimals: an interpolated plan at 47.952 ends in "47.95 fps
    // interpolated".
    next_cell(ui, fmt::format("{}, {:.2f} fps{}", plan.size, plan.fps,
                              plan.interpolated ? " interpolated" : ""));
    ImGui::TableNextColumn();
    // The text is rounded but the tone is not: 33.34 ms against 33.30 reads "33.3 of 33.3 ms" and
    // is still a Warning.
    badge(ui, fmt::format("{:.1f} of {:.1f} ms", plan.ms, plan.budget),
          plan_tone(plan.ms, plan.budget));
  }
}

}  // namespace

// Up to 15 % over budget is a Warning. With a budget of 20 ms, 20 is Ok, 22 a Warning and 24 an
// Error.
model::Tone plan_tone(double ms, double budget) noexcept {
  if (ms <= budget) return model::Tone::Ok;
  if (ms <= budget * 1.15) return model::Tone::Warning;
  return model::Tone::Error;
}

std::string gpu_line(const bench::GpuBenchmark& report) {
  std::string line = report.gpu;
  if (report.vram_mb && *report.vram_mb > 0) {
    // Adding 512 before the whole-number division rounds to the nearest GB: 8188 MB gives 8700 /
    // 1024 = 8, where plain division would give 7.
    line += fmt::format(", {} GB", (*report.vram_mb + 512) / 1024);
  }
  // A report without a driver version says nothing worth a "?".
  const bool blank = std::all_of(report.driver.begin(), report.driver.end(),
                                 [](char c) { return core::ascii::is_space(c); });
  // all_of is true for an empty string, so an empty driver counts as blank along with one made of
  // spaces.
  if (blank || report.driver == bench::GpuBenchmark::kUnknownDriver) {
    return line;
  }
  return line + ", driver " + report.driver;
}

void tv_defaults_section(Ui& ui, core::EnhanceSettings& enhance, std::string_view stage) {
  // An owned string, because the labels and the note below are put together with +, which
  // std::string_view does not offer.
  const std::string name(stage);
  section_heading(ui, "For the TV apps");
  ui.checkbox(name + ": show SDR video as HDR10 on TVs that support it", enhance.rtx_hdr);
  ui.checkbox("Deepen blacks: pull down washed-out shadows, colours kept", enhance.deepen_blacks);
  ui.checkbox("Dolby Vision: " + name + " with per-scene metadata for Dolby Vision TVs",
              enhance.dolby_vision);
  ui.checkbox("Frame interpolation: play 24 and 30 fps 3D & VR video at twice the rate",
              enhance.interpolate);
  note_text(ui,
            "A TV that does not report HDR10 gets the SDR picture either way. Deepen blacks only "
            "changes titles whose blacks are raised, such as older TV dramas. HDR10+ is always "
            "sent with " +
                name +
                " for TVs that use it. The PC chooses the HDR network for its speed, the best one "
                "that keeps up, and sends SDR when none does. Frame interpolation needs an NVIDIA "
                "GPU; 2D and faster video play as they are.");
  ui.space(6.0f);
  // The grid lives only as long as this if statement, so the table is closed before the note is
  // drawn beneath it.
  if (Grid grid{"picture_controls", 2}; grid) picture_rows(ui, enhance, stage);
  note_text(ui,
            "The starting picture for the TV apps; their enhancement panel can change it per "
            "title. 100 % and 1000 nits leave the picture as it was.");
}

void speed_section(Ui& ui, bool running, bool sending,
                   const std::optional<bench::GpuBenchmark>& report,
                   std::vector<UiCommand>& commands) {
  section_heading(ui, "Enhancement speed on this PC");
  note_text(ui,
            "Times each enhancement model on this computer's graphics card, a picture at a time "
            "at 1080p and, where the model makes one, 2160p, best quality first in each group, "
            "and only the models this GPU uses; the encoder at 8K as well, a headset's stream. "
            "Green keeps up with 30 fps video, yellow with 24 fps films only, red with neither. "
            "Nothing should play while it runs.");
  // One run at a time: the button is inert from the frame the host reports a run.
  if (primary_button(ui, !running, running ? "Measuring..." : "Benchmark this GPU")) {
    commands.push_back(cmd::RunBenchmark{});
  }
  // Sending is offered only once there is a report, and is held back during a run as well as
  // during a send.
  if (report) {
    ImGui::SameLine();
    if (primary_button(ui, !sending && !running,
                       sending ? "Sending..." : "Send report to Vorelan")) {
      commands.push_back(cmd::SendBenchmark{});
    }
  }
  // Both the line about the GPU and the tables read the report, so the card ends here without one.
  // During a new run the previous report stays on show while the model holds it.
  if (!report) return;
  ui.space(6.0f);
  ui.label(gpu_line(*report));
  ui.space(4.0f);
  results_grid(ui, *report);
  // A report can hold timings without plans; the heading and note for plans are then left out too.
  if (report->plans.empty()) return;
  ui.space(10.0f);
  ui.label("What this PC picks");
  note_text(ui,
            "What the chooser gives these example titles here: upscaling first, HDR second, frame "
            "interpolation last, each frame's work against the time it has. Hover over a title "
            "for its reasons.");
  ui.space(4.0f);
  plans_grid(ui, report->plans);
}

void enhancement_sections(Ui& ui, model::AppModel& model, core::EnhanceSettings& enhance,
                          std::vector<UiCommand>& commands) {
  {
    // The braces end the card before the space that follows, so the gap falls between the cards
    // and not inside one.
    Framed card(ui, card_frame(ui.dark()));
    tv_defaults_section(ui, enhance, kAutoHdr);
  }
  ui.space(8.0f);
  {
    Framed card(ui, card_frame(ui.dark()));
    speed_section(ui, model.activity.benchmark, model.activity.upload, model.benchmark, commands);
  }
  ui.space(8.0f);
}

}  // namespace keel::gui::panels
