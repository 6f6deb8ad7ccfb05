/*
 * Keeps the rows of the library list in step with snapshots while reusing rows already made. A
 * build runs start, make_rows and finish: start pairs each title with a row to keep or carry over,
 * make_rows creates the others within a budget, and finish swaps the result in at once, so the old
 * rows stay on show until then. replace_rows raises rows_generation_, which tells frame_lines that
 * its cached lines are stale, and then brings the selection and its edit up to date.
 */
#include "keel/gui/model/library_view.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "keel/core/rules/unicode.hpp"
#include "keel/core/text.hpp"
#include "keel/gui/format/format.hpp"

namespace keel::gui::model {

namespace {

bool is_east_asian(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool has_east_asian(std::string_view utf8) {
  // Every range above starts at U+2E80 or later, which UTF-8 writes with a lead byte of 0xE2
  // or more; names without such a byte (ASCII, accented Latin, Greek, Cyrillic) need no
  // decoding.
  if (std::none_of(utf8.begin(), utf8.end(),
                   [](char c) { return static_cast<unsigned char>(c) >= 0xE2; })) {
    return false;
  }
  // A high lead byte is only a hint: the curly apostrophe U+2019 is written E2 80 99, so a name
  // with one is decoded here and still gives false. The loop relies on decode_next moving pos
  // forward.
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    if (is_east_asian(core::text::decode_next(utf8, pos))) return true;
  }
  return false;
}

bool row_has_east_asian(const LibraryRow& row) {
  if (has_east_asian(row.title)) return true;
  return std::any_of(row.parts.begin(), row.parts.end(),
                     [](const PartRow& p) { return has_east_asian(p.name); });
}

std::optional<ThumbRef> thumb_ref(const core::library::ThumbEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  // The etag changes when the picture is made again; a path alone would keep a stale texture.
  std::string key = entry->etag.empty() ? entry->path.str() : entry->etag.str();
  return ThumbRef{entry->path, std::move(key)};
}

}  // namespace

// Does the whole build in one call. No owner is needed because the reference outlasts the call.
// Rows made by a stepwise build under way are dropped, not carried over.
void LibraryView::rebuild(const core::library::LibrarySnapshot& snapshot, std::int64_t now_ms) {
  pending_.reset();
  start(snapshot, nullptr);
  pending_->now_ms = now_ms;
  // With this budget make_rows cannot stop early, and finish needs a row for every slot.
  make_rows(SIZE_MAX);
  finish();
}

// Meant to be called with the same snapshot until it returns true; each call makes at most
// new_rows_per_step fresh rows. Another snapshot redirects the build but keeps the rows already
// made. Once it has returned true pending_ is empty, so a further call starts a new build.
bool LibraryView::rebuild_step(std::shared_ptr<const core::library::LibrarySnapshot> snapshot,
                               std::int64_t now_ms) {
  if (!pending_ || pending_->snapshot != snapshot.get()) {
    // Bound before the move because the order in which arguments are evaluated is unspecified:
    // dereferencing in the call itself could read a pointer already moved from.
    const core::library::LibrarySnapshot& target = *snapshot;
    start(target, std::move(snapshot));
  }
  pending_->now_ms = now_ms;
  if (!make_rows(new_rows_per_step)) return false;
  finish();
  return true;
}

// Decides for every title of `snapshot` which shown row it keeps; rows a redirected build
// already made for records that `snapshot` shares are carried over.
void LibraryView::start(const core::library::LibrarySnapshot& snapshot,
                        std::shared_ptr<const core::library::LibrarySnapshot> owner) {
  // The rows the build under way already made, by record.
  std::unordered_map<const core::dto::ItemRecord*, std::pair<LibraryRow*, const Slot*>> made;
  // Held as a local so that the slots and rows which `made` points into stay alive until the end
  // of this function.
  std::optional<Pending> before = std::move(pending_);
  if (before) {
    for (std::size_t i = 0; i < before->slots.size(); ++i) {
      const Slot& s = before->slots[i];
      // Such a slot has at most a placeholder; its real row is still in rows_ and is found again
      // through sources_.
      if (s.old != SIZE_MAX) continue;
      // Below rows.size() the row is finished. Beyond that it may still wait in carried after an
      // earlier redirect; otherwise it was never made.
      LibraryRow* row = i < before->rows.size() ? &before->rows[i]
                        : s.carried != SIZE_MAX ? &before->carried[s.carried]
                                                : nullptr;
      if (row != nullptr) made.emplace(s.item.get(), std::pair{row, &s});
    }
  }
  pending_.emplace();
  Pending& p = *pending_;
  p.snapshot = &snapshot;
  p.owner = std::move(owner);

  // Titles mostly keep their place; the table is built only when one moved.
  std::unordered_map<const core::dto::ItemRecord*, std::size_t> old_index;
  bool indexed = false;
  // Marks the shown rows already claimed, so a record listed twice cannot have one row moved out
  // twice.
  std::vector<bool> taken(sources_.size(), false);
  auto reusable = [&](std::size_t j, const core::library::ItemList::ItemPtr& item) {
    if (j >= sources_.size() || taken[j] || sources_[j].record != item.get()) return false;
    const auto& owner_of = sources_[j].owner;
    // Neither side ordering before the other means both share one owner. The address alone could
    // belong to a new record placed where a freed one was.
    return !owner_of.owner_before(item) && !item.owner_before(owner_of);
  };
  auto find_old = [&](std::size_t here,
                      const core::library::ItemList::ItemPtr& item) -> std::optional<std::size_t> {
    // Tries the same position first. One title inserted at the front shifts all later ones, and
    // only then is the index worth building.
    if (reusable(here, item)) return here;
    if (!indexed) {
      indexed = true;
      old_index.reserve(sources_.size());
      for (std::size_t j = 0; j < sources_.size(); ++j) {
        if (sources_[j].record != nullptr) old_index.emplace(sources_[j].record, j);
      }
    }
    auto it = old_index.find(item.get());
    if (it != old_index.end() && reusable(it->second, item)) return it->second;
    return std::nullopt;
  };

  // Takes back the buffers that finish put aside, so repeated builds reuse their capacity.
  p.slots = std::move(spare_slots_);
  p.slots.clear();
  p.slots.reserve(snapshot.items().size());
  // Reserved, not filled: the pages of a first table are touched as the steps make the rows.
  p.rows = std::move(spare_rows_);
  p.rows.clear();
  p.rows.reserve(snapshot.items().size());
  snapshot.items().for_each_ptr([&](const core::library::ItemList::ItemPtr& item) {
    Slot slot{item};
    if (const auto j = find_old(p.slots.size(), item)) {
      slot.old = *j;
      taken[*j] = true;
    } else if (auto m = made.find(item.get()); m != made.end()) {
      // Same record (the slot holds it, so its address cannot have been reused).
      p.carried.push_back(std::move(*m->second.first));
      slot.carried = p.carried.size() - 1;
      slot.was_carried = true;
      slot.made_ms = m->second.second->made_ms;
      // Erased because its row has been moved from; a second slot with this record must not take
      // it again.
      made.erase(m);
    }
    p.slots.push_back(std::move(slot));
  });
}

// Appends rows in slot order, so p.rows.size() is both the progress and the next slot to fill, and
// a later call resumes there. Kept and carried rows cost no budget.
bool LibraryView::make_rows(std::size_t budget) {
  Pending& p = *pending_;
  std::size_t made = 0;
  while (p.rows.size() < p.slots.size()) {
    Slot& slot = p.slots[p.rows.size()];
    if (slot.old != SIZE_MAX) {
      // Only a placeholder: the shown row stays in rows_ for drawing until finish moves it over.
      p.rows.push_back(LibraryRow{.id = slot.item->id});
    } else if (slot.carried != SIZE_MAX) {
      p.rows.push_back(std::move(p.carried[slot.carried]));
      slot.carried = SIZE_MAX;
    } else {
      // Tested before making a row. With a budget of 2 and 3 new titles, the first call makes two
      // and returns false at the third; the second call makes that one and returns true.
      if (made == budget) return false;
      p.rows.push_back(LibraryRow::from_item(*slot.item, p.now_ms));
      LibraryRow& row = p.rows.back();
      row.thumb = thumb_ref(p.snapshot->thumb(slot.item->id));
      for (auto& part : row.parts) {
        const auto* entry = p.snapshot->part_entry(part.id);
        if (entry != nullptr && entry->media) part.path = entry->media->path.str();
      }
      slot.made_ms = p.now_ms;
      ++made;
    }
  }
  p.carried.clear();
  return true;
}

// Requires that make_rows has returned true, since rows is indexed by slot below.
void LibraryView::finish() {
  // The local keeps the snapshot's owner alive to the end, although pending_ is cleared here and
  // again in replace_rows.
  Pending p = std::move(*pending_);
  pending_.reset();
  const core::library::LibrarySnapshot& snapshot = *p.snapshot;
  // Thumbnails change apart from titles; while the table is the same (a cheap comparison of
  // shared shards), a kept row keeps its thumbnail too.
  const bool same_thumbs = !sources_.empty() && snapshot.thumb_index() == thumbs_seen_;
  std::vector<LibraryRow> old_rows = std::move(rows_);
  std::vector<LibraryRow>& rows = p.rows;
  std::vector<RowSource> sources = std::move(spare_sources_);
  sources.clear();
  sources.reserve(p.slots.size());
  for (std::size_t i = 0; i < p.slots.size(); ++i) {
    const Slot& slot = p.slots[i];
    const core::dto::ItemRecord& item = *slot.item;
    LibraryRow& row = rows[i];
    if (slot.old != SIZE_MAX) {
      row = std::move(old_rows[slot.old]);
      // The age moves on with the clock even when the record is the same.
      row.age_text = format::format_age_short(p.now_ms, item.added_ms);
      if (!same_thumbs) row.thumb = thumb_ref(snapshot.thumb(item.id));
    } else {
      // A row made in an earlier step has the age of that step's time.
      if (slot.made_ms != p.now_ms)
        row.age_text = format::format_age_short(p.now_ms, item.added_ms);
      // A carried row got its thumbnail from the snapshot of the earlier build, so it is looked up
      // again in this one.
      if (slot.was_carried) row.thumb = thumb_ref(snapshot.thumb(item.id));
    }
    sources.push_back(RowSource{slot.item, slot.item.get()});
  }
  summary = snapshot.counts();
  revision = snapshot.revision();
  // Comes before the assignment to sources_, because replace_rows clears that list.
  replace_rows(std::move(rows));
  spare_sources_ = std::move(sources_);
  sources_ = std::move(sources);
  thumbs_seen_ = snapshot.thumb_index();
  // Destroys what is left, such as rows of titles that are gone, and keeps the capacity for the
  // next build.
  old_rows.clear();
  spare_rows_ = std::move(old_rows);
  p.slots.clear();
  spare_slots_ = std::move(p.slots);
}

// Leaves sources_ empty, so unless the caller fills it afterwards, as finish does, the next build
// reuses none of these rows.
void LibraryView::replace_rows(std::vector<LibraryRow> rows) {
  pending_.reset();
  rows_ = std::move(rows);
  sources_.clear();
  ++rows_generation_;
  needs_east_asian_font_ = std::any_of(rows_.begin(), rows_.end(), row_has_east_asian);
  short_clips_ = static_cast<std::uint32_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const LibraryRow& r) { return r.short_clip; }));
  reconcile_selection();
}

