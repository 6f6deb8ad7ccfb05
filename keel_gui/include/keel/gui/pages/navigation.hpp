#pragma once

#include <string>
#include <vector>

#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/pages/ui.hpp"

/// The three pieces that frame every page: the navigation column on the left, the notice
/// banners above the page and the status bar at the bottom. Window thread only; stateless.
namespace keel::gui::panels {

/// The navigation column's fixed width, and the window's panel margins (x, y).
inline constexpr float kNavigationWidth = 184.0f;
inline const ImVec2 kNavigationMargin{10.0f, 14.0f};
inline const ImVec2 kStatusMargin{14.0f, 6.0f};
inline const ImVec2 kPageMargin{18.0f, 14.0f};
inline constexpr float kStatusMinHeight = 20.0f;
inline constexpr float kNavigationRowHeight = 30.0f;

/// Brand, one row per page with its attention dot, and Quit at the foot; a click on a row
/// appends `ShowPanel` (also for the page shown), Quit appends `Quit`.
void navigation(Ui& ui, const model::AppModel& model, std::vector<UiCommand>& commands);
/// The 28-point mark: a rounded square with a half sun on a horizon; the same in both themes.
void brand_mark(Ui& ui);
/// "Vorelan" strong at 17 over "Server" weak at 12.
void brand_text(Ui& ui);
/// A small button "Quit" with its hover text; appends `Quit`.
void quit_button(Ui& ui, std::vector<UiCommand>& commands);

/// How a navigation row describes itself to assistive technology.
struct RowInfo {
  std::string role = "button";
  bool enabled = true;
  std::string name;
  bool selected = false;
  friend bool operator==(const RowInfo&, const RowInfo&) = default;
};
RowInfo navigation_row_info(Panel page, bool current);

/// The notice banners of `AppModel::all_notices`, each framed in its level's colour and
/// followed by 4 points, then the dismiss row while the model holds dismissible notices.
void notices(Ui& ui, const model::AppModel& model, std::vector<UiCommand>& commands);
/// Inside a banner: the notice text wrapped to the full width, in text_strong.
void notice_body(Ui& ui, std::string_view text);
/// A row as wide as the area with `dismiss_button` at its right end.
void dismiss_row(Ui& ui, std::vector<UiCommand>& commands);
/// A small button "Dismiss messages" that appends `DismissNotices`.
void dismiss_button(Ui& ui, std::vector<UiCommand>& commands);

/// The status bar: `status_row`.
void status_bar(Ui& ui, const model::AppModel& model);
/// A dot in the server state's colour, then `AppModel::status_line` as a weak label.
void status_row(Ui& ui, const model::AppModel& model);
/// The dot's tone: running good, starting and stopping info, stopped warning, failed bad.
model::Tone server_tone(const server::ServerState& state) noexcept;

}  // namespace keel::gui::panels
