/*
 * Checks saved positions against a title's current parts and holds the accepted ones in a map
 * keyed by item. A record is tested when it is stored and again when the set of titles changes,
 * both times through progress_fits. Records that fail the later test are erased.
 */
#include "keel/core/library/progress.hpp"

#include <cmath>
#include <unordered_map>

namespace keel::core::library {

namespace {

bool first_parts_equal(const dto::ProgressRecord& record, std::span<const ProgressPart> parts,
                       std::size_t count) {
  if (parts.size() < count || record.part_ids.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].id != record.part_ids[i]) return false;
  }
  return true;
}

}  // namespace

// Only the parts up to the one holding the position must match, in order. With parts A of 100 s
// and B of 200 s, position 150 passes A's sum of 100 and falls below 300, so A and B must match
// while later parts may differ.
bool progress_fits(const dto::ProgressRecord& record, std::span<const ProgressPart> parts) {
  const std::size_t k = record.part_ids.size();
  if (k == 0) return false;
  double sum = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const ProgressPart* found = nullptr;
    for (const ProgressPart& p : parts) {
      if (p.id == record.part_ids[j]) {
        found = &p;
        break;
      }
    }
    // Without a usable duration the position cannot be placed, so every recorded part must match.
    if (found == nullptr || !found->duration_sec) break;
    const double d = *found->duration_sec;
    if (!std::isfinite(d) || d < 0.0) break;
    sum += d;
    // A NaN position is never before the sum, so the walk ends in the exact-match rule.
    if (record.position_sec < sum) return first_parts_equal(record, parts, j + 1);
  }
  return first_parts_equal(record, parts, k);
}

// True means the record was refused and any earlier one stays.
bool ProgressStore::put(const dto::ItemId& item, std::span<const ProgressPart> parts,
                        const dto::ProgressRecord& record, std::int64_t now_ms) {
  if (!progress_fits(record, parts)) return true;
  dto::ProgressRecord stored = record;
  stored.updated_ms = now_ms;
  items_.insert_or_assign(item, std::move(stored));
  return false;
}

bool ProgressStore::drop_item(const dto::ItemId& item) { return items_.erase(item) > 0; }

bool ProgressStore::reconcile(std::span<const ProgressTitle> titles) {
  std::unordered_map<dto::ItemId, const ProgressTitle*> by_id;
  by_id.reserve(titles.size());
  for (const ProgressTitle& t : titles) by_id[t.id] = &t;
  const std::size_t before = items_.size();
  for (auto it = items_.begin(); it != items_.end();) {
    auto title = by_id.find(it->first);
    if (title == by_id.end() || !progress_fits(it->second, title->second->parts)) {
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  // The loop only erases, so a changed size means something was dropped.
  return items_.size() != before;
}

}  // namespace keel::core::library
