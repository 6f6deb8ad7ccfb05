#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/core/settings/settings.hpp"
#include "keel/gui/bench_report/gpu_benchmark.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/model/settings_draft.hpp"
#include "keel/gui/model/tone.hpp"
#include "keel/gui/pages/ui.hpp"

/// The pieces of the pages that edit settings (Settings, Enhancement): the shared page header
/// with Save and Revert, the cards and rows bound to fields of the draft's `edited` record,
/// and the benchmark tables. Every control writes only into the draft; a save leaves as one
/// `SaveSettings`. Window thread only.
namespace keel::gui::panels {

// --- Page header and saving ------------------------------------------------------------------

/// The title row with "Save", "Revert" and "Unsaved changes" at its right end, then the
/// validation message, the title-rules confirmation and the port note, as the draft holds
/// them. Appends `SaveSettings` or `RevertSettings`.
void settings_save_notes(Ui& ui, std::string_view title, model::SettingsDraft& draft,
                         std::uint32_t title_count, std::vector<UiCommand>& commands);
/// The right-to-left part of the title row, from the area's right edge.
void settings_save_row(Ui& ui, model::SettingsDraft& draft, std::uint32_t title_count,
                       std::vector<UiCommand>& commands);
/// The inside of the title-rules box: the question wrapped, then "Apply" and "Cancel".
void rules_change_body(Ui& ui, model::SettingsDraft& draft, std::vector<UiCommand>& commands);
/// The inside of the port note: the note wrapped, then "Dismiss".
void port_note_body(Ui& ui, model::SettingsDraft& draft);

// --- Settings page ---------------------------------------------------------------------------

/// The Settings page's five cards, each in the card frame, 8 points after each of the first
/// four.
void settings_cards(Ui& ui, model::AppModel& model, core::Settings& edited,
                    std::vector<UiCommand>& commands);
/// "This app": start at login, start minimised (inert while start at login is off), close to
/// the menu bar (with a note that closing quits while `tray_present` is false), theme.
void this_app_section(Ui& ui, core::AppSettings& app, bool tray_present = true);
/// "Updates": the updater's status with its button, and the automatic-install switch.
void updates_section(Ui& ui, const model::UpdateStatus& update, bool saved_auto_update,
                     bool& auto_update, std::vector<UiCommand>& commands);
/// "Network": the grid "network" (`network_rows`), Bonjour and remote access with their notes.
void network_section(Ui& ui, core::NetworkSettings& network);
/// The rows "Port (UDP)" and "Name shown on the headset".
void network_rows(Ui& ui, core::NetworkSettings& network);
/// "Library": the name rules, the TV and show-detail switches and the grid "library".
void library_section(Ui& ui, core::LibrarySettings& library, std::vector<UiCommand>& commands);
/// The three rows of the grid "library": short-clip limit, settle time, folder watching.
void library_rows(Ui& ui, std::uint32_t& hide_short_clips_under_sec, std::uint32_t& settle_seconds,
                  core::WatchMode& watch_mode);
/// "Background work": the four job and sound switches.
void background_work_section(Ui& ui, core::JobSettings& jobs, core::ServingSettings& serving);

/// The label of a watch mode in its combo box.
std::string_view watch_mode_label(core::WatchMode mode) noexcept;
/// The label of a theme in its combo box.
std::string_view theme_label(core::Theme theme) noexcept;

/// The Updates card's status sentence and its optional button (caption and command).
struct UpdateLine {
  std::string text;
  std::optional<std::pair<std::string, UiCommand>> button;
};
UpdateLine update_status(const model::UpdateStatus& update, bool saved_auto_update);

// --- Enhancement page ------------------------------------------------------------------------

/// The name of the automatic HDR stage in the page's texts.
inline constexpr std::string_view kAutoHdr = "Auto HDR";

/// The cards of the scroll area "enhancement-scroll": the TV defaults, then the speed card.
void enhancement_sections(Ui& ui, model::AppModel& model, core::EnhanceSettings& enhance,
                          std::vector<UiCommand>& commands);
/// "For the TV apps": the stage switches, the grid "picture_controls" and the notes.
void tv_defaults_section(Ui& ui, core::EnhanceSettings& enhance, std::string_view stage);
/// The four slider rows of the grid "picture_controls": strength, saturation, contrast, peak.
void picture_rows(Ui& ui, core::EnhanceSettings& enhance, std::string_view stage);
/// "Enhancement speed on this PC": the benchmark buttons and, with a report, its tables.
void speed_section(Ui& ui, bool running, bool sending,
                   const std::optional<bench::GpuBenchmark>& report,
                   std::vector<UiCommand>& commands);

/// The timing cell's text and tone: one decimal and " ms", Green up to 1000/30, Amber up to
/// 1000/24, Red above; none for a missing, non-finite or negative timing.
std::optional<std::pair<std::string, model::Tone>> frame_time(std::optional<double> ms);
/// One timing cell: the pill of `frame_time`, or an empty label.
void frame_time_cell(Ui& ui, std::optional<double> ms);
/// One title cell: 14 points, the plan's title, its reasons on hover when it has any.
void plan_title_cell(Ui& ui, const bench::BenchPlan& plan);
/// The plan's cost against its budget: Ok up to the budget, Warning up to 115 % of it, Error
/// above.
model::Tone plan_tone(double ms, double budget) noexcept;
/// The GPU line over the results: name, memory in whole GB when known, driver.
std::string gpu_line(const bench::GpuBenchmark& report);

}  // namespace keel::gui::panels
