/*
 * Draws the five settings cards and words the texts in them. The controls write straight into the
 * draft sections passed by reference, so nothing takes effect by being ticked. Actions that reach
 * beyond the draft, such as checking for an update, installing one or opening a link, are queued
 * as commands. `update_status` decides the line and button for every update phase, and
 * `updates_section` only draws the result.
 */
#include <imgui.h>

#include <algorithm>
#include <array>

#include "keel/core/text.hpp"
#include "keel/gui/pages/settings.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr std::string_view kThisComputer = "this Mac";
constexpr std::string_view kMenuBar = "menu bar";
constexpr std::string_view kNoTrayNote =
    "This desktop shows no menu-bar icon, so closing the window quits the server.";
constexpr std::string_view kTvMaze = "https://www.tvmaze.com/";
// The quiet time an automatic install waits for, in minutes (the updater's 600,000 ms).
constexpr int kQuietMinutes = 10;

constexpr std::array<core::WatchMode, 2> kWatchModes{core::WatchMode::Auto,
                                                     core::WatchMode::PollingOnly};
constexpr std::array<core::Theme, 3> kThemes{core::Theme::System, core::Theme::Light,
                                             core::Theme::Dark};

// A combo box named `id` over `choices`, closed on the current value's label; a picked entry
// is written to `value`.
template <class T, std::size_t N>
void enum_combo(Ui& ui, std::string_view id, const std::array<T, N>& choices, T& value,
                std::string_view (*label)(T) noexcept) {
  ImGui::SetNextItemWidth(240.0f);
  const std::string combo_id = "##" + std::string(id);
  // `BeginCombo` and `Selectable` need null-terminated text, which a `std::string_view` does not
  // promise, so the labels are copied into strings. This one is made before the list runs, so a
  // new choice shows on the closed box from the next frame.
  const std::string current(label(value));
  const bool open = ImGui::BeginCombo(combo_id.c_str(), current.c_str());
  ui.record_item("combo", current, true);
  // A closed combo must not reach `EndCombo`, which is paired only with a `BeginCombo` that
  // returned true.
  if (!open) return;
  for (std::size_t i = 0; i < N; ++i) {
    // Taken before the assignment below, so the recorded mark is the state the entry was drawn
    // with.
    const bool marked = choices[i] == value;
    const std::string text(label(choices[i]));
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::Selectable(text.c_str(), marked)) value = choices[i];
    ui.record_item("choice", text, true, marked);
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

// An unsigned field edited through the integer drag value; the bounds fit an int.
void unsigned_row(Ui& ui, std::string_view label, std::uint32_t& field, int max,
                  std::string_view unit, std::string_view hover) {
  // The limit is applied before the cast, so a huge stored value cannot turn into a negative int.
  // It changes only what is shown: a stored 5000 with a maximum of 3600 appears as 3600, and the
  // field keeps 5000 until the user edits it.
  int value = static_cast<int>(std::min<std::uint32_t>(field, static_cast<std::uint32_t>(max)));
  const bool changed = number_row(ui, label, value, 0, max, unit);
  ui.hover_text(hover);
  if (changed) field = static_cast<std::uint32_t>(value);
}

void label_cell(Ui& ui, std::string_view label) { control_row_label(ui, label); }

// The promise of an automatic install is added only if the saved setting is on; a switch flipped
// in the draft does not count yet. With a busy reason the sentence ends in "(now: ...)." and
// otherwise in a plain full stop.
std::string ready_text(const model::UpdateStatus& update, bool saved_auto_update) {
  std::string text = "Version " + update.state.text + " is downloaded.";
  if (!saved_auto_update) return text;
  text += " It installs by itself once nothing has played for " + std::to_string(kQuietMinutes) +
          " minutes";
  text += update.busy_reason ? " (now: " + *update.busy_reason + ")." : std::string(".");
  return text;
}

}  // namespace

std::string_view watch_mode_label(core::WatchMode mode) noexcept {
  // Any mode other than PollingOnly gets the second label, so a new mode needs its own case here.
  return mode == core::WatchMode::PollingOnly ? "Polling only (network drives)"
                                              : "Notifications + polling";
}

