#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "keel/core/dto/enums.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/library/title_seen.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/library_row.hpp"
#include "keel/gui/model/library_view.hpp"
#include "keel/gui/model/override_edit.hpp"
#include "keel/gui/model/tone.hpp"
#include "keel/gui/pages/ui.hpp"

/// The pieces of the Library page: the toolbar, the title table, and the details panel of the
/// selected title with its editing bar, format choices and delete confirmation. Each draws at
/// the cursor of the area it is given, edits only the view it is handed and appends the
/// commands of the user's clicks. Window thread only.
namespace keel::gui::panels {

// --- Toolbar --------------------------------------------------------------------------------

/// The page title "Library", and right-aligned the "Rescan" button with the filter field
/// (hint "Filter titles", 180 points) to its left.
void library_toolbar(Ui& ui, model::LibraryView& view, std::vector<UiCommand>& commands);
/// The "Show short clips" switch (with the hidden count while it is off) and the totals.
void short_clips_line(Ui& ui, model::LibraryView& view);
/// "Hide parts" while a title's parts are shown, "Show parts" while they are hidden.
std::string_view parts_expander_label(bool shown) noexcept;

// --- Shared small pieces --------------------------------------------------------------------

/// Reserves `size` at the cursor (hover only) and paints the thumbnail into it, or the
/// placeholder without one (or without the window's textures). `corners` picks the large
/// size class with its rounder corners. Recorded as a "thumb" named by the picture's key.
void paint_thumb(Ui& ui, ImVec2 size, const std::optional<model::ThumbRef>& thumb, bool corners);
/// The small coloured state label: the text in the small style and the tone's colour, cut to
/// `max_width`, on a rounded tinted fill (text + 16 by text + 4, radius 9).
void pill(Ui& ui, std::string_view text, model::Tone tone, float max_width);

namespace library {

/// Row heights of the title table, before the style's vertical item spacing.
inline constexpr float kTitleRowHeight = 44.0f;
inline constexpr float kPartRowHeight = 26.0f;
inline constexpr float kHeaderHeight = 26.0f;
/// The least height of the table once it scrolls.
inline constexpr float kMinTableHeight = 200.0f;

/// What a drawing of the table reports; applied to the view by the page after the table.
struct TableClicks {
  /// The title whose parts toggle was clicked.
  std::optional<core::dto::ItemId> toggled;
  /// The title whose row was clicked.
  std::optional<core::dto::ItemId> clicked;
  /// The widest content drawn in each column, from which the fitted columns take their widths
  /// on the next frame.
  std::array<float, 8> content_widths{};
};

/// The title table ("library-table") over `lines` of `rows`, filling what is left of the
/// area (at least 200 points high once it scrolls). Only the lines in view are built.
TableClicks title_table(Ui& ui, const std::vector<model::DisplayRow>& lines,
                        const std::vector<model::LibraryRow>& rows,
                        const std::optional<core::dto::ItemId>& selected,
                        const std::unordered_set<core::dto::ItemId>& expanded);
/// Inside the table: the header row, one strong unwrapped label per column, 26 points high.
void library_table_header(Ui& ui);
/// Inside the table: the display lines, 44 points a title and 26 a part (each plus the item
/// spacing), stripes on even lines, only the lines in view built.
void library_table_body(Ui& ui, const std::vector<model::DisplayRow>& lines,
                        const std::vector<model::LibraryRow>& rows,
                        const std::optional<core::dto::ItemId>& selected,
                        const std::unordered_set<core::dto::ItemId>& expanded, TableClicks& clicks);
/// The 18 by 18 point triangle button of a multi-part title; returns whether it was clicked.
bool parts_toggle(Ui& ui, bool expanded);
/// `pill` as wide as the cell allows (at least 24 points of text), the whole text on hover
/// when it is longer than three characters.
void state_pill(Ui& ui, std::string_view text, model::Tone tone);

}  // namespace library

// --- Details --------------------------------------------------------------------------------

/// The content of the details panel of the selected title: the editing bar, the delete
/// confirmation while asked for, and the scroll area "library-details-scroll". Draws nothing
/// without a selected title that has a row and an edit. "Close" deselects at the end.
void library_details(Ui& ui, model::LibraryView& view, std::vector<UiCommand>& commands);
/// `library_details`, returning the height the area needs to show everything without
/// scrolling (its padding included), or 0 when it drew nothing.
float library_details_fit(Ui& ui, model::LibraryView& view, std::vector<UiCommand>& commands);
/// The two cells below the bar: the format choices (55 %) and the title overview.
void details_strip(Ui& ui, const model::LibraryRow& row, model::OverrideEdit& edit,
                   const core::library::TitleSeen& seen, std::vector<UiCommand>& commands);
/// The left cell: the "Format" row and the grid "format-grid" of the choices.
void format_section(Ui& ui, const model::LibraryRow& row, model::OverrideEdit& edit);
/// "Format", then the format text with where it came from, or with the amber pill when the
/// headset must ask.
void format_row(Ui& ui, const model::LibraryRow& row);
/// The right cell: the thumbnail, the file summary, missing parts, and split or join.
void title_overview(Ui& ui, const model::LibraryRow& row, const model::OverrideEdit& edit,
                    const core::library::TitleSeen& seen, std::vector<UiCommand>& commands);

/// The right group of the editing bar, right to left: "Close", "Delete from disk...", a gap,
/// "Automatic format", "Undo changes", "Apply" (which appends `SetOverrides` checked against
/// `seen`). Returns the left edge of the group.
float title_bar_actions(Ui& ui, bool& close_request, bool& delete_confirm,
                        model::OverrideEdit& edit, const core::library::TitleSeen& seen,
                        std::vector<UiCommand>& commands);
/// The left group of the editing bar, `width` wide: the title and its state pill.
void title_bar_heading(Ui& ui, const model::LibraryRow& row, float width);
/// The title cut to the room the state pill leaves, then the pill.
void title_heading(Ui& ui, std::string_view title, std::string_view state, model::Tone tone,
                   float width);

/// The title line: the title in strong 16-point text on one line no wider than `width`, cut
/// with an ellipsis, the whole title on hover.
void detail_title_label(Ui& ui, std::string_view title, float width);

/// The least width of the title field's text.
inline constexpr float kTitleFieldWidth = 130.0f;
/// The title field's width: its text (or, while empty, the hint) with the frame's padding, at
/// least `kTitleFieldWidth` of text, and no wider than the area reaches unless that is less.
float title_field_width(const Ui& ui, std::string_view text, std::string_view hint);

/// The labels of the choices (also the closed combo boxes' texts).
std::string_view layout_label(std::optional<core::dto::Layout> layout) noexcept;
std::string_view projection_label(std::optional<core::dto::Projection> projection) noexcept;
std::string_view eyes_label(std::optional<bool> swap_eyes) noexcept;
/// The fields of view offered for a projection (none for flat, unknown and automatic).
std::vector<std::uint16_t> allowed_fov(std::optional<core::dto::Projection> projection);

/// The rows of the format grid: "Layout", "Projection", "Eyes", "Title" and, while the chosen
/// (or else the detected) projection is the fisheye dome, "Field of view". Each edits the
/// edited copy of `edit`; combo box ids derive from `id`.
void override_rows(Ui& ui, model::OverrideEdit& edit, const model::LibraryRow& row,
                   core::dto::Projection detected, std::string_view id);

/// What the delete confirmation names and sends.
struct DeleteRequest {
  /// "its file", or "its <n> files".
  std::string files_text;
  /// The paths of the part files, one per line (the hover text).
  std::string file_list;
  const model::LibraryRow* row = nullptr;
  std::uint64_t revision = 0;
};
/// The red question with "Yes, delete" (clears `open`, appends `DeleteTitle`) and "Cancel"
/// (clears `open`).
void delete_confirmation(Ui& ui, const DeleteRequest& request, bool& open,
                         std::vector<UiCommand>& commands);

}  // namespace keel::gui::panels
