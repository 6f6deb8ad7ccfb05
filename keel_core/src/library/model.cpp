/*
 * Keeps the tracked files and the user's choices in memory and turns observations into new library
 * snapshots. handle() applies one observation: it updates files or user marks, notes dirty folders
 * and touched files, and raises files_changed_ when titles may have to follow. finish() then runs
 * at most one rebuild for all that was handled since, and hands out the new snapshot, the job
 * requests and the cancellations. A file's size and modification time together stand for its
 * content, so a plan or job result that carries another pair is dropped. restore() fills a model
 * from saved state; persisted() and user_state() give that state back.
 */
#include "keel/core/library/model.hpp"

#include <algorithm>
#include <cmath>

#include "keel/core/ascii.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/core/rules/unicode.hpp"

namespace keel::core::library {

namespace {

// Clamped at 0: a `since` later than `now` counts as no time passed, where the plain unsigned
// subtraction would wrap to a huge wait.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

// A settle time of 0 or less is reached at once. Testing it first also keeps a negative value away
// from the cast, which would turn it into a huge one.
bool reached(std::uint64_t elapsed_ms, std::int64_t settle_ms) {
  return settle_ms <= 0 || elapsed_ms >= static_cast<std::uint64_t>(settle_ms);
}

// The naming-rule part: what decides how files group into titles.
bool same_rules(const LibraryConfig& a, const LibraryConfig& b) {
  // A difference in either setting makes on_config regroup all folders; other settings only
  // rebuild the titles.
  return a.hide_short_clips_under_sec == b.hide_short_clips_under_sec &&
         a.strip_site_prefix == b.strip_site_prefix;
}

bool same_config(const LibraryConfig& a, const LibraryConfig& b) {
  LibraryConfig x = a;
  // Levelled in the copy so that `x == b` judges the remaining members; the two directories are
  // compared on their own.
  x.cache_dir = b.cache_dir;
  return x == b && a.cache_dir.compare(b.cache_dir) == 0;
}

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// library.json cannot hold a non-finite number: what a job reports is kept finite.
void keep_finite(probe::ProbeResult& p) {
  // An unusable duration becomes unknown, while a start time, which has no unknown form here,
  // falls back to 0.
  if (p.duration_sec && !std::isfinite(*p.duration_sec)) p.duration_sec.reset();
  if (p.video) p.video->start_time_sec = finite_or(p.video->start_time_sec, 0.0);
  if (p.content_rect) {
    const auto& r = *p.content_rect;
    // One bad side makes the rectangle meaningless, so it goes as a whole.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h)) {
      p.content_rect.reset();
    }
  }
}

// seam_ratio is optional and can be dropped alone. The other numbers have no empty form, so one
// bad value among them drops the whole metrics block; the rest of the detection stays.
void keep_finite(rules::Detection& d) {
  if (!d.metrics) return;
  auto& m = *d.metrics;
  if (m.seam_ratio && !std::isfinite(*m.seam_ratio)) m.seam_ratio.reset();
  for (double v : {m.mean_luma, m.pair_raw, m.pair_tex, m.corner_ratio, m.corner_max, m.edge_min}) {
    if (!std::isfinite(v)) {
      d.metrics.reset();
      return;
    }
  }
}

}  // namespace

LibraryModel::LibraryModel(LibraryConfig config, std::uint64_t revision, std::int64_t now_ms)
    : config_(std::move(config)), snapshot_(LibrarySnapshot::empty_at(revision, now_ms)) {}

// restore calls this before it adds files, because update_added judges file times against now_ms_.
void LibraryModel::set_now(std::int64_t now_ms, std::uint64_t monotonic_ms) {
  now_ms_ = now_ms;
  monotonic_ms_ = monotonic_ms;
}

// Null for a part the index does not know, and also for one whose file was removed since the last
// regroup, because remove_file clears the key. Callers must test for it.
const FileKey* LibraryModel::part_file(const dto::PartId& part) const {
  const auto* entry = part_refs_.find(part);
  return entry == nullptr ? nullptr : entry->part->key;
}

// Gives write access to an element of the set. The key must not be changed through it, since the
// set finds the file by that key.
TrackedFile* LibraryModel::find_file(const FileKey& key) {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &edit(*it);
}

const TrackedFile* LibraryModel::file(const FileKey& key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &*it;
}

const TrackedFile* LibraryModel::file(FileKeyView key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &*it;
}