std::string_view theme_label(core::Theme theme) noexcept {
  switch (theme) {
    case core::Theme::Light:
      return "Light";
    case core::Theme::Dark:
      return "Dark";
    case core::Theme::System:
      break;
  }
  // System leaves the switch and ends here, as would a value outside the enum.
  return "Follow the system";
}

UpdateLine update_status(const model::UpdateStatus& update, bool saved_auto_update) {
  using Phase = updates::UpdatePhase;
  const std::string& cur = update.running_version;
  // The meaning of this text depends on the phase: a version number for Available, Downloading,
  // Ready and Installing, but an explanation for Unavailable and Failed. Idle and Checking do not
  // use it.
  const std::string& v = update.state.text;
  // The two helpers build the optional button as a caption with the command it queues. Phases that
  // return `std::nullopt` instead offer no button, so an update cannot be started twice from here
  // while it is being checked, downloaded or installed.
  auto check = [] {
    return std::optional<std::pair<std::string, UiCommand>>(std::in_place, "Check for updates",
                                                            cmd::CheckForUpdates{});
  };
  auto install = [](std::string caption) {
    return std::optional<std::pair<std::string, UiCommand>>(std::in_place, std::move(caption),
                                                            cmd::InstallUpdate{});
  };
  switch (update.state.phase) {
    case Phase::Unavailable:
      return {"Version " + cur + ". " + v, std::nullopt};
    case Phase::Idle:
      return {
          update.state.up_to_date ? "Version " + cur + " is the newest." : "Version " + cur + ".",
          check()};
    case Phase::Checking:
      return {"Checking for updates...", std::nullopt};
    case Phase::Available:
      return {"Version " + v + " is available (this is " + cur + ").", install("Update")};
    case Phase::Downloading:
      return {"Downloading version " + v + "...", std::nullopt};
    case Phase::Ready:
      return {ready_text(update, saved_auto_update),
              install(update.restart_requested ? "Restart anyway (stops what is playing)"
                                               : "Restart to update")};
    case Phase::Installing:
      return {"Installing version " + v + ": the server is back in a moment.", std::nullopt};
    case Phase::Failed:
      break;
  }
  // Failed comes here and offers a new check, so the user is not left without a next step.
  return {"Version " + cur + ". The last update failed: " + v, check()};
}

void this_app_section(Ui& ui, core::AppSettings& app, bool tray_present) {
  card_title(ui, "This app");
  ui.checkbox("Start at login", app.autostart);
  // Without start at login there is nothing to start minimised; the stored value stays.
  bool minimized = app.start_minimized;
  // Evaluated after the checkbox above, so ticking "Start at login" enables this one in the same
  // frame.
  ImGui::BeginDisabled(!app.autostart);
  const bool changed =
      ui.checkbox("...and keep the window in the " + std::string(kMenuBar), minimized);
  ImGui::EndDisabled();
  // The checkbox works on a copy, and the copy is written back only when the user changed it while
  // start at login was on.
  if (changed && app.autostart) app.start_minimized = minimized;
  ui.checkbox("Closing the window keeps the server running in the " + std::string(kMenuBar),
              app.close_to_tray);
  // The setting is kept for a desktop that shows the icon; this one cannot keep the server.
  if (!tray_present) note_text(ui, kNoTrayNote);
  if (Grid grid{"theme", 2}; grid) {
    label_cell(ui, "Theme");
    enum_combo(ui, "theme", kThemes, app.theme, &theme_label);
  }
}

void updates_section(Ui& ui, const model::UpdateStatus& update, bool saved_auto_update,
                     bool& auto_update, std::vector<UiCommand>& commands) {
  card_title(ui, "Updates");
  // Not const, because the button's command is moved out of it on a click.
  UpdateLine line = update_status(update, saved_auto_update);
  TextStyle wrapped;
  wrapped.wrap = true;
  ui.label(line.text, wrapped);
  if (line.button && ui.button(line.button->first)) {
    commands.push_back(std::move(line.button->second));
  }
  // When updates are unavailable, the switch and its explanation would have no effect to describe,
  // so the card ends after the status line.
  if (update.state.phase == updates::UpdatePhase::Unavailable) return;
  ui.checkbox("Install updates by themselves when nothing is playing", auto_update);
  note_text(ui,
            "An update restarts the server, which stops every stream, so it waits until nothing "
            "has played for " +
                std::to_string(kQuietMinutes) +
                " minutes. Off, an update is installed only when you click.");
}

