/*
 * Checks that titles grouped from several files can be broken up again into single-file titles. A
 * split set is the sorted list of part identifiers of one group; apply_split_sets takes the
 * grouped items and replaces a group whose parts match a set exactly with one plain item for each
 * part. It also returns split_origins, which leads from each new item back to its set. Much of the
 * testing concerns identifiers: folders that differ only by case can give two items the same one,
 * and then the split part has to move to another number while existing items keep theirs.
 */
#include "keel/core/rules/split_sets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "keel/core/rules/ids.hpp"
#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::group {
namespace {

// An absent duration stands for one that is not known, which the short-clip tests rely on.
GroupInput file(std::string dir, std::string name, std::int64_t added_ms = 1000,
                std::optional<double> duration = std::nullopt) {
  return GroupInput{duration, std::move(dir), std::move(name), 100, added_ms, false};
}

// Works out the identifier a single file should have. The folder goes in as its key, so "/m/A" and
// "/m/a" yield the same result for one file name, and only n tells them apart. value() throws if a
// text is not valid UTF-8.
dto::ItemId file_item(const std::string& dir, const std::string& name, std::uint32_t n = 0) {
  return ids::item_id_file(unicode::key(dir), name, n).value();
}

std::vector<std::string> sorted_parts(const GroupedItem& item) {
  std::vector<std::string> out;
  for (const auto& p : item.parts) out.push_back(p.id.text());
  // Split sets are compared as they stand, so the identifiers must be in sorted order or the set
  // matches nothing.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the first item with this title, as a reference into items that is good only as long as
// the vector lives. Throwing ends the test with the missing title in the message.
const GroupedItem& titled(const std::vector<GroupedItem>& items, const std::string& title) {
  for (const auto& i : items) {
    if (i.title == title) return i;
  }
  throw std::runtime_error("no item titled " + title);
}

// Three titles, newest first: a plain file, a group of three and a group of two.
std::vector<GroupedItem> library(double threshold = 0) {
  // The parts of Movie were added at 20 and 25, between Other at 10 and Solo at 30, which puts the
  // group in the middle. Its parts last 100 seconds each; the other files have no known duration.
  return build_library_with_threshold(
      std::vector<GroupInput>{file("/v", "Solo.mkv", 30), file("/v", "Movie.Part1.mkv", 20, 100.0),
                              file("/v", "Movie.Part2.mkv", 20, 100.0),
                              file("/v", "Movie.Part3.mkv", 25, 100.0),
                              file("/v", "Other.cd1.mkv", 10), file("/v", "Other.cd2.mkv", 10)},
      false, threshold);
}

TEST(SplitSets, SplitsExactlyTheNamedTitle) {
  const auto items = library();
  ASSERT_EQ(items.size(), 3u);
  const GroupedItem movie = titled(items, "Movie");
  const std::vector<std::string> set = sorted_parts(movie);

  const SplitResult r = apply_split_sets(items, SplitSets{set}, RulesOptions{});
  // Three titles, less the group, plus its three parts.
  ASSERT_EQ(r.items.size(), 5u);
  // The parts stand where the title stood, in part order; the other titles are untouched.
  EXPECT_EQ(r.items[0], items[0]);
  EXPECT_EQ(r.items[4], items[2]);
  for (std::size_t i = 0; i < 3; ++i) {
    const GroupedItem& piece = r.items[1 + i];
    const GroupedPart& from = movie.parts[i];
    EXPECT_EQ(piece.kind, GroupKind::Plain);
    EXPECT_FALSE(piece.marked_single);
    EXPECT_EQ(piece.id, file_item("/v", from.file_name));
    // A new item is titled from its own file name, so the marker that the group title "Movie" had
    // lost is back.
    EXPECT_EQ(piece.title, "Movie Part" + std::to_string(i + 1));
    EXPECT_EQ(piece.dir, "/v");
    // The time is that of the part, not of the group: the third part has 25 and the others 20.
    EXPECT_EQ(piece.added_ms, from.added_ms);
    EXPECT_EQ(piece.duration_sec, from.duration_sec);
    EXPECT_TRUE(piece.missing_parts.empty());
    EXPECT_FALSE(piece.short_clip);
    ASSERT_EQ(piece.parts.size(), 1u);
    // The part itself is carried over, identifier included. Only its place in the group is
    // cleared, since it is now the sole part of its item.
    GroupedPart expected = from;
    expected.number.reset();
    expected.index = 0;
    EXPECT_EQ(piece.parts[0], expected);
    EXPECT_EQ(r.split_origins.at(piece.id), set);
  }
  // Solo and Other were not split, so they have no origin.
  EXPECT_EQ(r.split_origins.size(), 3u);
}

// A set has to equal the whole sorted part list of a group. A subset, a superset, another order,
// the single part of a plain title and unknown identifiers each leave the items as they were.
TEST(SplitSets, WhatDoesNotMatch) {
  const auto items = library();
  const GroupedItem movie = titled(items, "Movie");
  const GroupedItem solo = titled(items, "Solo");
  std::vector<std::string> all = sorted_parts(movie);
  std::vector<std::string> some(all.begin(), all.begin() + 2);
  std::vector<std::string> reversed(all.rbegin(), all.rend());
  std::vector<std::string> more = all;
  // "z" is the highest character of the identifier alphabet, so the list stays sorted and fails
  // only because of the extra entry.
  more.push_back("p_zzzzzzzzzzzzzzzz");
  const std::vector<SplitSets> cases = {{some},
                                        {reversed},
                                        {more},
                                        {sorted_parts(solo)},
                                        {{"p_aaaaaaaaaaaaaaaa", "p_bbbbbbbbbbbbbbbb"}}};
  for (const auto& sets : cases) {
    const SplitResult r = apply_split_sets(items, sets, RulesOptions{});
    EXPECT_EQ(r.items, items);
    EXPECT_TRUE(r.split_origins.empty());
  }
}

TEST(SplitSets, NoSplitSetsLeaveEverythingAsItIs) {
  const auto items = library();
  // The threshold and the prefix setting change nothing by themselves; they matter for items that
  // are made by a split.
  const SplitResult r = apply_split_sets(items, {}, RulesOptions{150, true});
  EXPECT_EQ(r.items, items);
  EXPECT_TRUE(r.split_origins.empty());
}

TEST(SplitSets, SeveralSetsAndShortClips) {
  const auto items = library(150);
  const GroupedItem movie = titled(items, "Movie");
  EXPECT_FALSE(movie.short_clip);  // 300 seconds
  const SplitSets sets = {sorted_parts(movie), sorted_parts(titled(items, "Other"))};
  const SplitResult r = apply_split_sets(items, sets, RulesOptions{150, false});
  // Solo stays, Movie gives three items and Other gives two.
  ASSERT_EQ(r.items.size(), 6u);
  for (const auto& i : r.items) {
    EXPECT_EQ(i.kind, GroupKind::Plain);
    // 100-second parts are short; parts of no known duration are not.
    EXPECT_EQ(i.short_clip, i.duration_sec.has_value()) << i.title;
  }
  EXPECT_EQ(r.split_origins.size(), 5u);
  // A threshold of 0 turns the short-clip mark off, even for parts of 100 seconds.
  const SplitResult off = apply_split_sets(items, sets, RulesOptions{0, false});
  for (const auto& i : off.items) EXPECT_FALSE(i.short_clip);
}

TEST(SplitSets, TitlesFollowTheSitePrefixSetting) {
  const auto items = build_library_with_threshold(
      std::vector<GroupInput>{file("/v", "www.site.com@Film Part 1.mkv"),
                              file("/v", "www.site.com@Film Part 2.mkv")},
      true, 0);
  ASSERT_EQ(items.size(), 1u);
  const SplitSets sets = {sorted_parts(items[0])};
  // Both calls start from the same grouped items, so the titles must come from the file names
  // under the setting passed here, not from the one used for grouping.
  const SplitResult stripped = apply_split_sets(items, sets, RulesOptions{0, true});
  EXPECT_EQ(stripped.items[0].title, "Film Part 1");
  const SplitResult kept = apply_split_sets(items, sets, RulesOptions{0, false});
  EXPECT_EQ(kept.items[0].title, "www.site.com@Film Part 1");
}

// A split-off part takes the identifier of a single file; a folder that differs only by case
// may hold a file of the same name whose item has that identifier already.
TEST(SplitSets, SplitPartsNeverShareAnIdentifier) {
  const auto items = build_library_with_threshold(
      std::vector<GroupInput>{file("/m/A", "ABC-123-1.mp4"), file("/m/A", "ABC-123-2.mp4"),
                              file("/m/a", "ABC-123-1.mp4")},
      false, 0);
  ASSERT_EQ(items.size(), 2u);
  // Points into items, which is const and outlives its use, so the pointer stays good.
  const GroupedItem* group = nullptr;
  for (const auto& i : items) {
    if (i.kind == GroupKind::Group) group = &i;
  }
  // Has to stop the test, because group is dereferenced below.
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(titled(items, "ABC-123-1").id, file_item("/m/a", "ABC-123-1.mp4"));

  const SplitResult r = apply_split_sets(items, SplitSets{sorted_parts(*group)}, RulesOptions{});
  ASSERT_EQ(r.items.size(), 3u);
  std::set<dto::ItemId> unique;
  for (const auto& i : r.items) unique.insert(i.id);
  EXPECT_EQ(unique.size(), 3u);
  // The lone file of "/m/a" keeps the identifier it held; the split-off part of "/m/A" that
  // would share it takes n = 1.
  for (const auto& i : r.items) {
    // Only the first file name exists in both folders, so only that split part meets a taken
    // identifier. The second part keeps n = 0.
    const std::uint32_t n = i.dir == "/m/A" && i.parts[0].file_name == "ABC-123-1.mp4" ? 1 : 0;
    EXPECT_EQ(i.id, file_item(i.dir, i.parts[0].file_name, n)) << i.dir;
  }
  // The split origins name the final identifiers.
  ASSERT_EQ(r.split_origins.size(), 2u);
  for (const auto& [id, set] : r.split_origins) {
    // An origin stored before the collision was settled would name an identifier that no item
    // holds.
    EXPECT_TRUE(unique.count(id));
    EXPECT_EQ(set, sorted_parts(*group));
  }
}

TEST(SplitSets, IdentifiersStayUniqueWhenTheNextNumberIsTaken) {
  // The grouping gave "/aB" n = 0 and "/ab" n = 1; both keep them, so the split part of "/AB"
  // moves on past the n = 1 that "/ab" holds.
  const auto items = build_library_with_threshold(
      std::vector<GroupInput>{file("/AB", "ABC-123-1.mp4"), file("/AB", "ABC-123-2.mp4"),
                              file("/aB", "ABC-123-1.mp4"), file("/ab", "ABC-123-1.mp4")},
      false, 0);
  ASSERT_EQ(items.size(), 3u);
  const GroupedItem* group = nullptr;
  for (const auto& i : items) {
    if (i.kind == GroupKind::Group) group = &i;
  }
  ASSERT_NE(group, nullptr);
  const SplitResult r = apply_split_sets(items, SplitSets{sorted_parts(*group)}, RulesOptions{});
  ASSERT_EQ(r.items.size(), 4u);
  std::set<dto::ItemId> unique;
  for (const auto& i : r.items) unique.insert(i.id);
  EXPECT_EQ(unique.size(), 4u);
  for (const auto& i : r.items) {
    if (i.dir == "/AB") {
      // "/aB" holds n = 0 and "/ab" holds n = 1 for this name, so 2 is the first free number. The
      // second file has no namesake and stays at 0.
      const std::uint32_t n = i.parts[0].file_name == "ABC-123-1.mp4" ? 2 : 0;
      EXPECT_EQ(i.id, file_item("/AB", i.parts[0].file_name, n));
    } else if (i.dir == "/aB") {
      EXPECT_EQ(i.id, file_item("/aB", "ABC-123-1.mp4"));
    } else {
      EXPECT_EQ(i.id, file_item("/ab", "ABC-123-1.mp4", 1));
    }
  }
}

TEST(SplitSets, TitlesOutsideACollisionKeepTheirIdentifiers) {
  // "/m/A" and "/m/a" hold the same group, so "/m/a" has n = 1; splitting "/m/A" frees the
  // plain group identifier, but "/m/a" keeps the one its users' choices are stored under.
  const auto items = build_library_with_threshold(
      std::vector<GroupInput>{file("/m/A", "X.Part1.mkv"), file("/m/A", "X.Part2.mkv"),
                              file("/m/a", "X.Part1.mkv"), file("/m/a", "X.Part2.mkv")},
      false, 0);
  ASSERT_EQ(items.size(), 2u);
  // Chosen by folder because both groups have the same title and the same time, so their position
  // says nothing about which is which.
  const GroupedItem& upper = items[0].dir == "/m/A" ? items[0] : items[1];
  const SplitResult r = apply_split_sets(items, SplitSets{sorted_parts(upper)}, RulesOptions{});
  ASSERT_EQ(r.items.size(), 3u);
  for (const auto& i : r.items) {
    if (i.dir == "/m/a") {
      // Unchanged: no collision with the single-file identifiers of the split parts.
      EXPECT_EQ(i.id, ids::item_id_group(unicode::key("/m/a"), "x", "mkv", 1).value());
      EXPECT_EQ(i.kind, GroupKind::Group);
    } else {
      // The files of "/m/a" remain inside a group, whose identifier is hashed with another tag, so
      // the single-file identifiers with n = 0 are free.
      EXPECT_EQ(i.id, file_item("/m/A", i.parts[0].file_name));
    }
  }
}

// Both folders hold a "Movie.cd1.avi", so splitting "/A" creates an item that competes with "/a"
// for an identifier.
TEST(SplitSets, UntouchedTitlesKeepTheirIdentifiers) {
  const auto items = build_library_with_threshold(
      std::vector<GroupInput>{file("/a", "Movie.cd1.avi"), file("/a", "Movie.part1.avi"),
                              file("/A", "Movie.cd1.avi"), file("/A", "Movie.cd2.avi")},
      false, 0);
  const GroupedItem* group = nullptr;
  for (const auto& i : items) {
    if (i.dir == "/A") group = &i;
  }
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->parts.size(), 2u);
  const SplitResult r = apply_split_sets(items, SplitSets{sorted_parts(*group)}, RulesOptions{});
  std::set<dto::ItemId> unique;
  for (const auto& i : r.items) unique.insert(i.id);
  EXPECT_EQ(unique.size(), r.items.size());
  for (const auto& before : items) {
    if (before.dir != "/a") continue;
    // Looks the item up by its parts, since the identifier is the very thing being checked.
    auto it = std::find_if(r.items.begin(), r.items.end(),
                           [&](const GroupedItem& i) { return i.parts == before.parts; });
    ASSERT_NE(it, r.items.end());
    EXPECT_EQ(it->id, before.id) << before.parts[0].file_name;
  }
  for (const auto& [id, set] : r.split_origins) EXPECT_TRUE(unique.count(id));
}

TEST(SplitSets, WholePipelineDoesNotDependOnInputOrder) {
  // Files that belong together share one time, so the time alone cannot settle their order and a
  // result that leaned on input order would show.
  std::vector<GroupInput> in = {file("/m/A", "ABC-123-1.mp4", 5), file("/m/A", "ABC-123-2.mp4", 5),
                                file("/m/a", "ABC-123-1.mp4", 5), file("/m", "Film.cd1.mkv", 7),
                                file("/m", "Film.cd2.mkv", 7),    file("/m", "Film.cd3.mkv", 7),
                                file("/m", "Lone.mkv", 9)};
  const auto grouped = build_library_with_threshold(in, false, 0);
  SplitSets sets;
  for (const auto& i : grouped) {
    // Picks the two groups, ABC-123 and Film; a set made from a plain title would match nothing.
    if (i.parts.size() >= 2) sets.insert(sorted_parts(i));
  }
  ASSERT_EQ(sets.size(), 2u);
  const SplitResult expected = apply_split_sets(grouped, sets, RulesOptions{});
  // Seven input files, each now an item of its own.
  EXPECT_EQ(expected.items.size(), 7u);
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(in.begin(), in.end(), rng);
    // Grouping and splitting are both repeated on the shuffled input, while the sets stay those of
    // the first run. They still match only if part identifiers do not depend on input order.
    ASSERT_EQ(apply_split_sets(build_library_with_threshold(in, false, 0), sets, RulesOptions{}),
              expected);
  }
}

}  // namespace
}  // namespace keel::core::rules::group