// Works out when the file was added: the earliest of birth, modification and first-seen time that
// does not lie in the future. With birth 500, modification 300 and now 1000 it is 300. Returns
// true if the size or the added time differs from what was noted last, so callers know whether
// titles are affected.
bool LibraryModel::update_added(TrackedFile& f) const {
  const std::int64_t now = now_ms_;
  const bool birth_usable = f.birth_ms && *f.birth_ms <= now;
  // With no usable birth time and a modification time in the future, no candidate would be left
  // and the answer would be the current time, moving on at each call. Noting the first sighting
  // pins it.
  if (!f.first_seen_ms && !birth_usable && f.mtime_ms > now) {
    f.first_seen_ms = now;
  }
  std::optional<std::int64_t> best;
  const auto consider = [&](std::optional<std::int64_t> v) {
    if (v && *v <= now && (!best || *v < *best)) best = v;
  };
  consider(f.birth_ms);
  consider(f.mtime_ms);
  consider(f.first_seen_ms);
  // Times before the epoch are raised to 0; with no candidate at all the file counts as added now.
  const std::int64_t added = best ? std::max<std::int64_t>(*best, 0) : now;
  if (f.size == f.added_size && added == f.added_ms) return false;
  f.added_size = f.size;
  f.added_ms = added;
  return true;
}

// Adds a file or replaces the one with the same key, and lists it under its folder. `folder_key`
// must be the key worked out from the file's directory, as both callers do.
void LibraryModel::insert_file(TrackedFile file, const std::string& folder_key) {
  dirty_folders_.insert(folder_key);
  auto folder = folders_.try_emplace(folder_key).first;
  // Points at the map's own copy of the key, so the folder entry has to stay in place for as long
  // as a file refers to it.
  file.folder_key = &folder->first;
  // A folder's files share one copy of its path.
  std::vector<TrackedFile*>& listed = folder->second.files;
  if (!listed.empty()) {
    const SharedText& dir = listed.front()->key.dir;
    // Taken over only when the texts are equal, since files meet here by folder key and not by the
    // directory's text.
    if (dir == file.key.dir) file.key.dir = dir;
  }
  // settling_ feeds settle_candidates; a file restored as ready needs no more checks.
  if (!file.ready()) settling_.insert(file.key);
  // Has to come before the file is moved into the set, as it reads the key.
  touch(file);
  file.budget_bytes = 0;  // counted by the rebuild, which looks at every touched file
  auto it = files_.find(file.key);
  const bool inserted = it == files_.end();
  // The replaced file's share leaves the sum, because the new record starts at 0 and is counted
  // afresh.
  if (!inserted) budget_sum_ -= it->budget_bytes;
  // The same key, so the same folder: a file already listed keeps its place.
  const std::uint32_t slot = inserted ? static_cast<std::uint32_t>(listed.size()) : it->folder_slot;
  file.folder_slot = slot;
  if (inserted) {
    // The list keeps the address of the element inside the set, not of the local `file`, so
    // elements must not move while they are listed.
    listed.push_back(&edit(*files_.insert(std::move(file)).first));
  } else {
    edit(*it) = std::move(file);  // an equal key: its place in the set holds
  }
  ++files_generation_;
  files_changed_ = true;
}

void LibraryModel::touch(const TrackedFile& file) {
  // Repeats are cheap to keep until the rebuild, but events between rebuilds must not grow the
  // list without bound: past twice the files it is made unique.
  if (touched_files_.size() >= 2 * files_.size() + 1024) {
    std::sort(touched_files_.begin(), touched_files_.end());
    touched_files_.erase(std::unique(touched_files_.begin(), touched_files_.end()),
                         touched_files_.end());
  }
  touched_files_.push_back(file.key);
}

// Takes a file out of the set and out of whatever points at it: settling list, folder list, title
// parts and budget. An unknown key does nothing, so the same file may be reported gone twice.
void LibraryModel::remove_file(const FileKey& key) {
  auto it = files_.find(key);
  if (it == files_.end()) return;
  TrackedFile& f = edit(*it);
  settling_.erase(key);
  if (auto folder = folders_.find(*f.folder_key); folder != folders_.end()) {
    // The last file takes the place of the one going.
    std::vector<TrackedFile*>& listed = folder->second.files;
    // The slot makes the removal independent of the folder's size, at the price of the list's
    // order. If the file is itself the last, it is written onto itself and then popped.
    if (f.folder_slot < listed.size() && listed[f.folder_slot] == &f) {
      listed[f.folder_slot] = listed.back();
      listed[f.folder_slot]->folder_slot = f.folder_slot;
      listed.pop_back();
    }
  }
  if (f.part_id) {
    // Until the regroup drops the part, its lookups find no file, as before the removal.
    if (const auto* p = part_refs_.find(*f.part_id)) {
      // The group names the file by the key about to go.
      for (GroupPart& gp : p->title->second.parts) {
        // Compared by address: the part points at this very key, which is destroyed below.
        if (gp.key == &f.key) gp.key = nullptr;
      }
    }
  }
  dirty_folders_.insert(*f.folder_key);
  if (f.part_id) {
    // Jobs still running for the file are called off under the size and time they were asked for.
    for (const auto& [kind, flight] : f.in_flight) {
      cancellations_.push_back({JobKey{*f.part_id, kind}, f.size, f.mtime_ms});
    }
  }
  budget_sum_ -= f.budget_bytes;
  // Last: `key` may be the file's own.
  files_.erase(it);
  ++files_generation_;
  files_changed_ = true;
}