std::vector<DisplayRow> LibraryView::display_rows() const {
  std::vector<DisplayRow> out;
  display_rows(out);
  return out;
}

// Each line holds indexes into rows_, so the lines fit only the rows they were made from. Hidden
// short clips stay hidden even when they match the filter, and a title with a single part never
// unfolds.
void LibraryView::display_rows(std::vector<DisplayRow>& out) const {
  const std::string query = core::rules::unicode::lower(core::text::trim_white_space(filter));
  out.clear();
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const LibraryRow& row = rows_[i];
    if (row.short_clip && !show_short_clips) continue;
    if (!query.empty() && row.search_key.find(query) == std::string::npos) continue;
    out.push_back(DisplayRow::title_line(i));
    if (row.parts.size() >= 2 && expanded.contains(row.id)) {
      for (std::size_t p = 0; p < row.parts.size(); ++p) out.push_back(DisplayRow::part_line(i, p));
    }
  }
}

const std::vector<DisplayRow>& LibraryView::frame_lines() {
  auto& made = lines_made_from_;
  // Compares every input of display_rows; a new input there needs a member here too, or the cached
  // lines go stale.
  if (made && made->rows_generation == rows_generation_ && made->filter == filter &&
      made->show_short_clips == show_short_clips && made->expanded == expanded) {
    return frame_lines_;
  }
  display_rows(frame_lines_);
  if (!made) made.emplace();
  made->rows_generation = rows_generation_;
  made->filter = filter;
  made->show_short_clips = show_short_clips;
  made->expanded = expanded;
  return frame_lines_;
}

