#include "keel/gui/model/library_view.hpp"

#include <algorithm>
#include <utility>

#include "keel/core/rules/unicode.hpp"
#include "keel/core/text.hpp"

namespace keel::gui::model {

namespace {

bool is_east_asian(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool has_east_asian(std::string_view utf8) {
  // Nearly every name is ASCII; those need no decoding.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    return false;
  }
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
  std::string key = entry->etag.empty() ? entry->path.string() : entry->etag;
  return ThumbRef{entry->path, std::move(key)};
}

}  // namespace

void LibraryView::rebuild(const core::library::LibrarySnapshot& snapshot, std::int64_t now_ms) {
  std::vector<LibraryRow> rows;
  rows.reserve(snapshot.items().size());
  for (const core::dto::ItemRecord& item : snapshot.items()) {
    rows.push_back(
        LibraryRow::from_item(item, now_ms).with_thumb(thumb_ref(snapshot.thumb(item.id))));
  }
  summary = snapshot.counts();
  replace_rows(std::move(rows));
}

void LibraryView::replace_rows(std::vector<LibraryRow> rows) {
  rows_ = std::move(rows);
  needs_east_asian_font_ = std::any_of(rows_.begin(), rows_.end(), row_has_east_asian);
  reconcile_selection();
}

std::vector<DisplayRow> LibraryView::display_rows() const {
  const std::string query = core::rules::unicode::lower(core::text::trim_white_space(filter));
  std::vector<DisplayRow> out;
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
  return out;
}

void LibraryView::select(std::optional<core::dto::ItemId> id) {
  if (id == selected) return;
  const LibraryRow* row = id ? find_row(*id) : nullptr;
  if (row != nullptr) {
    edit.emplace(row->id, row->overrides);
  } else {
    edit.reset();
  }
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
  if (edit && edit->is_dirty()) return;
  edit.emplace(row->id, row->overrides);
}

const LibraryRow* LibraryView::find_row(const core::dto::ItemId& id) const {
  auto it =
      std::find_if(rows_.begin(), rows_.end(), [&](const LibraryRow& r) { return r.id == id; });
  return it == rows_.end() ? nullptr : &*it;
}

}  // namespace keel::gui::model
