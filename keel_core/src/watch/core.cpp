/*
 * Compares what was found on disk with a shared record of what was last reported, and turns the
 * differences into observations and one status per configured root. A listing takes two steps:
 * plan_listing sorts the roots into new and known, and absorb_listing applies the result together
 * with that same plan. Hints about single paths are held back by HintDebounce until they settle,
 * and absorb_resolved records paths once resolved. The record's mutex is released between plan and
 * result, so absorb_listing has to cope with roots that are not in its plan.
 */
#include "keel/core/watch/core.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace keel::core::watch {
namespace {

namespace fs = std::filesystem;
using library::Observation;

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// Rounds toward zero and turns a negative duration into 0: 1.9 ms gives 1. As spans are never
// negative, the sums in due_of can overflow only upward.
std::int64_t whole_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::clamp<std::int64_t>(ms, 0, kMaxMs);
}

// An overflow becomes kMaxMs, so a huge span means a due time that never comes, not one wrapped
// into the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMaxMs : r;
}

bool reported_at(const Reported& r, std::string_view path) { return r.path.view() == path; }

// `path` is `path_key(e.path)`. A key reported where another key was before leaves that one's
// record as it is: a gone path then takes both, the older key's file last seen there too.
void remember(WatchState& s, const ListingEntry& e, std::string_view path) {
  Reported& r = s.reported[e.key];
  if (!reported_at(r, path)) r.path = path == e.path.view() ? e.path : SharedText(path);
  r.size = e.size;
  r.mtime_ms = e.mtime_ms;
}

void forget(WatchState& s, const FileKey& key) { s.reported.erase(key); }

// Forgets every file at or below one of the gone paths (`path_key`s) in one walk of the
// records, so that a batch of many gone paths costs no more than one; FileGone in path order.
void forget_gone(WatchState& s, const std::vector<std::string>& gone,
                 std::vector<Observation>& out) {
  std::unordered_set<std::string_view> paths;
  // Lengths of the gone paths: most of a record's folders need no look-up.
  std::vector<bool> lengths;
  bool root = false;
  for (const std::string& p : gone) {
    paths.insert(p);
    if (lengths.size() <= p.size()) lengths.resize(p.size() + 1);
    lengths[p.size()] = true;
    // Every absolute path is below the root; "" is taken as the root.
    root = root || p == "/" || p.empty();
  }
  // Tests the whole path, then each prefix that ends before a slash, so only whole components
  // match. With /a/b gone, lengths[4] is set: /a/b/c.txt matches at its slash at 4, while /a/bc
  // has slashes at 0 and 2 only and stays.
  auto matches = [&](std::string_view path) {
    if (path.size() < lengths.size() && lengths[path.size()] && paths.contains(path)) return true;
    if (root && path.starts_with('/')) return true;
    for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
      if (i < lengths.size() && lengths[i] && paths.contains(path.substr(0, i))) return true;
    }
    return false;
  };
  std::vector<std::pair<SharedText, FileKey>> found;
  for (auto it = s.reported.begin(); it != s.reported.end();) {
    if (matches(it->second.path.view())) {
      found.emplace_back(std::move(it->second.path), it->first);
      it = s.reported.erase(it);
    } else {
      ++it;
    }
  }
  // Two records may hold the same path, so the key breaks the tie and the order is fixed.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first.view() != b.first.view() ? a.first.view() < b.first.view() : a.second < b.second;
  });
  for (auto& [_, key] : found) out.emplace_back(library::FileGone{std::move(key)});
}

std::uint32_t count_at_or_below(const WatchState& s, std::string_view folder_key) {
  std::uint64_t n = 0;
  for (const auto& [key, _] : s.reported) n += key_at_or_below(key.dir, folder_key) ? 1 : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4'294'967'295ULL));
}

FolderStatus scanning(const fs::path& root) {
  FolderStatus st;
  st.folder = root;
  return st;
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return same_path(p, q); });
}