// Forgets what was learned from the old content and sends the file back to settling. `listing` is
// null when just a stat is known, as in on_settle; birth time, hidden flag and path then stay as
// they are.
void LibraryModel::file_changed(TrackedFile& f, std::uint64_t size, std::int64_t mtime_ms,
                                const FileSeen* listing) {
  if (f.part_id) {
    // Queued before the new size and time are stored, because a cancellation names the old ones.
    for (const auto& [kind, flight] : f.in_flight) {
      cancellations_.push_back({JobKey{*f.part_id, kind}, f.size, f.mtime_ms});
    }
  }
  f.in_flight.clear();
  const bool had_probe = f.probe != nullptr;
  // Noted before the resets below, which would make the answer false.
  const bool had_learned = had_probe || f.thumb || f.audio || f.ready();
  // A probe that lands in on_job marks the folder for regrouping; losing one has to do the same.
  if (had_probe) dirty_folders_.insert(*f.folder_key);
  f.probe.reset();
  f.detect.reset();
  f.plan.reset();
  f.thumb.reset();
  f.thumb_geometry.reset();
  f.audio.reset();
  f.failures.clear();
  f.size = size;
  f.mtime_ms = mtime_ms;
  if (listing != nullptr) {
    f.birth_ms = listing->birth_ms;
    f.hidden = listing->hidden;
    f.path = listing->path;
  }
  f.held_open = false;
  // A record that already describes this size and time keeps its stable_since_ms, so a wait
  // already served is not started again.
  if (f.settle.size != size || f.settle.mtime_ms != mtime_ms) {
    f.settle = SettleRecord{size, mtime_ms, monotonic_ms_, FileState::Settling};
  }
  settling_.insert(f.key);
  // A file still being written changes at each look. With nothing learned to lose, such a change
  // raises no new generation.
  if (had_learned) ++files_generation_;
  files_changed_ = true;
  touch(f);
}

// Handles one listed file. A new one is inserted as settling, one with another size or time starts
// over, and an unchanged one just follows its path, birth time and hidden flag.
void LibraryModel::on_seen(FileSeen& seen) {
  TrackedFile* known = find_file(seen.key);
  if (known == nullptr) {
    TrackedFile f;
    f.birth_ms = seen.birth_ms;
    f.key = seen.key;
    f.path = seen.path;
    f.size = seen.size;
    f.mtime_ms = seen.mtime_ms;
    f.hidden = seen.hidden;
    // With origin 0 the first sighting is left open, so the added time comes from the file's own
    // times unless update_added has to pin it.
    if (seen.origin != 0) f.first_seen_ms = now_ms_;
    f.settle = SettleRecord{seen.size, seen.mtime_ms, monotonic_ms_, FileState::Settling};
    f.added_size = seen.size;
    update_added(f);
    // Worked out before `f` is moved from on the next line.
    const std::string folder_key = rules::unicode::key(f.key.dir);
    insert_file(std::move(f), folder_key);
    return;
  }
  TrackedFile& f = *known;
  if (f.size != seen.size || f.mtime_ms != seen.mtime_ms) {
    file_changed(f, seen.size, seen.mtime_ms, &seen);
    return;
  }
  if (f.path != seen.path) {
    f.path = seen.path;
    ++files_generation_;
    // The part index serves from this path: the title must be rebuilt to follow the move.
    touch(f);
    files_changed_ = true;
  }
  if (f.birth_ms != seen.birth_ms) {
    f.birth_ms = seen.birth_ms;
    ++files_generation_;
  }
  const bool hidden_changed = f.hidden != seen.hidden;
  f.hidden = seen.hidden;
  // The added time is refreshed here for ready files only; a settling one gets it when on_settle
  // makes it ready.
  const bool added_changed = f.ready() && update_added(f);
  if (added_changed || hidden_changed) {
    dirty_folders_.insert(*f.folder_key);
    files_changed_ = true;
    touch(f);
  }
}

