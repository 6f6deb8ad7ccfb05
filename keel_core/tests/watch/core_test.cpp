/*
 * Exercises the watch core with hand-built input: listings and resolved paths go in, and
 * observations, folder statuses and changes to the shared WatchState come out. A listing round
 * runs plan_listing, which splits the roots into new and known, then builds a ListingResult and
 * passes it to absorb_listing; changes to single paths go through absorb_resolved. WatchState
 * outlives a Core, so some cases put a second Core over the same state, as after a settings
 * change. The last case tests HintDebounce, with time passed in as plain milliseconds.
 */
#include "keel/core/watch/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace keel::core::watch {
namespace {

namespace fs = std::filesystem;
using library::FileGone;
using library::FileSeen;
using library::FolderListed;
using library::Observation;

// Key and path start out agreeing, and some cases then change path alone to set them apart. The
// fixed default size and mtime make two entries with the same arguments look like one unchanged
// file.
ListingEntry entry(std::string dir, std::string name, std::uint64_t size = 1,
                   std::int64_t mtime = 100) {
  ListingEntry e;
  e.key = {dir, name};
  e.path = fs::path(dir) / name;
  e.size = size;
  e.mtime_ms = mtime;
  return e;
}

// A complete listing of one root whose folder key is its path.
Listing complete(const fs::path& root, std::vector<ListingEntry> entries) {
  Listing l;
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.key < b.key; });
  FolderScope scope{root.native(), {}};
  // The keys are copied after the sort, so they are in the same order as the entries, and before
  // entries is moved away.
  for (const auto& e : entries) scope.keys.push_back(e.key);
  l.entries = std::move(entries);
  l.scopes.push_back(std::move(scope));
  l.listed.push_back(root);
  return l;
}

// A root that could not be listed has a failure but no scope and no place in listed; an empty root
// that was read has both.
Listing failed(const fs::path& root, std::string message) {
  Listing l;
  l.failures.push_back({root, std::move(message)});
  return l;
}

// Lists the roots of the core's next plan with the given per-root listings.
CoreOutput run_listing(Core& core, bool report_all, const std::map<std::string, Listing>& by_root,
                       std::int64_t now = 1'000) {
  // The plan decides which roots are listed and by_root only supplies their contents, so it needs
  // an entry for each planned root, spelt as in the config; at() throws otherwise.
  const ListingPlan plan = core.plan_listing(report_all);
  ListingResult r;
  auto fill = [&](const std::vector<fs::path>& roots, Listing& out) {
    for (const auto& root : roots) {
      const Listing& l = by_root.at(root.native());
      out.entries.insert(out.entries.end(), l.entries.begin(), l.entries.end());
      out.scopes.insert(out.scopes.end(), l.scopes.begin(), l.scopes.end());
      out.listed.insert(out.listed.end(), l.listed.begin(), l.listed.end());
      out.failures.insert(out.failures.end(), l.failures.begin(), l.failures.end());
      out.mount_points.insert(out.mount_points.end(), l.mount_points.begin(), l.mount_points.end());
      // Only a root that was listed gets a folder key; one with failures and nothing in listed
      // gets none.
      if (l.failures.empty() || !l.listed.empty()) r.folder_keys[path_key(root)] = root.native();
    }
    // Roots were appended one after another, so the merged entries must be put back in key order.
    // With nested roots the same key can occur twice, once from each.
    std::sort(out.entries.begin(), out.entries.end(),
              [](const ListingEntry& a, const ListingEntry& b) { return a.key < b.key; });
  };
  fill(plan.new_roots, r.new_listing);
  fill(plan.known_roots, r.known_listing);
  return core.absorb_listing(std::move(r), plan, now);
}

std::vector<std::string> seen_names(const std::vector<Observation>& obs) {
  std::vector<std::string> out;
  for (const auto& o : obs) {
    if (auto* s = std::get_if<FileSeen>(&o)) out.push_back(s->key.name);
  }
  return out;
}