void network_rows(Ui& ui, core::NetworkSettings& network) {
  label_cell(ui, "Port (UDP)");
  int port = network.port;
  // The bounds are the range of the 16-bit field without 0, so a port inside them survives the
  // narrowing cast.
  if (ui.drag_int("port", port, 1, 65535, "", 0.25f)) {
    network.port = static_cast<std::uint16_t>(port);
  }

  label_cell(ui, "Name shown on the headset");
  std::string name = network.device_name.value_or("");
  if (ui.text_field("device-name", name, std::string(kThisComputer) + "'s name", 260.0f)) {
    std::string trimmed = core::text::trim_white_space(name);
    // A name of nothing but white space counts as no name: the field is unset and not stored as an
    // empty string. " Den " is stored as "Den".
    if (trimmed.empty()) {
      network.device_name.reset();
    } else {
      network.device_name = std::move(trimmed);
    }
  }
}

void network_section(Ui& ui, core::NetworkSettings& network) {
  card_title(ui, "Network");
  if (Grid grid{"network", 2}; grid) network_rows(ui, network);
  ui.checkbox("Advertise " + std::string(kThisComputer) + " with Bonjour",
              network.advertise_bonjour);
  help_text(ui,
            "There is no password: anyone on the local network can read the library, and their "
            "device joins by itself. Use this on networks you trust.");
  ui.checkbox("Let paired devices connect from outside the home", network.remote_access);
  help_text(ui,
            "Connections from outside are encrypted. Off, nothing outside your network can reach "
            "this PC. Devices that have joined are listed on the Screens page, where you can "
            "remove them.");
}

void library_rows(Ui& ui, std::uint32_t& hide_short_clips_under_sec, std::uint32_t& settle_seconds,
                  core::WatchMode& watch_mode) {
  // The limits are one day (86400 s) and one hour (3600 s).
  unsigned_row(ui, "Hide clips shorter than", hide_short_clips_under_sec, 86400, " s",
               "0 turns the hiding off");
  unsigned_row(ui, "A file must be unchanged for", settle_seconds, 3600, " s",
               "So a file that is still being copied is not read");
  label_cell(ui, "Folder watching");
  enum_combo(ui, "watch-mode", kWatchModes, watch_mode, &watch_mode_label);
}

void library_section(Ui& ui, core::LibrarySettings& library, std::vector<UiCommand>& commands) {
  card_title(ui, "Library");
  ui.checkbox("Remove site names like \"www.example.com@\" from file names",
              library.strip_site_prefix);
  ui.checkbox("Show the folders' 2D titles in the TV apps (as a \"PC folders\" library)",
              library.show_on_tvs);
  ui.checkbox(
      "Get details and posters of the folders' shows from TVmaze (sends show names, nothing "
      "else)",
      library.online_show_details);
  TextStyle link;
  link.colour = ui.palette().accent;
  // The label reports a click as its result, and the address goes out as a command, so the drawing
  // code opens nothing itself.
  if (ui.label("TV show details from TVmaze, CC BY-SA", link)) {
    commands.push_back(cmd::OpenUrl{std::string(kTvMaze)});
  }
  // Refers to the item drawn last, so it has to stay directly after the link's label.
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (Grid grid{"library", 2}; grid) {
    library_rows(ui, library.hide_short_clips_under_sec, library.settle_seconds,
                 library.watch_mode);
  }
  note_text(ui,
            "Changing the site-name option or the clip length renames titles: you are asked "
            "before it is applied, your per-title choices follow the title, and resume positions "
            "of renamed titles are forgotten.");
}

// The card edits two parts of the draft: sound conversion belongs to serving, the other three
// switches to the background jobs.
void background_work_section(Ui& ui, core::JobSettings& jobs, core::ServingSettings& serving) {
  card_title(ui, "Background work");
  ui.checkbox("Create thumbnails", jobs.thumbnails);
  ui.checkbox("Detect VR layout from the picture when the name does not say",
              jobs.detect_vr_content);
  ui.checkbox("Convert sound the headset cannot decode (DTS, TrueHD, FLAC)",
              serving.transcode_audio);
  ui.checkbox("Do not start sound conversions while the headset is streaming",
              jobs.pause_while_streaming);
}

}  // namespace keel::gui::panels