// Handles one look at a settling file. It becomes ready once size and time have stood still for
// settle_ms and the check reports it released; without a stat the file is taken as gone.
void LibraryModel::on_settle(SettleChecked& check) {
  if (!check.stat) {
    remove_file(check.key);
    return;
  }
  TrackedFile* found = find_file(check.key);
  if (found == nullptr) return;
  TrackedFile& f = *found;
  const auto [size, mtime] = *check.stat;
  if (f.size != size || f.mtime_ms != mtime) file_changed(f, size, mtime, nullptr);
  // False when the settle record describes another size or time than the one just seen; the wait
  // then starts at the current clock.
  const bool holds = f.settle.size == size && f.settle.mtime_ms == mtime;
  if (holds && f.ready()) return;
  const std::uint64_t since = holds ? f.settle.stable_since_ms : monotonic_ms_;
  // With settle_ms 3000 and a file stable since 1000, a check at 3999 leaves it settling and one
  // at 4000 can make it ready.
  const std::uint64_t waited = elapsed(monotonic_ms_, since);
  const bool ready = reached(waited, config_.settle_ms) && check.released;
  f.settle = SettleRecord{size, mtime, since, ready ? FileState::Ready : FileState::Settling};
  if (ready) {
    f.held_open = false;
    update_added(f);
    settling_.erase(f.key);
    dirty_folders_.insert(*f.folder_key);
    ++files_generation_;
    files_changed_ = true;
    touch(f);
  } else if (reached(waited, config_.settle_ms) && !f.held_open) {
    // The wait is over but the file is not released. The flag lets this branch run once, so
    // repeated checks do not ask for a rebuild each time.
    f.held_open = true;
    files_changed_ = true;
    touch(f);
  }
}

// Takes a plan for exactly the content now tracked. It also ends a plan job in flight, so if that
// job finishes later, on_job finds no flight and drops its result.
void LibraryModel::on_plan(PlanReady& ready) {
  TrackedFile* f = find_file(ready.key);
  if (f == nullptr || f->size != ready.size || f->mtime_ms != ready.mtime_ms) return;
  f->in_flight.erase(JobKind::Plan);
  f->failures.erase(JobKind::Plan);
  f->plan = std::move(ready.plan);
  ++files_generation_;
  files_changed_ = true;
  touch(*f);
}

// Lands a job's outcome if its part still has a file, the content is the one the job was asked for
// and the job is still in flight. Results that arrive after a change, a removal or a cancellation
// fall out at one of these tests.
void LibraryModel::on_job(JobFinished& job) {
  const FileKey* key = part_file(job.part_id);
  if (key == nullptr) return;
  TrackedFile* found = find_file(*key);
  if (found == nullptr) return;
  TrackedFile& f = *found;
  if (f.size != job.size || f.mtime_ms != job.mtime_ms) return;
  auto flight = f.in_flight.find(job.kind);
  if (flight == f.in_flight.end()) return;
  // Copied because the erase below destroys the entry, while the thumbnail case still needs the
  // geometry that was asked for.
  const InFlight asked = flight->second;
  f.in_flight.erase(flight);
  // Raised before the outcome is looked at: even a refused result has ended the flight, and the
  // rebuild has to see that.
  ++files_generation_;
  files_changed_ = true;
  touch(f);

  const auto kind = job.outcome.success_kind();
  if (kind && *kind != job.kind) {
    // Stored under the kind that was asked for, so it counts as that job's failure and on_retry
    // can clear it.
    f.failures[job.kind] = "the job returned a result of the wrong kind";
    return;
  }
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<const mp4::PatchPlan>>) {
          f.plan = std::move(value);
        } else if constexpr (std::is_same_v<T, probe::ProbeResult>) {
          keep_finite(value);
          f.probe = std::make_shared<const probe::ProbeResult>(std::move(value));
          // Of the results, a probe is the one that also regroups the folder; the others change a
          // title without changing which files form it.
          dirty_folders_.insert(*f.folder_key);
        } else if constexpr (std::is_same_v<T, rules::Detection>) {
          keep_finite(value);
          f.detect = std::move(value);
        } else if constexpr (std::is_same_v<T, ThumbOutput>) {
          // A picture made for another geometry than the one now asked for never lands; the
          // next rebuild asks again.
          const rules::StereoGeometry wanted{asked.projection.value_or(dto::Projection::Unknown),
                                             asked.layout};
          // The flight has ended by now, so leaving here keeps the earlier picture, if there is
          // one, and frees the kind to be asked for again.
          if (!asked.projection || value.geometry != wanted) return;
          f.thumb = std::move(value.asset);
          f.thumb_geometry = value.geometry;
        } else if constexpr (std::is_same_v<T, AudioOutput>) {
          f.audio = std::move(value);
        } else if constexpr (std::is_same_v<T, JobOutcome::Failed>) {
          f.failures[job.kind] = std::move(value.reason);
        }
      },
      job.outcome.value);
}