std::vector<std::string> gone_names(const std::vector<Observation>& obs) {
  std::vector<std::string> out;
  for (const auto& o : obs) {
    if (auto* g = std::get_if<FileGone>(&o)) out.push_back(g->key.dir + "/" + g->key.name);
  }
  // Sorted so that expectations do not depend on the order of the observations; in_order is the
  // helper for cases where that order matters.
  std::sort(out.begin(), out.end());
  return out;
}

// The result points into obs and is valid only as long as that vector; it is null when the root
// has no FolderListed.
const FolderListed* listed_of(const std::vector<Observation>& obs, std::string_view root) {
  for (const auto& o : obs) {
    if (auto* f = std::get_if<FolderListed>(&o); f && f->root == root) return f;
  }
  return nullptr;
}

WatchConfig config_of(std::vector<fs::path> roots) {
  WatchConfig c;
  c.roots = std::move(roots);
  return c;
}

TEST(WatchCore, FirstListingReportsAllThenOnlyChangesUnlessReportAll) {
  auto state = std::make_shared<WatchState>();
  Core core(config_of({"/m"}), state);
  const auto adopted = core.adopt_config();
  ASSERT_EQ(adopted.statuses.size(), 1u);
  // No listing has been absorbed yet, so the root is only announced, with no files.
  EXPECT_EQ(adopted.statuses[0].state, FolderState::Scanning);
  EXPECT_EQ(adopted.statuses[0].files, 0u);

  const std::vector<ListingEntry> files{entry("/m", "a.mp4"), entry("/m/s", "b.mp4")};
  auto first = run_listing(core, false, {{"/m", complete("/m", files)}});
  EXPECT_EQ(seen_names(first.observations), (std::vector<std::string>{"a.mp4", "b.mp4"}));
  ASSERT_NE(listed_of(first.observations, "/m"), nullptr);
  EXPECT_EQ(first.statuses[0].state, FolderState::Scanned);
  EXPECT_EQ(first.statuses[0].files, 2u);
  EXPECT_EQ(first.statuses[0].scanned_at_ms, 1'000);

  // What the watch remembers of a file's path is the listing's own text, the one the model gets.
  for (const Observation& o : first.observations) {
    if (const auto* seen = std::get_if<FileSeen>(&o)) {
      const auto at = state->reported.find(seen->key);
      ASSERT_NE(at, state->reported.end());
      // data() compares addresses, not characters, so an equal copy of the text would fail here.
      EXPECT_EQ(at->second.path.view().data(), seen->path.view().data());
    }
  }

  auto again = run_listing(core, false, {{"/m", complete("/m", files)}});
  EXPECT_TRUE(seen_names(again.observations).empty());
  // The folder is reported as listed even when no file in it changed.
  EXPECT_NE(listed_of(again.observations, "/m"), nullptr);

  auto changed = files;
  // Only the size differs from what the state remembers, and that alone gets b.mp4 reported again.
  changed[1].size = 2;
  EXPECT_EQ(seen_names(run_listing(core, false, {{"/m", complete("/m", changed)}}).observations),
            std::vector<std::string>{"b.mp4"});
  EXPECT_EQ(seen_names(run_listing(core, true, {{"/m", complete("/m", changed)}}).observations),
            (std::vector<std::string>{"a.mp4", "b.mp4"}));

  // A new core over the same state (a settings change) knows the root already.
  Core next(config_of({"/m"}), state);
  EXPECT_EQ(next.plan_listing(false).known_roots, std::vector<fs::path>{"/m"});
}

TEST(WatchCore, ARenameIsSeenUnderItsNewKeyAndTheOldOneLeavesTheScope) {
  Core core(config_of({"/m"}), std::make_shared<WatchState>());
  run_listing(core, false, {{"/m", complete("/m", {entry("/m", "old.mp4")})}});
  auto out = run_listing(core, false, {{"/m", complete("/m", {entry("/m", "new.mp4")})}});
  EXPECT_EQ(seen_names(out.observations), std::vector<std::string>{"new.mp4"});
  const FolderListed* l = listed_of(out.observations, "/m");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->present.size(), 1u);
  // The old name shows as gone by its absence from present, not by a FileGone.
  EXPECT_TRUE(l->present.contains(FileKey{"/m", "new.mp4"}));
  EXPECT_EQ(out.statuses[0].files, 1u);
}