void LibraryView::select(std::optional<core::dto::ItemId> id) {
  // Selecting the same title again must not throw away its unsaved edit; selecting another one
  // does.
  if (id == selected) return;
  const LibraryRow* row = id ? find_row(*id) : nullptr;
  if (row != nullptr) {
    edit.emplace(row->id, row->overrides);
  } else {
    edit.reset();
  }
  // Stored even when no row has this id. There is no edit then, and reconcile_selection clears the
  // selection if the id is still missing after the next replace_rows.
  selected = std::move(id);
  delete_confirm_open = false;
}

void LibraryView::reconcile_selection() {
  if (!selected) return;
  const LibraryRow* row = find_row(*selected);
  if (row == nullptr) {
    selected.reset();
    edit.reset();
    delete_confirm_open = false;
    return;
  }
  // Typed changes outlive new rows; an untouched edit is made anew from the row's current
  // overrides.
  if (edit && edit->is_dirty()) return;
  edit.emplace(row->id, row->overrides);
}

const LibraryRow* LibraryView::find_row(const core::dto::ItemId& id) const {
  auto it =
      std::find_if(rows_.begin(), rows_.end(), [&](const LibraryRow& r) { return r.id == id; });
  return it == rows_.end() ? nullptr : &*it;
}

}  // namespace keel::gui::model