// Forgets all recorded failures. The generation rises only if there were some, but the full
// rebuild is asked for either way.
void LibraryModel::on_retry() {
  bool any = false;
  for (const TrackedFile& file : files_) {
    TrackedFile& f = edit(file);
    if (f.failures.empty()) continue;
    f.failures.clear();
    any = true;
  }
  if (any) ++files_generation_;
  files_changed_ = true;
  retry_requested_ = true;
  rebuild_all_ = true;
}

void LibraryModel::on_evicted(const CacheEvicted& evicted) {
  bool any = false;
  // Goes through all files without stopping at the first match, so several that refer to the
  // evicted path all let it go.
  for (const TrackedFile& file : files_) {
    TrackedFile& f = edit(file);
    bool cleared = false;
    if (f.thumb && f.thumb->path == evicted.path) {
      f.thumb.reset();
      f.thumb_geometry.reset();
      cleared = true;
    }
    if (f.audio && f.audio->asset.path == evicted.path) {
      f.audio.reset();
      cleared = true;
    }
    if (cleared) {
      touch(f);
      any = true;
    }
  }
  if (!any) return;
  ++files_generation_;
  files_changed_ = true;
}

// Takes over new settings. An equal configuration costs nothing; changed grouping rules mark each
// folder dirty, and any other change still rebuilds all titles.
void LibraryModel::on_config(ConfigChanged& changed) {
  if (same_config(config_, changed.config)) return;
  if (!same_rules(config_, changed.config)) {
    // Notes which parts each title had under the old rules, read from the snapshot before it is
    // replaced. A note already there is kept, so a second change does not overwrite it.
    if (!remap_) {
      std::vector<TitleParts> before;
      before.reserve(snapshot_->items().size());
      for (const dto::ItemRecord& item : snapshot_->items()) {
        TitleParts t{item.id, {}};
        for (const dto::PartRecord& p : item.parts) t.second.insert(p.id);
        before.push_back(std::move(t));
      }
      remap_ = std::move(before);
    }
    for (const auto& [folder_key, record] : folders_) dirty_folders_.insert(folder_key);
  }
  config_ = std::move(changed.config);
  files_changed_ = true;
  rebuild_all_ = true;
}

std::vector<ProgressPart> LibraryModel::progress_parts(const dto::ItemRecord& item) const {
  std::vector<ProgressPart> parts;
  parts.reserve(item.parts.size());
  for (const dto::PartRecord& p : item.parts) parts.push_back({p.id, p.duration_sec});
  return parts;
}

void LibraryModel::on_progress(SetProgress& set) {
  const dto::ItemRecord* item = snapshot_->item(set.item_id);
  if (item == nullptr) return;
  // user.json cannot hold a non-finite number.
  if (!std::isfinite(set.record.position_sec)) return;
  // An unusable duration is just dropped and the position is still stored, whereas an unusable
  // position ends the call.
  if (set.record.duration_sec && !std::isfinite(*set.record.duration_sec)) {
    set.record.duration_sec.reset();
  }
  if (!progress_.put(set.item_id, progress_parts(*item), set.record, now_ms_)) ++user_generation_;
}

