/*
 * Draws the list of library folders and pairs each one with the state of its scan. folders::show
 * draws the header and help, then a table of the saved folders or a hint when there are none; the
 * cell functions draw the parts of a row. Nothing here changes the settings: adding, removing and
 * switching a folder go out as commands, and the list changes when the saved settings do.
 * find_scan matches by path, and scan_pill puts the state into words.
 */
#include <imgui.h>

#include <cfloat>

#include "keel/core/text.hpp"
#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/sources.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

namespace fs = std::filesystem;
using core::watch::FolderState;
using core::watch::FolderStatus;

// Used for the button and for its measured width, so the right alignment fits the text drawn.
constexpr std::string_view kAddFolder = "Add folder\xE2\x80\xA6";

// Paths as their parts: empty parts (a trailing or doubled separator) and "." do not count.
bool same_parts(const fs::path& a, const fs::path& b) {
  auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
  };
  // Skips to the first part that counts on each side, so "/media//films/" and "/media/./films"
  // compare equal.
  auto ia = next(a.begin(), a.end());
  auto ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    // An exact comparison: parts that differ only in upper and lower case are different.
    if (ia->native() != ib->native()) return false;
    ia = next(++ia, a.end());
    ib = next(++ib, b.end());
  }
  // Both paths must be used up; otherwise "/media" would match "/media/films".
  return ia == a.end() && ib == b.end();
}

}  // namespace

void add_folder_button(Ui& ui, std::vector<UiCommand>& commands) {
  if (ui.button(kAddFolder)) commands.emplace_back(cmd::PickFolder{});
}

namespace folders {

void header(Ui& ui, std::vector<UiCommand>& commands) {
  section_title(ui, "Folders");
  ImGui::SameLine();
  align_right(ui, button_width(kAddFolder));
  add_folder_button(ui, commands);
}

// An exact spelling wins over an earlier entry that merely has the same parts, hence two passes.
// The pointer leads into scans and holds only while that vector is unchanged; null means no scan
// is known for the folder.
const FolderStatus* find_scan(const fs::path& folder, const std::vector<FolderStatus>& scans) {
  for (const auto& scan : scans) {
    if (scan.folder.native() == folder.native()) return &scan;
  }
  for (const auto& scan : scans) {
    if (same_parts(scan.folder, folder)) return &scan;
  }
  return nullptr;
}

std::pair<std::string, model::Tone> scan_pill(const FolderStatus& scan, std::int64_t now_ms) {
  switch (scan.state) {
    case FolderState::Scanning:
      return {"Scanning...", model::Tone::Info};
    case FolderState::Scanned: {
      // Reads "1 file" but "0 files" and "3 files"; the age is added only when a scan time is
      // known.
      std::string text = std::to_string(scan.files) + " file";
      if (scan.files != 1) text += 's';
      if (scan.scanned_at_ms)
        text += ", scanned " + format::format_age(now_ms, *scan.scanned_at_ms);
      return {std::move(text), model::Tone::Ok};
    }
    case FolderState::Failed:
      return {"Cannot be read: " + scan.message, model::Tone::Warning};
  }
  return {"", model::Tone::Muted};
}

void watch_cell(Ui& ui, const core::LibraryFolder& folder, std::vector<UiCommand>& commands) {
  // A copy: the box shows the saved value again until the backend has saved the change.
  bool enabled = folder.enabled;
  // ImGui shows nothing of a label from "##" on and uses it only as the ID, so the box has no
  // caption.
  const bool changed = ui.checkbox("##watch", enabled);
  ui.hover_text("Turn watching off without forgetting the folder");
  if (changed) commands.emplace_back(cmd::SetFolderEnabled{folder.path, enabled});
}

void path_cell(Ui& ui, const core::LibraryFolder& folder) {
  // One line whatever the name holds; bytes that are not text are replaced.
  const std::string shown = core::text::strip_hidden_and_control(folder.path.string());
  ui.label(ellipsize(ui, shown, {}, ui.avail_width()));
  ui.hover_text(shown);
}

void status_cell(Ui& ui, const core::LibraryFolder& folder, const std::vector<FolderStatus>& scans,
                 std::int64_t now_ms) {
  // Tested before the lookup, so a result left from when the folder was watched is not shown.
  if (!folder.enabled) {
    TextStyle weak;
    weak.weak = true;
    ui.label("Not watched", weak);
    return;
  }
  const FolderStatus* scan = find_scan(folder.path, scans);
  // A watched folder without a scan entry gets an empty cell.
  if (scan == nullptr) return;
  const auto [text, tone] = scan_pill(*scan, now_ms);
  // The text can contain a failure message, so it is cleaned like the path before it is drawn.
  pill(ui, core::text::strip_hidden_and_control(text), tone, FLT_MAX);
}

void remove_cell(Ui& ui, const core::LibraryFolder& folder, std::vector<UiCommand>& commands) {
  // Sends the path as stored, not the cleaned or shortened text of path_cell, so it still names
  // the right folder.
  if (ui.button("Remove")) commands.emplace_back(cmd::RemoveFolder{folder.path});
}

}  // namespace folders

std::vector<UiCommand> folders::show(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  header(ui, commands);
  help_text(ui,
            "New video files in these folders appear in the library when they have finished "
            "copying. Local folders and network shares (\\\\nas\\media) both work; sub-folders "
            "are included.");
  ui.space(6.0f);
  // The saved list, not the one being edited, so a row stands for a folder already stored.
  const auto& list = model.settings.saved.folders;
  if (list.empty()) {
    empty_state(ui, "No folders yet", "Press \"Add folder\" and choose where your videos are.");
    // Returns the collected commands, because the header's button may have been pressed with the
    // list still empty.
    return commands;
  }
  table(ui, list, model.folder_scans, model.now_ms, commands);
  return commands;
}

}  // namespace keel::gui::panels
