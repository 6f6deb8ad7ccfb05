#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "keel/core/dto/ids.hpp"
#include "keel/core/library/shared_index.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/gui/model/library_row.hpp"
#include "keel/gui/model/override_edit.hpp"

namespace keel::gui::model {

/// One line of the library table: a title, or one part of an expanded title.
struct DisplayRow {
  enum class Kind { Title, Part };
  Kind kind = Kind::Title;
  /// Index into `LibraryView::rows()`.
  std::size_t row = 0;
  /// Index into that row's parts (Part lines only).
  std::size_t part = 0;

  static DisplayRow title_line(std::size_t row) { return {Kind::Title, row, 0}; }
  static DisplayRow part_line(std::size_t row, std::size_t part) { return {Kind::Part, row, part}; }
  friend bool operator==(const DisplayRow&, const DisplayRow&) = default;
};

/// The library table: its rows (in the snapshot's order, never sorted), the filter, the
/// selection with the title editor, and the expanded titles. Rows are replaced on rebuilds;
/// everything else survives them, reconciled with the new rows. Window thread only.
class LibraryView {
 public:
  /// The text typed into the filter box.
  std::string filter;
  std::optional<core::dto::ItemId> selected;
  /// The editor of the selected title, when it has a row.
  std::optional<OverrideEdit> edit;
  /// Titles whose parts are listed under them.
  std::unordered_set<core::dto::ItemId> expanded;
  /// The library's counts, copied from the snapshot.
  core::library::SnapshotCounts summary;
  /// The library revision of the snapshot the rows were built from (0 before the first).
  std::uint64_t revision = 0;
  bool show_short_clips = false;
  /// How many new rows one `rebuild_step` makes at most; about a third of a 60 Hz frame.
  std::size_t new_rows_per_step = 2000;
  /// The "Delete from disk..." confirmation of the selected title; closed whenever the
  /// selection changes or the selected title disappears.
  bool delete_confirm_open = false;

  const std::vector<LibraryRow>& rows() const noexcept { return rows_; }

  /// Rows of every title of `snapshot` with their thumbnails, ages at `now_ms`, the counts;
  /// then as `replace_rows`. A title whose record is the very one the previous rebuild saw
  /// keeps its row (only the age and the thumbnail are looked at again), so a change to one
  /// title costs little more than a lookup per title.
  void rebuild(const core::library::LibrarySnapshot& snapshot, std::int64_t now_ms);
  /// One frame's share of a rebuild towards `snapshot`: makes at most `new_rows_per_step` new
  /// rows and returns whether the rows of `snapshot` are in place. Until then `rows()`,
  /// `summary` and the selection stay those of the last finished rebuild, so the window keeps
  /// showing a whole, older table. Another snapshot in between redirects the build; the rows
  /// made so far for records it shares are kept, so a library that keeps changing still
  /// finishes.
  bool rebuild_step(std::shared_ptr<const core::library::LibrarySnapshot> snapshot,
                    std::int64_t now_ms);
  /// Whether a stepped rebuild is under way.
  bool rebuilding() const noexcept { return pending_.has_value(); }
  /// New rows: recomputes `needs_east_asian_font` and reconciles the selection.
  void replace_rows(std::vector<LibraryRow> rows);

  /// The lines to draw: rows that pass the short-clip toggle and whose search key holds the
  /// trimmed, lower-cased filter, each followed by its parts when expanded with two or more.
  std::vector<DisplayRow> display_rows() const;
  /// The same into `out`, whose memory is reused (a frame of a large library allocates none).
  void display_rows(std::vector<DisplayRow>& out) const;
  /// The lines the Library page draws: `display_rows`, worked out again only when the rows,
  /// the filter, the short-clip toggle or the expanded titles changed since the last call.
  const std::vector<DisplayRow>& frame_lines();
  /// How many rows are short clips.
  std::uint32_t short_clips() const noexcept { return short_clips_; }

  /// Selects a title (or nothing); a new selection gets a fresh editor of its saved choices.
  void select(std::optional<core::dto::ItemId> id);
  /// After new rows: keeps a dirty edit, refreshes a clean one from the saved choices, and
  /// drops the selection when its title is gone.
  void reconcile_selection();

  /// Whether a title or part name holds CJK or Hangul characters (a fallback font is needed).
  bool needs_east_asian_font() const noexcept { return needs_east_asian_font_; }

 private:
  // The record a row was made from. The weak owner keeps its control block, so an equal
  // owner and address mean the same unchanged record, never a new one at a reused address;
  // it does not keep the record itself alive.
  struct RowSource {
    std::weak_ptr<const core::dto::ItemRecord> owner;
    const core::dto::ItemRecord* record = nullptr;
  };

  // A title of the rebuild under way: the old row it keeps, or where its new row comes from.
  // Small, and rows are made straight into their final places: a first table of a large
  // library then touches its fresh memory a step at a time, not all in one frame.
  struct Slot {
    core::library::ItemList::ItemPtr item;
    std::size_t old = SIZE_MAX;
    // Into `Pending::carried`: a row made for another snapshot, whose thumbnail is looked up
    // again.
    std::size_t carried = SIZE_MAX;
    bool was_carried = false;
    std::int64_t made_ms = 0;
  };
  struct Pending {
    const core::library::LibrarySnapshot* snapshot = nullptr;
    // Empty for a whole rebuild within one call.
    std::shared_ptr<const core::library::LibrarySnapshot> owner;
    std::int64_t now_ms = 0;
    std::vector<Slot> slots;
    // The new table in slot order, as far as it is made: a slot that keeps its old row has an
    // empty row here until `finish` moves the old one in.
    std::vector<LibraryRow> rows;
    // Rows a redirected build made, until their slot's turn.
    std::vector<LibraryRow> carried;
  };

  const LibraryRow* find_row(const core::dto::ItemId& id) const;
  void start(const core::library::LibrarySnapshot& snapshot,
             std::shared_ptr<const core::library::LibrarySnapshot> owner);
  // Makes up to `budget` missing rows; true when none is missing any more.
  bool make_rows(std::size_t budget);
  void finish();

  std::vector<LibraryRow> rows_;
  /// Parallel to `rows_` after `rebuild`; empty after `replace_rows`.
  std::vector<RowSource> sources_;
  // Emptied vectors of the last rebuild, kept for the next: a library being probed is rebuilt
  // every second, and fresh memory for 10,000 rows each time is page faults and madvise.
  std::vector<LibraryRow> spare_rows_;
  std::vector<Slot> spare_slots_;
  std::vector<RowSource> spare_sources_;
  std::uint32_t short_clips_ = 0;
  // Counts `replace_rows`; with the inputs below it tells whether `frame_lines_` still holds.
  std::uint64_t rows_generation_ = 0;
  struct LinesMadeFrom {
    std::uint64_t rows_generation = 0;
    std::string filter;
    bool show_short_clips = false;
    std::unordered_set<core::dto::ItemId> expanded;
  };
  std::optional<LinesMadeFrom> lines_made_from_;
  std::vector<DisplayRow> frame_lines_;
  /// The thumbnail table of the last rebuild (its shards are shared with that snapshot).
  core::library::ThumbIndex thumbs_seen_;
  bool needs_east_asian_font_ = false;
  /// The rebuild under way; its slots point into `rows_` by index, so `replace_rows` drops it.
  std::optional<Pending> pending_;
};

}  // namespace keel::gui::model