// Stores one item's overrides and splits or joins its group. The split wish is not kept with the
// other overrides: it lives in split_sets_ as the list of the group's part ids, so it applies to
// the group rather than to one item's id.
void LibraryModel::on_overrides(SetOverrides& set) {
  const dto::ItemRecord* item = snapshot_->item(set.item_id);
  if (item == nullptr) return;
  files_changed_ = true;
  touched_items_.insert(set.item_id);

  std::vector<std::string> group;
  // An item that came out of a split finds the group it was cut from here, since its own parts are
  // no longer the whole group.
  for (const auto& [folder_key, record] : folders_) {
    if (auto it = record.split_origins.find(set.item_id); it != record.split_origins.end()) {
      group = it->second;
      break;
    }
  }
  if (group.empty()) {
    for (const dto::PartRecord& p : item->parts) group.push_back(p.id.text());
    // split_sets_ compares the lists element by element, so the ids need one fixed order: parts b,
    // a are looked up as a, b.
    std::sort(group.begin(), group.end());
  }
  const bool was_split = split_sets_.contains(group);
  // A request that leaves `split` unset counts as not split, and so joins a group that was split
  // before.
  const bool want_split = set.overrides.split.value_or(false);

  bool changed = false;
  const dto::Overrides& o = set.overrides;
  // With nothing set there is nothing to store, so the entry is erased; that counts as a change
  // only if one existed.
  if (!o.layout && !o.swap_eyes && !o.projection && !o.fov_deg && !o.title) {
    changed = overrides_.erase(set.item_id) > 0;
  } else {
    dto::Overrides stored;
    stored.layout = o.layout;
    stored.swap_eyes = o.swap_eyes;
    stored.projection = o.projection;
    stored.fov_deg = o.fov_deg;
    stored.title = o.title;
    auto it = overrides_.find(set.item_id);
    if (it == overrides_.end() || it->second != stored) {
      overrides_.insert_or_assign(set.item_id, std::move(stored));
      changed = true;
    }
  }

  if (want_split != was_split) {
    std::vector<dto::ItemId> concerned;
    // Joining concerns each item cut from the group, in whatever folder; splitting concerns just
    // the item itself.
    if (was_split) {
      for (const auto& [folder_key, record] : folders_) {
        for (const auto& [id, origin] : record.split_origins) {
          if (origin == group) concerned.push_back(id);
        }
      }
    } else {
      concerned.push_back(set.item_id);
    }
    for (const dto::ItemId& id : concerned) {
      // The parts are about to form other titles, so progress noted for the old ones no longer
      // fits.
      progress_.drop_item(id);
      touched_items_.insert(id);
    }
    if (was_split) {
      split_sets_.erase(group);
      for (const dto::ItemId& id : concerned) overrides_.erase(id);
    } else {
      split_sets_.insert(group);
    }
    for (const std::string& text : group) {
      // The group is kept as text, so ids are parsed back to reach the files. Parts without a file
      // are passed over; the folders of the others are marked so that the regroup applies the new
      // choice.
      auto id = dto::PartId::parse(text);
      if (!id) continue;
      const FileKey* key = part_file(*id);
      if (key == nullptr) continue;
      if (const TrackedFile* f = file(*key)) dirty_folders_.insert(*f->folder_key);
    }
    changed = true;
  }
  if (changed) ++user_generation_;
}

void LibraryModel::handle(Observation observation, std::int64_t now_ms,
                          std::uint64_t monotonic_ms) {
  // Set before the dispatch, because the handlers read both clocks from the model.
  now_ms_ = now_ms;
  monotonic_ms_ = monotonic_ms;
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, FileSeen>) {
          on_seen(o);
        } else if constexpr (std::is_same_v<T, FileGone>) {
          remove_file(o.key);
        } else if constexpr (std::is_same_v<T, FolderListed>) {
          // Keys are collected first and removed afterwards, since remove_file erases from the set
          // this loop walks.
          std::vector<FileKey> gone;
          for (const TrackedFile& f : files_) {
            const std::string_view dir = f.key.dir;
            if (!dir.starts_with(o.root)) continue;
            // The match must end at a path boundary: root /a/b covers /a/b and /a/b/c, but not
            // /a/bc. The size test comes first so that the character after the root is read only
            // if there is one.
            const bool below = dir.size() == o.root.size() || dir[o.root.size()] == '/' ||
                               (!o.root.empty() && o.root.back() == '/');
            if (below && !o.present.contains(f.key)) gone.push_back(f.key);
          }
          // Gives the removals an order that does not depend on how the set is walked.
          std::sort(gone.begin(), gone.end());
          for (const FileKey& k : gone) remove_file(k);
        } else if constexpr (std::is_same_v<T, SettleChecked>) {
          on_settle(o);
        } else if constexpr (std::is_same_v<T, PlanReady>) {
          on_plan(o);
        } else if constexpr (std::is_same_v<T, JobFinished>) {
          on_job(o);
        } else if constexpr (std::is_same_v<T, SetOverrides>) {
          on_overrides(o);
        } else if constexpr (std::is_same_v<T, SetProgress>) {
          on_progress(o);
        } else if constexpr (std::is_same_v<T, SetFavorite>) {
          // Setting a mark that is already set, or clearing one that is not, leaves the generation
          // alone.
          const bool changed =
              o.on ? favorites_.insert(o.item_id).second : favorites_.erase(o.item_id) > 0;
          if (changed) ++user_generation_;
        } else if constexpr (std::is_same_v<T, SetRating>) {
          if (o.rating && !std::isfinite(*o.rating)) return;  // user.json holds finite numbers
          if (!o.rating) {
            if (ratings_.erase(o.item_id) > 0) ++user_generation_;
          } else {
            auto it = ratings_.find(o.item_id);
            if (it == ratings_.end() || it->second != *o.rating) {
              ratings_.insert_or_assign(o.item_id, *o.rating);
              ++user_generation_;
            }
          }
        } else if constexpr (std::is_same_v<T, SetTracks>) {
          const TrackChoice choice{o.audio, o.subtitle};
          auto it = tracks_.find(o.item_id.text());
          if (it == tracks_.end() || it->second != choice) {
            tracks_.insert_or_assign(o.item_id.text(), choice);
            ++user_generation_;
          }
        } else if constexpr (std::is_same_v<T, RetryFailed>) {
          on_retry();
        } else if constexpr (std::is_same_v<T, CacheEvicted>) {
          on_evicted(o);
        } else if constexpr (std::is_same_v<T, ConfigChanged>) {
          on_config(o);
        }
      },
      observation);
}