library::FolderListed folder_listed(std::string folder_key,
                                    std::unordered_set<FileKey, library::FileKeyHash> present) {
  return library::FolderListed{std::move(folder_key), std::move(present)};
}

}  // namespace

// A ceiling shorter than the quiet time is raised to it; otherwise a path would fall due before it
// had been quiet long enough.
HintDebounce::HintDebounce(std::chrono::nanoseconds quiet, std::chrono::nanoseconds ceiling)
    : quiet_ms_(whole_ms(quiet)), ceiling_ms_(std::max(whole_ms(ceiling), whole_ms(quiet))) {}

// The ceiling counts from the first hint, so a file written without pause still comes up. With
// quiet 200 and ceiling 1000, hints at 0 and 900 give min(1000, 1100) = 1000.
std::int64_t HintDebounce::due_of(const Pending& p) const noexcept {
  return std::min(saturating_add(p.first_ms, ceiling_ms_), saturating_add(p.last_ms, quiet_ms_));
}

// Returns false only when the path is new and kMaxPending paths are waiting; nothing is stored
// then. A path already waiting is accepted even when full.
bool HintDebounce::note(const fs::path& path, std::int64_t now_ms) {
  std::string key = path_key(path);
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    // first_ms stays as it is, or repeated hints would push the ceiling back without end.
    it->second.last_ms = now_ms;
    return true;
  }
  if (pending_.size() >= kMaxPending) return false;
  pending_.emplace(std::move(key), Pending{path, now_ms, now_ms});
  return true;
}

std::optional<std::int64_t> HintDebounce::next_due(std::int64_t now_ms) const {
  if (pending_.empty()) return std::nullopt;
  std::int64_t due = kMaxMs;
  for (const auto& [_, p] : pending_) due = std::min(due, due_of(p));
  return std::max<std::int64_t>(due - now_ms, 0);
}