TEST(WatchCore, AFailedRootKeepsItsFilesAndComesBackOnce) {
  Core core(config_of({"/m"}), std::make_shared<WatchState>());
  run_listing(core, false, {{"/m", complete("/m", {entry("/m", "a.mp4")})}}, 1'000);

  auto down = run_listing(core, false, {{"/m", failed("/m", std::string(kFolderNotFound))}}, 2'000);
  // An unreachable folder must not pass for an empty one: a FolderListed with nothing present
  // would drop its files.
  EXPECT_TRUE(down.observations.empty());
  EXPECT_EQ(down.statuses[0].state, FolderState::Failed);
  EXPECT_EQ(down.statuses[0].message, kFolderNotFound);
  // The file count and scan time are still those of the good round at 1'000, not of the failure at
  // 2'000.
  EXPECT_EQ(down.statuses[0].files, 1u);
  EXPECT_EQ(down.statuses[0].scanned_at_ms, 1'000);
  EXPECT_EQ(core.unresolved, std::vector<fs::path>{"/m"});
  EXPECT_TRUE(core.reachable_again.empty());

  auto up = run_listing(core, false, {{"/m", complete("/m", {entry("/m", "a.mp4")})}}, 3'000);
  // a.mp4 is unchanged and was remembered through the failure, so the root's return does not
  // report it again.
  EXPECT_TRUE(seen_names(up.observations).empty());
  EXPECT_EQ(up.statuses[0].state, FolderState::Scanned);
  EXPECT_TRUE(core.unresolved.empty());
  EXPECT_EQ(core.reachable_again, std::vector<fs::path>{"/m"});
  // Emptied by hand so that the next round shows whether a root that was already fine gets added
  // again.
  core.reachable_again.clear();
  run_listing(core, false, {{"/m", complete("/m", {entry("/m", "a.mp4")})}}, 4'000);
  EXPECT_TRUE(core.reachable_again.empty());
}

TEST(WatchCore, RemovingAnOuterRootKeepsTheInnerRootsFiles) {
  auto state = std::make_shared<WatchState>();
  Core core(config_of({"/m", "/m/in"}), state);
  const auto inner = entry("/m/in", "a.mp4");
  const auto outer = entry("/m", "b.mp4");
  auto out = run_listing(
      core, false, {{"/m", complete("/m", {inner, outer})}, {"/m/in", complete("/m/in", {inner})}});
  ASSERT_EQ(out.statuses.size(), 2u);
  // The inner file counts for both roots: /m holds two files and /m/in one of the same two.
  EXPECT_EQ(out.statuses[0].files, 2u);
  EXPECT_EQ(out.statuses[1].files, 1u);

  // The new core is not given /m but finds it in the shared state, and adopting the config settles
  // the difference without a listing.
  Core next(config_of({"/m/in"}), state);
  auto adopted = next.adopt_config();
  const FolderListed* l = listed_of(adopted.observations, "/m");
  ASSERT_NE(l, nullptr);
  // The removed root gets a last FolderListed that keeps only what a remaining root covers: a.mp4
  // stays and b.mp4 drops out.
  EXPECT_EQ(l->present.size(), 1u);
  EXPECT_TRUE(l->present.contains(inner.key));
  EXPECT_EQ(state->reported.size(), 1u);
  EXPECT_EQ(adopted.statuses.size(), 1u);
  EXPECT_FALSE(state->statuses.contains("/m"));
}

TEST(WatchCore, MissingAndExcludedPathsForgetEverythingBelowThem) {
  Core core(config_of({"/m"}), std::make_shared<WatchState>());
  // The folders "a b" and "a-c" start with the same text as /m/a without being below it. Space and
  // '-' also sort before '/', so in plain byte order they fall between /m/a and its children.
  run_listing(core, false,
              {{"/m", complete("/m", {entry("/m/a", "x.mp4"), entry("/m/a/deep", "y.mp4"),
                                      entry("/m/a b", "z.mp4"), entry("/m/a-c", "w.mp4")})}});
  std::vector<Resolved> resolved;
  resolved.push_back(ResolvedMissing{"/m/a"});
  auto out = core.absorb_resolved(std::move(resolved));
  EXPECT_EQ(gone_names(out), (std::vector<std::string>{"/m/a/deep/y.mp4", "/m/a/x.mp4"}));

  std::vector<Resolved> excluded;
  // An excluded path can be a single file as well as a folder.
  excluded.push_back(ResolvedExcluded{"/m/a-c/w.mp4"});
  ListingEntry fresh = entry("/m/n", "new.mp4");
  fresh.origin = ListingOrigin::Change;
  excluded.push_back(ResolvedFile{fresh});
  out = core.absorb_resolved(std::move(excluded));
  EXPECT_EQ(gone_names(out), std::vector<std::string>{"/m/a-c/w.mp4"});
  EXPECT_EQ(seen_names(out), std::vector<std::string>{"new.mp4"});
  // The seen file stands second because the batch is applied in order, after the excluded path.
  EXPECT_EQ(std::get<FileSeen>(out[1]).origin, 2);
}

// Two keys once reported at one path: the later one is found there, and the earlier one
// moving away later takes nothing of the later one's with it.
TEST(WatchCore, APathTakenOverByAnotherKeyStaysWithIt) {
  auto state = std::make_shared<WatchState>();
  Core core(config_of({"/m"}), state);
  run_listing(core, false, {{"/m", complete("/m", {entry("/m/a", "x.mp4")})}});
  auto change = [&](ListingEntry e) {
    e.origin = ListingOrigin::Change;
    std::vector<Resolved> r;
    r.push_back(ResolvedFile{std::move(e)});
    return core.absorb_resolved(std::move(r));
  };
  ListingEntry other = entry("/m/A", "x.mp4");
  // The doubled slash spells the place where the first key was listed, so two keys now claim one
  // path.
  other.path = "/m/a//x.mp4";
  change(other);
  ListingEntry moved = entry("/m/a", "x.mp4");
  moved.path = "/m/b/x.mp4";
  change(moved);
  EXPECT_EQ(state->reported.size(), 2u);
  EXPECT_EQ(state->reported.at(other.key).path, "/m/a/x.mp4");
  EXPECT_EQ(state->reported.at(moved.key).path, "/m/b/x.mp4");

  std::vector<Resolved> gone;
  gone.push_back(ResolvedMissing{"/m/a"});
  // Removal goes by the path last reported, not by the key: /m/A/x.mp4 goes with /m/a, while the
  // key /m/a/x.mp4 stays because its file is now in /m/b.
  EXPECT_EQ(gone_names(core.absorb_resolved(std::move(gone))),
            std::vector<std::string>{"/m/A/x.mp4"});
  // A moved-from vector is valid but not guaranteed to be empty, so it is cleared before reuse.
  gone.clear();
  gone.push_back(ResolvedMissing{"/m/b"});
  EXPECT_EQ(gone_names(core.absorb_resolved(std::move(gone))),
            std::vector<std::string>{"/m/a/x.mp4"});
  EXPECT_TRUE(state->reported.empty());
}

// A key reported where another one was, the other not reported again: the path is the last
// either was seen at, so when it goes both go.
TEST(WatchCore, AGonePathTakesEveryKeyLastReportedThere) {
  auto state = std::make_shared<WatchState>();
  Core core(config_of({"/m"}), state);
  run_listing(core, false, {{"/m", complete("/m", {entry("/m/a", "x.mp4")})}});
  ListingEntry other = entry("/m/A", "x.mp4");
  other.path = "/m/a/x.mp4";
  std::vector<Resolved> r;
  r.push_back(ResolvedFile{other});
  core.absorb_resolved(std::move(r));
  r.clear();
  r.push_back(ResolvedMissing{"/m/a/x.mp4"});
  EXPECT_EQ(gone_names(core.absorb_resolved(std::move(r))),
            (std::vector<std::string>{"/m/A/x.mp4", "/m/a/x.mp4"}));
  EXPECT_TRUE(state->reported.empty());
}

// Each observation as "+dir/name" (seen) or "-dir/name" (gone), in order.
std::vector<std::string> in_order(const std::vector<Observation>& obs) {
  std::vector<std::string> out;
  for (const auto& o : obs) {
    if (auto* s = std::get_if<FileSeen>(&o)) out.push_back("+" + s->key.dir + "/" + s->key.name);
    if (auto* g = std::get_if<FileGone>(&o)) out.push_back("-" + g->key.dir + "/" + g->key.name);
  }
  return out;
}

// Many gone paths in one batch: each run of them takes what is at or below any of them (a
// folder's name that merely starts with a gone one's is not below it), in path order, and the
// files reported between the runs are applied in their place.
TEST(WatchCore, ABatchOfGonePathsTakesWhatIsBelowEachInOrder) {
  auto state = std::make_shared<WatchState>();
  Core core(config_of({"/m"}), state);
  run_listing(core, false,
              {{"/m", complete("/m", {entry("/m/a", "x.mp4"), entry("/m/a/deep", "y.mp4"),
                                      entry("/m/ab", "z.mp4"), entry("/m/a b", "w.mp4"),
                                      entry("/m/c", "f.mp4"), entry("/m/c", "f.mp4.srt"),
                                      entry("/m/d", "h.mp4"), entry("/m", "e.mp4")})}});
  ListingEntry fresh = entry("/m/a", "n.mp4");
  fresh.origin = ListingOrigin::Change;

  // One batch, the observations it must give in that order, and the number of files remembered
  // afterwards. The steps share one core, so each starts from what the last one left.
  struct Step {
    std::vector<Resolved> batch;
    std::vector<std::string> out;
    std::size_t left;
  };
  std::vector<Step> steps;
  // Eight files are known at first. The first run takes y, x and f; /m/a/deep lies inside /m/a, so
  // y is reported once, and /m/none matches nothing. n.mp4 comes after that run and so survives
  // the loss of /m/a, and /m//d/ then takes h. That leaves 8 - 3 + 1 - 1 = 5.
  steps.push_back(
      {{ResolvedMissing{"/m/a"}, ResolvedExcluded{"/m/c/f.mp4"}, ResolvedMissing{"/m/none"},
        ResolvedMissing{"/m/a/deep"}, ResolvedFile{fresh}, ResolvedMissing{"/m//d/"}},
       {"-/m/a/deep/y.mp4", "-/m/a/x.mp4", "-/m/c/f.mp4", "+/m/a/n.mp4", "-/m/d/h.mp4"},
       5});
  // Now n.mp4 goes with /m/a. f.mp4.srt outlived f.mp4 in the first step, as sharing a prefix is
  // not being below it, and goes only when named itself.
  steps.push_back({{ResolvedMissing{"/m/a"}, ResolvedMissing{"/m/c/f.mp4.srt"}},
                   {"-/m/a/n.mp4", "-/m/c/f.mp4.srt"},
                   3});
  // Cut-off names match nothing: /m/ab/z is neither /m/ab/z.mp4 nor a folder above it.
  steps.push_back({{ResolvedExcluded{"/m/ab/z"}, ResolvedMissing{"/m/a b/w.mp"}}, {}, 3});
  // The root path covers all that is left. e.mp4 is matched by both paths but reported once, and
  // "a b" precedes "ab" because a space sorts before a letter.
  steps.push_back({{ResolvedMissing{"/m/e.mp4"}, ResolvedExcluded{"/"}},
                   {"-/m/a b/w.mp4", "-/m/ab/z.mp4", "-/m/e.mp4"},
                   0});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in_order(core.absorb_resolved(std::move(steps[i].batch))), steps[i].out);
    EXPECT_EQ(state->reported.size(), steps[i].left);
  }
}

TEST(WatchCore, GhostsAreTrackedFilesOutsideEveryRoot) {
  const std::vector<FileKey> tracked{{"/m", "a"}, {"/m/a", "b"}, {"/m2", "c"}};
  EXPECT_EQ(gone_names(Core::ghosts(tracked, {})),
            (std::vector<std::string>{"/m/a", "/m/a/b", "/m2/c"}));
  // /m2 merely starts with the text of /m, so its file is a ghost, while /m/a/b is covered by the
  // root above its folder.
  EXPECT_EQ(gone_names(Core::ghosts(tracked, {"/m"})), std::vector<std::string>{"/m2/c"});
}

TEST(WatchCore, PlanSplitsRootsAndCarriesMountPoints) {
  auto state = std::make_shared<WatchState>();
  Core core(config_of({"/a", "/b/"}), state);
  Listing a = complete("/a", {entry("/a", "f.mp4")});
  a.mount_points.push_back("/a");
  // /b/ fails its only listing, so it is still a new root in the next plan, whereas /a has become
  // a known one.
  run_listing(core, false, {{"/a", a}, {"/b/", failed("/b/", "x")}});
  const ListingPlan plan = core.plan_listing(true);
  EXPECT_EQ(plan.known_roots, std::vector<fs::path>{"/a"});
  EXPECT_EQ(plan.new_roots, std::vector<fs::path>{"/b/"});
  EXPECT_EQ(plan.expect_mounted, std::vector<fs::path>{"/a"});
  EXPECT_TRUE(plan.report_all);
}

TEST(HintDebounce, QuietTimeAndCeiling) {
  using std::chrono::milliseconds;
  // A path is due 750 ms after its latest note, but no later than 5000 ms after its first.
  HintDebounce d(milliseconds(750), milliseconds(5'000));
  EXPECT_FALSE(d.next_due(0));
  d.note("/m/a", 0);
  d.note("/m/a", 400);
  d.note("/m//a/", 800);  // the same path
  EXPECT_EQ(d.size(), 1u);
  // next_due gives the time left, not a clock time: the note at 800 moved the due time to 1550,
  // which is 750 away.
  EXPECT_EQ(d.next_due(800), 750);
  EXPECT_TRUE(d.take_due(1'549).empty());
  EXPECT_EQ(d.take_due(1'550), std::vector<fs::path>{"/m/a"});

  for (std::int64_t t = 0; t <= 6'000; t += 500) {
    d.note("/m/busy", t);
    if (t == 4'500) {
      // Notes every 500 ms never leave 750 ms of quiet, so the ceiling decides: 5000 - 4500 = 500
      // ms are left.
      EXPECT_EQ(d.next_due(t), 500);
    }
    if (t < 5'000) {
      EXPECT_TRUE(d.take_due(t).empty());
    }
    if (t == 5'000) {
      EXPECT_EQ(d.take_due(t), std::vector<fs::path>{"/m/busy"});
    }
  }

  // The notes at 5'500 and 6'000 came after the path was taken and started a new entry, which must
  // not leak into the next part.
  d.clear();
  d.note("/b", 0);
  d.note("/a", 0);
  d.note("/c", 0);
  // All three are due at 750. The limit of 2 picks by path, not by order of noting, and /c stays
  // due, hence the wait of 0 below.
  EXPECT_EQ(d.take_due(750, 2), (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(d.next_due(750), 0);
  EXPECT_EQ(d.take_due(750), std::vector<fs::path>{"/c"});

  HintDebounce low(milliseconds(900), milliseconds(100));
  // A ceiling below the quiet time is raised to it, here from 100 to 900.
  EXPECT_EQ(low.ceiling_ms(), 900);
}

}  // namespace
}  // namespace keel::core::watch