// Ends a batch of handle() calls. Without a pending change it skips the rebuild and returns just
// the cancellations.
Result<Applied> LibraryModel::finish(std::int64_t now_ms) {
  Applied out;
  if (files_changed_ || retry_requested_) {
    // Lowered before the rebuild, so that a flag raised while it runs would still be there for the
    // next call.
    files_changed_ = false;
    retry_requested_ = false;
    const auto before = snapshot_;
    out.requests = rebuild(now_ms);
    // Compared by pointer: a snapshot goes out only if the rebuild put another one in place.
    if (snapshot_ != before) out.snapshot = snapshot_;
  }
  out.cancellations = std::move(cancellations_);
  cancellations_.clear();
  return out;
}

std::vector<FileKey> LibraryModel::tracked_files() const {
  std::vector<FileKey> out;
  out.reserve(files_.size());
  for (const TrackedFile* f : sorted_files()) out.push_back(f->key);
  return out;
}

// Lists the settling files and whether the wait of each is over at the caller's clock, which may
// be later than the one the model saw last.
std::vector<SettleCandidate> LibraryModel::settle_candidates(std::int64_t,
                                                             std::uint64_t monotonic_ms) const {
  std::vector<SettleCandidate> out;
  for (const FileKey& key : settling_) {
    const TrackedFile* f = file(key);
    if (f == nullptr) continue;
    out.push_back({key, std::filesystem::path(f->path.view()),
                   reached(elapsed(monotonic_ms, f->settle.stable_since_ms), config_.settle_ms)});
  }
  return out;
}

// nullopt means the item is unknown; an empty list means that none of its parts has a file at
// present.
std::optional<std::vector<ItemFile>> LibraryModel::item_files(const dto::ItemId& item) const {
  const dto::ItemRecord* record = snapshot_->item(item);
  if (record == nullptr) return std::nullopt;
  std::vector<ItemFile> out;
  for (const dto::PartRecord& p : record->parts) {
    const FileKey* key = part_file(p.id);
    if (key == nullptr) continue;
    const TrackedFile* f = file(*key);
    // The file must still carry this part's id, or it would be listed for a part it no longer
    // belongs to.
    if (f == nullptr || f->part_id != p.id) continue;
    ItemFile entry{f->key, std::filesystem::path(f->path.view()), {}};
    if (f->thumb) entry.cache_files.emplace_back(f->thumb->path, f->thumb->bytes);
    if (f->audio) entry.cache_files.emplace_back(f->audio->asset.path, f->audio->asset.bytes);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const ItemFile& a, const ItemFile& b) { return a.key < b.key; });
  return out;
}

std::unique_ptr<LibraryModel> LibraryModel::with_revision(LibraryConfig config,
                                                          std::uint64_t revision) {
  return std::make_unique<LibraryModel>(std::move(config), revision, 0);
}