std::vector<fs::path> HintDebounce::take_due(std::int64_t now_ms, std::size_t limit) {
  std::vector<fs::path> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (due_of(it->second) <= now_ms) {
      out.push_back(std::move(it->second.path));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(out.begin(), out.end());
  // Paths over the limit wait for the next step, already due.
  while (out.size() > limit) {
    // Setting first_ms back by the ceiling makes due_of give now_ms: at 5000 with a ceiling of
    // 1000 the entry gets 4000 and is due at 5000.
    pending_.emplace(path_key(out.back()), Pending{out.back(), now_ms - ceiling_ms_, now_ms});
    out.pop_back();
  }
  return out;
}

Core::Core(WatchConfig config_in, std::shared_ptr<WatchState> state)
    : config(std::move(config_in)),
      debounce(config.quiet, config.ceiling),
      state_(std::move(state)) {
  roots.reserve(config.roots.size());
  for (const auto& r : config.roots) roots.push_back(RootState{r, std::nullopt});
}

CoreOutput Core::adopt_config() {
  std::lock_guard lock(state_->mu);
  WatchState& s = *state_;
  CoreOutput out;

  // Copied, because the loop over them erases from listed_roots while it still needs root and
  // folder key.
  std::vector<WatchState::ListedRoot> removed;
  std::vector<std::string> kept_keys;
  for (const auto& [_, listed] : s.listed_roots) {
    if (contains_path(config.roots, listed.root)) {
      kept_keys.push_back(listed.folder_key);
    } else {
      removed.push_back(listed);
    }
  }
  for (const auto& gone : removed) {
    const std::string k = path_key(gone.root);
    s.listed_roots.erase(k);
    s.statuses.erase(k);
    s.mount_points.erase(k);
    std::unordered_set<FileKey, library::FileKeyHash> keep;
    std::vector<FileKey> drop;
    for (const auto& entry : s.reported) {
      // Named, not a structured binding: the lambda below captures it.
      const FileKey& key = entry.first;
      // Roots can nest: with /media and /media/films both listed, dropping /media must keep the
      // files below /media/films.
      const bool kept = std::any_of(kept_keys.begin(), kept_keys.end(), [&](const std::string& f) {
        return key_at_or_below(key.dir, f);
      });
      // Files of kept roots go into the set sent with the removed folder, so that they count as
      // present there.
      if (kept) {
        keep.insert(key);
      } else if (key_at_or_below(key.dir, gone.folder_key)) {
        drop.push_back(key);
      }
    }
    for (const auto& key : drop) forget(s, key);
    out.observations.emplace_back(folder_listed(gone.folder_key, std::move(keep)));
  }

  for (const auto& root : config.roots) {
    auto it = s.statuses.find(path_key(root));
    out.statuses.push_back(it != s.statuses.end() ? it->second : scanning(root));
  }
  return out;
}

// A root is known once absorb_listing has stored its folder key; until then it stays in new_roots.
// A root once seen as a mount point goes into expect_mounted too, whether new or known.
ListingPlan Core::plan_listing(bool report_all) const {
  std::lock_guard lock(state_->mu);
  ListingPlan plan;
  for (const auto& root : config.roots) {
    const std::string k = path_key(root);
    (state_->listed_roots.contains(k) ? plan.known_roots : plan.new_roots).push_back(root);
    if (state_->mount_points.contains(k)) plan.expect_mounted.push_back(root);
  }
  plan.report_all = report_all;
  return plan;
}

// `plan` must be the one this result was made from: it decides which roots get a new status and
// whether unchanged files are reported. Both listings are absorbed before the statuses are built,
// since file counts come from the record.
CoreOutput Core::absorb_listing(ListingResult result, const ListingPlan& plan,
                                std::int64_t now_ms) {
  std::lock_guard lock(state_->mu);
  WatchState& s = *state_;
  CoreOutput out;

  auto take = [&](Listing& listing, bool forced) {
    for (ListingEntry& e : listing.entries) {
      std::string path = path_key(e.path);
      // A file is skipped only if size, time and path all match. A rename can leave key, size and
      // time alone, and then the path check is what gets it reported.
      if (!forced) {
        auto it = s.reported.find(e.key);
        if (it != s.reported.end() && it->second.size == e.size &&
            it->second.mtime_ms == e.mtime_ms && reported_at(it->second, path)) {
          continue;
        }
      }
      remember(s, e, path);
      out.observations.emplace_back(e.to_file_seen());
    }
    for (FolderScope& scope : listing.scopes) {
      std::unordered_set<FileKey, library::FileKeyHash> present(scope.keys.begin(),
                                                                scope.keys.end());
      // No FileGone is sent for these; the FolderListed below carries the keys still present.
      // Without a scope for their folder, records are not dropped.
      std::vector<FileKey> vanished;
      for (const auto& [key, _] : s.reported) {
        if (key_at_or_below(key.dir, scope.folder_key) && !present.contains(key)) {
          vanished.push_back(key);
        }
      }
      for (const auto& key : vanished) forget(s, key);
      out.observations.emplace_back(folder_listed(std::move(scope.folder_key), std::move(present)));
    }
    for (const auto& root : listing.listed) {
      const std::string k = path_key(root);
      // Without a folder key a root not listed before stays new, and the next plan treats it so.
      if (auto fk = result.folder_keys.find(k); fk != result.folder_keys.end()) {
        s.listed_roots.insert_or_assign(k, WatchState::ListedRoot{root, fk->second});
      }
    }
    // Nothing here takes a mount point out again; adopt_config does so when the root leaves the
    // config.
    for (const auto& root : listing.mount_points) s.mount_points.insert(path_key(root));
  };
  take(result.new_listing, true);
  take(result.known_listing, plan.report_all);

  auto failure_of = [&](const fs::path& root) -> const std::string* {
    for (const Listing* l : {&result.new_listing, &result.known_listing}) {
      for (const RootFailure& f : l->failures) {
        if (same_path(f.root, root)) return &f.message;
      }
    }
    return nullptr;
  };

  unresolved.clear();
  for (const auto& root : config.roots) {
    const std::string k = path_key(root);
    const bool in_plan =
        contains_path(plan.new_roots, root) || contains_path(plan.known_roots, root);
    const auto fk = result.folder_keys.find(k);
    if (in_plan && fk == result.folder_keys.end()) unresolved.push_back(root);
    const std::string* failure = failure_of(root);
    auto prev = s.statuses.find(k);
    const bool had = prev != s.statuses.end();
    // Needs the stored status from before the overwrite below, or the change from Failed could not
    // be seen.
    if (in_plan && !failure && had && prev->second.state == FolderState::Failed) {
      reachable_again.push_back(root);
    }

    FolderStatus next;
    // A root configured after the plan was made has not been looked at, so its status stays.
    if (!in_plan) {
      next = had ? prev->second : scanning(root);
    } else if (!failure) {
      next.scanned_at_ms = now_ms;
      next.folder = root;
      next.state = FolderState::Scanned;
      // Counts the record, not the entries, so files skipped as unchanged are included.
      next.files = fk == result.folder_keys.end() ? 0 : count_at_or_below(s, fk->second);
    } else {
      // A failed root keeps the scan time and file count it had before.
      if (had) {
        next.scanned_at_ms = prev->second.scanned_at_ms;
        next.files = prev->second.files;
      }
      next.folder = root;
      next.state = FolderState::Failed;
      next.message = *failure;
    }
    s.statuses.insert_or_assign(k, next);
    out.statuses.push_back(std::move(next));
  }
  return out;
}

// Results are applied in order, as a path may be gone and back within one batch: its old record
// must be dropped before the new file is remembered, not after.
std::vector<Observation> Core::absorb_resolved(std::vector<Resolved> resolved) {
  std::lock_guard lock(state_->mu);
  WatchState& s = *state_;
  std::vector<Observation> out;
  for (std::size_t i = 0; i < resolved.size();) {
    Resolved& r = resolved[i];
    if (auto* file = std::get_if<ResolvedFile>(&r)) {
      remember(s, file->entry, path_key(file->entry.path));
      out.emplace_back(file->entry.to_file_seen());
      ++i;
    } else if (auto* folder = std::get_if<ResolvedFolder>(&r)) {
      for (const ListingEntry& e : folder->listing.entries) {
        remember(s, e, path_key(e.path));
        out.emplace_back(e.to_file_seen());
      }
      ++i;
    } else {
      // A run of gone paths is one walk of the records; nothing reported between them.
      std::vector<std::string> gone;
      // For file, gone, gone, file this loop moves i from 1 to 3. Excluded paths are forgotten
      // just like missing ones.
      for (; i < resolved.size(); ++i) {
        if (const auto* m = std::get_if<ResolvedMissing>(&resolved[i])) {
          gone.push_back(path_key(m->path));
        } else if (const auto* x = std::get_if<ResolvedExcluded>(&resolved[i])) {
          gone.push_back(path_key(x->path));
        } else {
          break;
        }
      }
      forget_gone(s, gone, out);
    }
  }
  return out;
}

std::vector<RootState> Core::resolve_roots_blocking(const FileSystemView& fs,
                                                    const std::vector<fs::path>& roots) {
  std::vector<RootState> out;
  out.reserve(roots.size());
  for (const auto& root : roots) {
    auto r = resolve_root(fs, root);
    out.push_back(RootState{root, r ? std::optional(std::move(r->canonical)) : std::nullopt});
  }
  return out;
}

// Leaving a root's key out of root_keys reports its files as gone, and an empty list reports each
// tracked file. The record itself is not changed.
std::vector<Observation> Core::ghosts(const std::vector<FileKey>& tracked,
                                      const std::vector<std::string>& root_keys) {
  std::vector<Observation> out;
  for (const FileKey& key : tracked) {
    const bool inside = std::any_of(root_keys.begin(), root_keys.end(), [&](const std::string& r) {
      return key_at_or_below(key.dir, r);
    });
    if (!inside) out.emplace_back(library::FileGone{key});
  }
  return out;
}

}  // namespace keel::core::watch