// Builds a model from saved state. State of a newer schema is refused as a whole. Files and user
// choices are then taken separately: either one written under another rules version is left out,
// and the other still loads.
Result<std::unique_ptr<LibraryModel>> LibraryModel::restore(LibraryConfig config,
                                                            PersistedState files,
                                                            const UserState& user,
                                                            std::int64_t now_ms,
                                                            std::uint64_t monotonic_ms) {
  if (files.schema > kStateSchema || user.schema > kStateSchema) {
    return tl::unexpected(
        Error::state("the persisted state was written by a newer version of the app"));
  }
  // The new revision lies above the saved one and not below the clock: saved 41 at time 1000 gives
  // 1000, saved 1000 at time 500 gives 1001. The largest value stays as it is, since adding 1
  // would wrap to 0.
  const std::uint64_t saved_next = files.revision == UINT64_MAX ? UINT64_MAX : files.revision + 1;
  const std::uint64_t revision =
      std::max(saved_next, static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
  auto model = with_revision(std::move(config), revision);
  LibraryModel& m = *model;
  m.set_now(now_ms, monotonic_ms);
  if (files.rules_version == kStateRulesVersion) {
    // The records come sorted by key, so a folder's files follow each other: its key is
    // worked out once.
    std::string last_dir;
    std::string last_folder_key;
    bool have_last = false;
    for (PersistedFile& p : files.files) {
      TrackedFile f;
      f.key = std::move(p.key);
      f.path = std::move(p.path);
      f.birth_ms = p.birth_ms;
      f.first_seen_ms = p.first_seen_ms;
      f.probe = std::move(p.probe);
      f.detect = std::move(p.detect);
      f.plan = std::move(p.plan);
      f.thumb = p.thumb;
      f.thumb_geometry = p.thumb_geometry;
      f.audio = p.audio;
      for (auto& [kind, text] : p.failures) {
        // A kind this build does not know is skipped, and the rest of the record is kept.
        if (auto k = job_kind_from_text(kind)) f.failures.insert_or_assign(*k, std::move(text));
      }
      f.size = p.size;
      f.mtime_ms = p.mtime_ms;
      // The monotonic clock of the earlier run means nothing here, so the saved duration is turned
      // back into a start. At clock 10000, stable for 3000 gives 7000; at clock 2000 it gives 0
      // instead of wrapping.
      const std::uint64_t stable_for =
          static_cast<std::uint64_t>(std::max<std::int64_t>(p.stable_for_ms, 0));
      f.settle = SettleRecord{p.size, p.mtime_ms,
                              monotonic_ms > stable_for ? monotonic_ms - stable_for : 0, p.state};
      f.added_size = p.size;
      f.added_ms = 0;
      m.update_added(f);
      if (!have_last || f.key.dir != last_dir) {
        last_dir = f.key.dir;
        last_folder_key = rules::unicode::key(last_dir);
        have_last = true;
      }
      m.insert_file(std::move(f), last_folder_key);
    }
    // What is left of the read records goes before the titles are built, which can then take
    // its room.
    files.files = {};
  }
  if (user.rules_version == kStateRulesVersion) {
    m.overrides_ = user.overrides;
    m.progress_ = ProgressStore(user.progress);
    m.split_sets_ = user.split_sets;
    m.favorites_ = user.marks.favorites;
    m.ratings_ = user.marks.ratings;
    m.tracks_ = user.marks.tracks;
  }
  m.rebuild(now_ms, true);
  // The next finish rebuilds every title and hands out the jobs the restored files need.
  m.files_changed_ = true;
  m.rebuild_all_ = true;
  return model;
}

// The order matters beyond tidy output: the state reader shares a directory's text between
// neighbouring records, and restore works out a folder key once per run of equal directories.
std::vector<const TrackedFile*> LibraryModel::sorted_files() const {
  std::vector<const TrackedFile*> out;
  out.reserve(files_.size());
  for (const TrackedFile& f : files_) out.push_back(&f);
  std::sort(out.begin(), out.end(),
            [](const TrackedFile* a, const TrackedFile* b) { return a->key < b->key; });
  return out;
}

PersistedState LibraryModel::persisted() const {
  PersistedState out;
  out.revision = snapshot_->revision();
  out.files.reserve(files_.size());
  for (const TrackedFile* f : sorted_files()) {
    PersistedFile p;
    p.key = f->key;
    p.path = f->path;
    p.size = f->size;
    p.mtime_ms = f->mtime_ms;
    p.birth_ms = f->birth_ms;
    p.first_seen_ms = f->first_seen_ms;
    p.state = f->settle.state;
    // Saved as a duration rather than a clock reading, which would be useless after a restart. The
    // cap keeps it within the signed field.
    const std::uint64_t stable = elapsed(monotonic_ms_, f->settle.stable_since_ms);
    p.stable_for_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(stable, static_cast<std::uint64_t>(INT64_MAX)));
    p.probe = f->probe;
    p.detect = f->detect;
    p.plan = f->plan;
    // The geometry describes the picture and is saved only along with it.
    if (f->thumb) {
      p.thumb = *f->thumb;
      p.thumb_geometry = f->thumb_geometry;
    }
    if (f->audio) p.audio = *f->audio;
    for (const auto& [kind, text] : f->failures) {
      // Kinds are saved by name, in the form restore looks up again.
      p.failures.emplace(std::string(job_kind_text(kind)), text);
    }
    out.files.push_back(std::move(p));
  }
  return out;
}

UserState LibraryModel::user_state() const {
  UserState out;
  out.overrides = overrides_;
  out.progress = progress_.items();
  out.split_sets = split_sets_;
  out.marks = marks();
  return out;
}

}  // namespace keel::core::library
