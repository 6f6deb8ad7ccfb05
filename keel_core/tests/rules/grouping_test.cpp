/*
 * Checks how a flat list of files becomes library items: multi-part groups, single files with a
 * part marker, and plain files. The tests describe files with file(), run them through build() and
 * compare kinds, part order, titles, durations and identifiers. Expected identifiers are made with
 * the functions of ids, from the folder key, the name and a number that separates folders with the
 * same key. Further tests cover duplicates, files that are left out and the display order. Two
 * shuffle or permute their input, since the result must not depend on the order in which files
 * arrive.
 */
#include "keel/core/rules/grouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "keel/core/rules/ids.hpp"
#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::group {
namespace {

using Numbers = std::vector<std::optional<std::uint32_t>>;

// The defaults describe a visible, non-empty file that has not been probed, so a test names only
// what matters to it.
GroupInput file(std::string dir, std::string name, std::int64_t added_ms = 1000,
                std::optional<double> duration = std::nullopt, std::uint64_t size = 100,
                bool hidden = false) {
  // The members stand in another order than the parameters above, with the duration first, so a
  // change to GroupInput has to be matched here.
  return GroupInput{duration, std::move(dir), std::move(name), size, added_ms, hidden};
}

std::vector<GroupedItem> build(const std::vector<GroupInput>& in, double threshold = 0,
                               bool strip = false) {
  // Note the swapped order: the library function takes strip before the threshold. The default
  // threshold of 0 turns the short-clip rules off.
  return build_library_with_threshold(in, strip, threshold);
}

dto::ItemId file_item(const std::string& dir, const std::string& name, std::uint32_t n = 0) {
  // The folder goes through unicode::key, so "/m/A" and "/m/a" give the same identifier for the
  // same n. The file name is passed as it is.
  return ids::item_id_file(unicode::key(dir), name, n).value();
}
dto::ItemId group_item(const std::string& dir, const std::string& group_key, const std::string& ext,
                       std::uint32_t n = 0) {
  // Unlike the folder, group_key and ext are used as given, so callers write them in lower case,
  // as in "movie" and "mkv".
  return ids::item_id_group(unicode::key(dir), group_key, ext, n).value();
}
dto::PartId part(const std::string& dir, const std::string& name, std::uint32_t n = 0) {
  return ids::part_id(unicode::key(dir), name, n).value();
}

std::vector<std::string> names_of(const GroupedItem& item) {
  // Kept in the item's own order and not sorted, so comparing the names also checks the order of
  // the parts.
  std::vector<std::string> out;
  for (const auto& p : item.parts) out.push_back(p.file_name);
  return out;
}

Numbers numbers_of(const GroupedItem& item) {
  Numbers out;
  // Entries stay empty for parts without a number, as in plain items.
  for (const auto& p : item.parts) out.push_back(p.number);
  return out;
}

TEST(Grouping, PartsWithAGap) {
  // Passed in reverse order, so the expected order below has to come from the part numbers.
  const auto items = build({file("/movies", "Movie.Part4.mkv"), file("/movies", "Movie.Part2.mkv"),
                            file("/movies", "Movie.Part1.mkv")});
  ASSERT_EQ(items.size(), 1u);
  const GroupedItem& g = items[0];
  EXPECT_EQ(g.kind, GroupKind::Group);
  EXPECT_FALSE(g.marked_single);
  EXPECT_EQ(g.title, "Movie");
  EXPECT_EQ(g.dir, "/movies");
  // The title keeps the capital letter, while the group key behind the identifier is in lower
  // case.
  EXPECT_EQ(g.id, group_item("/movies", "movie", "mkv"));
  EXPECT_EQ(names_of(g),
            (std::vector<std::string>{"Movie.Part1.mkv", "Movie.Part2.mkv", "Movie.Part4.mkv"}));
  EXPECT_EQ(numbers_of(g), (Numbers{1, 2, 4}));
  // The numbers 1, 2 and 4 leave out just 3.
  EXPECT_EQ(g.missing_parts, (std::vector<std::uint32_t>{3}));
  for (std::uint32_t i = 0; i < g.parts.size(); ++i) {
    // The index is the position in the list and not the part number: Part4 has index 2 but number
    // 4.
    EXPECT_EQ(g.parts[i].index, i);
    EXPECT_EQ(g.parts[i].id, part("/movies", g.parts[i].file_name));
    EXPECT_EQ(g.parts[i].dir, "/movies");
  }
}

TEST(Grouping, KindsOfItems) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
    // Per expected item (any order): kind and the part names in part order.
    std::vector<std::pair<GroupKind, std::vector<std::string>>> items;
  };
  // A part marker such as "cd2" is enough on its own for a marked single. A bare suffix such as
  // "-2" is weaker: it groups only when there are several files and a 1 among them. Two files that
  // both claim number 1 contradict each other, so the group dissolves and its files become plain
  // items. The extension and the tags after the marker must also agree before parts are joined.
  const std::vector<Case> cases = {
      {"extensions differ",
       {"Movie.Part1.mkv", "Movie.Part2.mp4"},
       {{GroupKind::MarkedSingle, {"Movie.Part1.mkv"}},
        {GroupKind::MarkedSingle, {"Movie.Part2.mp4"}}}},
      {"two number ones dissolve",
       {"Movie.cd1.avi", "Movie.part1.avi"},
       {{GroupKind::Plain, {"Movie.cd1.avi"}}, {GroupKind::Plain, {"Movie.part1.avi"}}}},
      {"suffixes 1 and 2",
       {"ABC-123-2.mp4", "ABC-123-1.mp4"},
       {{GroupKind::Group, {"ABC-123-1.mp4", "ABC-123-2.mp4"}}}},
      {"suffixes without a 1",
       {"ABC-123-2.mp4", "ABC-123-3.mp4"},
       {{GroupKind::Plain, {"ABC-123-2.mp4"}}, {GroupKind::Plain, {"ABC-123-3.mp4"}}}},
      {"a lone suffix", {"ABC-123-1.mp4"}, {{GroupKind::Plain, {"ABC-123-1.mp4"}}}},
      {"suffixes join a part group of the same key",
       {"ABC-123-1.mp4", "ABC-123-2.mp4", "ABC-123 part3.mp4"},
       {{GroupKind::Group, {"ABC-123-1.mp4", "ABC-123-2.mp4", "ABC-123 part3.mp4"}}}},
      {"letter and digit suffixes never share a group",
       {"abc123_a.mp4", "abc123_b.mp4", "abc123-1.mp4"},
       {{GroupKind::Group, {"abc123_a.mp4", "abc123_b.mp4"}},
        {GroupKind::Plain, {"abc123-1.mp4"}}}},
      {"a lone part marker", {"Film cd2.mkv"}, {{GroupKind::MarkedSingle, {"Film cd2.mkv"}}}},
      {"different trailing tags",
       {"Film part1 sbs.mkv", "Film part2 ou.mkv"},
       {{GroupKind::MarkedSingle, {"Film part1 sbs.mkv"}},
        {GroupKind::MarkedSingle, {"Film part2 ou.mkv"}}}},
      {"case does not matter",
       {"FILM.PART1.MKV", "film.part2.mkv"},
       {{GroupKind::Group, {"FILM.PART1.MKV", "film.part2.mkv"}}}},
      {"no markers",
       {"One.mkv", "Two.mkv"},
       {{GroupKind::Plain, {"One.mkv"}}, {GroupKind::Plain, {"Two.mkv"}}}},
  };
  for (const auto& c : cases) {
    std::vector<GroupInput> in;
    for (const auto& n : c.names) in.push_back(file("/v", n));
    const auto items = build(in);
    // Multisets, because the table lists the items in any order while build() returns them in
    // display order. Equal entries are still counted.
    std::multiset<std::pair<GroupKind, std::vector<std::string>>> got,
        want(c.items.begin(), c.items.end());
    for (const auto& i : items) {
      got.emplace(i.kind, names_of(i));
      EXPECT_EQ(i.marked_single, i.kind == GroupKind::MarkedSingle) << c.what;
      if (i.kind == GroupKind::Plain) {
        // A plain item takes its identifier from its single file, and its part carries no number,
        // even if the name holds one, as "Movie.cd1.avi" does.
        EXPECT_EQ(i.id, file_item("/v", i.parts[0].file_name)) << c.what;
        EXPECT_FALSE(i.parts[0].number) << c.what;
      } else {
        EXPECT_TRUE(i.parts[0].number) << c.what;
      }
      // Gaps are reported for groups only: "Film cd2.mkv" on its own has number 2 but does not
      // list 1 as missing.
      if (i.kind != GroupKind::Group) {
        EXPECT_TRUE(i.missing_parts.empty()) << c.what;
      }
    }
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(Grouping, Titles) {
  const auto items =
      build({file("/v", "Movie.cd1.avi"), file("/v", "Movie.part1.avi"),
             file("/v/Film (2019)", "Film.2019.Part1.mkv"),
             file("/v/Film (2019)", "Film.2019.Part2.mkv"), file("/v", "Solo - Part 3.mkv"),
             file("/v/Solo", "Solo - Part 3.mkv"), file("/v", "ABC-123-2.mp4")});
  // The set merges equal titles: the seven files give six items but five titles, because both
  // "Solo - Part 3.mkv" files are shown as "Solo". They are therefore counted separately below.
  std::set<std::string> titles;
  for (const auto& i : items) titles.insert(i.title);
  // Dissolved members and plain files keep their full titles; groups take the folder's form
  // when it says the same as the files, else the title without the marker.
  EXPECT_EQ(titles, (std::set<std::string>{"Movie cd1", "Movie part1", "Film (2019)", "Solo",
                                           "ABC-123-2"}));
  const GroupedItem* solo = nullptr;
  int solos = 0;
  for (const auto& i : items) {
    if (i.title == "Solo") {
      solo = &i;
      ++solos;
    }
  }
  EXPECT_EQ(solos, 2);
  // Must hold before the pointer is used, and ASSERT leaves the test if it does not.
  ASSERT_NE(solo, nullptr);
  EXPECT_EQ(solo->kind, GroupKind::MarkedSingle);
  EXPECT_EQ(numbers_of(*solo), (Numbers{3}));
}

TEST(Grouping, SitePrefixes) {
  const std::vector<GroupInput> in = {file("/v", "www.site.com@Movie Part 1.mkv"),
                                      file("/v", "www.site.com@Movie Part 2.mkv")};
  // Stripping changes more than the title: the group key is "movie" as well, so the identifier
  // matches that of files without the prefix.
  const auto stripped = build(in, 0, true);
  ASSERT_EQ(stripped.size(), 1u);
  EXPECT_EQ(stripped[0].title, "Movie");
  EXPECT_EQ(stripped[0].id, group_item("/v", "movie", "mkv"));
  const auto kept = build(in, 0, false);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].title, "www.site.com@Movie");
}

TEST(Grouping, DurationsAndShortClips) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  {
    // Release-code suffixes of short clips are never grouped; part markers are.
    const auto items =
        build({file("/v", "ABC-123-1.mp4", 1, 60.0), file("/v", "ABC-123-2.mp4", 1, 60.0),
               file("/v", "Movie.Part1.mkv", 1, 60.0), file("/v", "Movie.Part2.mkv", 1, 60.0)},
              150);
    // Two plain items for the ABC-123 files and one group for Movie. The group's 120 seconds are
    // the sum of its parts and still lie below the threshold of 150, so it counts as short too.
    ASSERT_EQ(items.size(), 3u);
    for (const auto& i : items) {
      EXPECT_TRUE(i.short_clip) << i.title;
      if (i.title == "Movie") {
        EXPECT_EQ(i.kind, GroupKind::Group);
        EXPECT_EQ(i.duration_sec, 120.0);
      } else {
        EXPECT_EQ(i.kind, GroupKind::Plain) << i.title;
        EXPECT_EQ(i.duration_sec, 60.0);
      }
    }
  }
  {
    // Threshold 0: nothing is demoted and nothing is short.
    const auto items =
        build({file("/v", "ABC-123-1.mp4", 1, 60.0), file("/v", "ABC-123-2.mp4", 1, 60.0)}, 0);
    // These two files stay separate above with a threshold of 150; here they form one group.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].short_clip);
    EXPECT_EQ(items[0].kind, GroupKind::Group);
  }
  {
    // A NaN threshold is off as well.
    const auto items = build({file("/v", "a.mp4", 1, 1.0)}, nan);
    EXPECT_FALSE(items[0].short_clip);
  }
  struct Case {
    std::vector<std::optional<double>> durations;
    std::optional<double> total;
  };
  // A total exists only if the duration of every part is valid. One that is missing, NaN, infinite
  // or negative leaves the sum empty instead of counting as 0. Zero is valid, with either sign, so
  // {-0.0, 5.0} adds up to 5.
  const std::vector<Case> cases = {
      {{10.0, 20.0}, 30.0},         {{10.0, std::nullopt}, std::nullopt},
      {{10.0, nan}, std::nullopt},  {{10.0, inf}, std::nullopt},
      {{10.0, -1.0}, std::nullopt}, {{0.0, 5.0}, 5.0},
      {{-0.0, 5.0}, 5.0},
  };
  for (const auto& c : cases) {
    std::vector<GroupInput> in;
    for (std::size_t i = 0; i < c.durations.size(); ++i) {
      // The numbers start at 1, so the two files become Part1 and Part2 of one group.
      in.push_back(file("/v", "Clip.Part" + std::to_string(i + 1) + ".mp4", 1, c.durations[i]));
    }
    const auto items = build(in, 150);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].duration_sec, c.total);
    // The totals in the table, 30 and 5, lie below 150, so here an item is short exactly when its
    // total is known. An unknown total never makes a short clip.
    EXPECT_EQ(items[0].short_clip, c.total.has_value());
    for (std::size_t i = 0; i < c.durations.size(); ++i) {
      // Only the invalid value is dropped: with {10, NaN} the first part keeps its 10 seconds
      // although the item has no total.
      EXPECT_EQ(items[0].parts[i].duration_sec.has_value(), is_valid_duration(c.durations[i]));
    }
  }
  // A single part keeps the sign of a negative zero.
  const auto zero = build({file("/v", "z.mp4", 1, -0.0)});
  ASSERT_TRUE(zero[0].duration_sec);
  // The sign needs its own check, since -0.0 == 0.0 holds. Adding the value to a sum that starts
  // at 0.0 would give +0.0 and lose it.
  EXPECT_TRUE(std::signbit(*zero[0].duration_sec));
}

TEST(Grouping, AddedTimeIsTheNewestPart) {
  // The newest part is the middle one, so taking the time of the first or the last part would
  // fail.
  const auto items = build({file("/v", "Movie.Part1.mkv", 500), file("/v", "Movie.Part2.mkv", 900),
                            file("/v", "Movie.Part3.mkv", 700)});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].added_ms, 900);
}

TEST(Grouping, DuplicateInputsCountOnce) {
  struct Case {
    std::string what;
    GroupInput first;
    GroupInput second;
    // Which one is used; 0 means neither is a title (the hidden one won).
    int winner;
  };
  // The cases run down the order of precedence: added time, size, having a duration, the longer
  // duration, being visible. In the first one the file from 2000 wins although it is smaller and
  // shorter, so a later criterion counts only when the earlier ones tie.
  const std::vector<Case> cases = {
      {"newer wins", file("/v", "a.mkv", 2000, 1.0, 10), file("/v", "a.mkv", 1000, 2.0, 20), 1},
      {"newer wins second", file("/v", "a.mkv", 1000, 1.0, 20), file("/v", "a.mkv", 2000, 2.0, 10),
       2},
      {"larger wins", file("/v", "a.mkv", 1000, 1.0, 10), file("/v", "a.mkv", 1000, 2.0, 20), 2},
      {"probed wins", file("/v", "a.mkv", 1000, std::nullopt, 10),
       file("/v", "a.mkv", 1000, 2.0, 10), 2},
      {"longer wins", file("/v", "a.mkv", 1000, 3.0, 10), file("/v", "a.mkv", 1000, 2.0, 10), 1},
      {"visible wins", file("/v", "a.mkv", 1000, 2.0, 10, true),
       file("/v", "a.mkv", 1000, 2.0, 10, false), 2},
      {"newer hidden wins and hides", file("/v", "a.mkv", 1000, 2.0, 10, false),
       file("/v", "a.mkv", 2000, 2.0, 10, true), 0},
  };
  for (const auto& c : cases) {
    // Both input orders must give the same winner, otherwise the result would depend on how the
    // folder was read.
    for (const bool swapped : {false, true}) {
      const auto items = swapped ? build({c.second, c.first}) : build({c.first, c.second});
      // The winner is chosen before hidden files are left out. The newer hidden entry wins and is
      // then dropped, and the older visible one does not come back in its place.
      if (c.winner == 0) {
        EXPECT_TRUE(items.empty()) << c.what;
        continue;
      }
      ASSERT_EQ(items.size(), 1u) << c.what;
      // The number refers to the fields of the case and not to the position in the input, so it
      // holds for the swapped run too.
      const GroupInput& w = c.winner == 1 ? c.first : c.second;
      const GroupedPart& p = items[0].parts[0];
      EXPECT_EQ(p.added_ms, w.added_ms) << c.what;
      EXPECT_EQ(p.size, w.size) << c.what;
      EXPECT_EQ(p.duration_sec, w.duration_sec) << c.what;
    }
  }
  // +0 beats -0 in the total order of durations.
  const auto items = build({file("/v", "a.mkv", 1, -0.0), file("/v", "a.mkv", 1, 0.0)});
  // The two zeros compare equal with ==, so without a total order the input order would decide
  // which one is kept.
  ASSERT_TRUE(items[0].parts[0].duration_sec);
  EXPECT_FALSE(std::signbit(*items[0].parts[0].duration_sec));
  // Same name in another folder is another file.
  EXPECT_EQ(build({file("/v", "a.mkv"), file("/w", "a.mkv")}).size(), 2u);
}

TEST(Grouping, NonCandidatesAreLeftOut) {
  // Each of the first eight files fails for its own reason. "done.mkv" is a normal name and is
  // left out only because "done.mkv.part" lies beside it.
  const auto items =
      build({file("/v", "empty.mkv", 1, 1.0, 0), file("/v", "hidden.mkv", 1, 1.0, 10, true),
             file("/v", "film.mkv.part"), file("/v", "done.mkv"), file("/v", "done.mkv.part"),
             file("/v", "notes.txt"), file("/v", "bad\xFF.mkv"), file("/v", ".dot.mkv"),
             file("/v", "ok.mkv")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].parts[0].file_name, "ok.mkv");
}

TEST(Grouping, DisplayOrder) {
  // Newest first: "New" at 9, then the five files at 5, then "Old" at 1. Among equal times the
  // titles are compared without regard to case and with numbers by value, so "A" comes before "b"
  // and "Clip 2" before "Clip 10".
  const auto items =
      build({file("/v", "Clip 10.mp4", 5), file("/v", "Clip 2.mp4", 5), file("/v", "Old.mp4", 1),
             file("/v", "New.mp4", 9), file("/v", "b.mp4", 5), file("/v", "A.mp4", 5),
             file("/w", "clip 2.mp4", 5)});
  std::vector<std::string> titles;
  for (const auto& i : items) titles.push_back(i.title);
  ASSERT_EQ(titles.size(), 7u);
  EXPECT_EQ(titles[0], "New");
  EXPECT_EQ(titles[1], "A");
  EXPECT_EQ(titles[2], "b");
  // "Clip 2" and "clip 2" tie in natural order; the identifier decides.
  EXPECT_EQ(std::set<std::string>(titles.begin() + 3, titles.begin() + 5),
            (std::set<std::string>{"Clip 2", "clip 2"}));
  // This pair can appear either way round in the titles, so the test checks the order of the
  // identifiers instead of fixing one spelling first.
  EXPECT_LT(items[3].id, items[4].id);
  EXPECT_EQ(titles[5], "Clip 10");
  EXPECT_EQ(titles[6], "Old");
}

TEST(Grouping, FoldersThatDifferOnlyByCase) {
  const auto items = build({file("/m/a", "Film.mkv"), file("/m/A", "Film.mkv"),
                            file("/m/A", "Movie.Part1.mkv"), file("/m/A", "Movie.Part2.mkv"),
                            file("/m/a", "Movie.Part1.mkv"), file("/m/a", "Movie.Part2.mkv")});
  // Each folder yields one film and one group: files are not grouped across folders whose names
  // differ only by case.
  ASSERT_EQ(items.size(), 4u);
  std::set<dto::ItemId> item_ids;
  std::set<dto::PartId> part_ids;
  for (const auto& i : items) {
    item_ids.insert(i.id);
    for (const auto& p : i.parts) part_ids.insert(p.id);
  }
  EXPECT_EQ(item_ids.size(), 4u);
  EXPECT_EQ(part_ids.size(), 6u);
  // "/m/A" sorts before "/m/a": it keeps the plain identifiers, the other gets n = 1.
  for (const auto& i : items) {
    // Both folders have the same key, so without n their identifiers would be equal. The number
    // goes into the item and its parts alike.
    const std::uint32_t n = i.dir == "/m/A" ? 0 : 1;
    if (i.kind == GroupKind::Plain) {
      EXPECT_EQ(i.id, file_item(i.dir, "Film.mkv", n));
    } else {
      EXPECT_EQ(i.id, group_item(i.dir, "movie", "mkv", n));
    }
    for (const auto& p : i.parts) EXPECT_EQ(p.id, part(i.dir, p.file_name, n));
  }
}

TEST(Grouping, ManyHoldersOfOneIdentifier) {
  std::vector<GroupInput> in;
  // Pushed in the reverse of byte order, so numbering by arrival would give the wrong n.
  for (const std::string dir : {"/ab", "/aB", "/Ab", "/AB"}) in.push_back(file(dir, "x.mkv"));
  const auto items = build(in);
  ASSERT_EQ(items.size(), 4u);
  // Byte order of the folders: /AB, /Ab, /aB, /ab get n = 0, 1, 2, 3.
  const std::vector<std::string> dirs = {"/AB", "/Ab", "/aB", "/ab"};
  for (const auto& i : items) {
    // The position in dirs is the expected n: "/aB" stands at index 2 and so gets n = 2.
    const auto n =
        static_cast<std::uint32_t>(std::find(dirs.begin(), dirs.end(), i.dir) - dirs.begin());
    EXPECT_EQ(i.id, file_item(i.dir, "x.mkv", n)) << i.dir;
    EXPECT_EQ(i.parts[0].id, part(i.dir, "x.mkv", n)) << i.dir;
  }
}

// A varied library: groups, gaps, suffixes, dissolved groups, duplicates, case-twin folders,
// short clips and ties in the display order.
std::vector<GroupInput> varied_library() {
  // Of the four "Dup.mkv" entries, the one with time 70, size 20 and a duration of 5 wins; the
  // entry from 60 loses although it is larger and longer. "Hidden", "Empty" and "Next" yield no
  // items, the last because of its ".part" neighbour.
  std::vector<GroupInput> in = {
      file("/m/A", "Film.mkv", 10),
      file("/m/a", "Film.mkv", 10),
      file("/m/A", "Movie.Part1.mkv", 20, 100.0),
      file("/m/A", "Movie.Part2.mkv", 20, 100.0),
      file("/m/A", "Movie.Part4.mkv", 20, 100.0),
      file("/m/a", "Movie.Part1.mkv", 20),
      file("/m/a", "Movie.Part2.mkv", 20),
      file("/m", "Movie.cd1.avi", 30),
      file("/m", "Movie.part1.avi", 30),
      file("/m", "ABC-123-1.mp4", 40, 60.0),
      file("/m", "ABC-123-2.mp4", 40, 60.0),
      file("/m", "XYZ-555-1.mp4", 40, 400.0),
      file("/m", "XYZ-555-2.mp4", 40, 400.0),
      file("/m", "XYZ-555 part3.mp4", 40, 400.0),
      file("/m", "Clip 2.mp4", 50),
      file("/m", "Clip 10.mp4", 50),
      file("/m", "clip 2.MP4", 50),
      file("/m/Film (2019)", "Film.2019.cd1.mkv", 60),
      file("/m/Film (2019)", "Film.2019.cd2.mkv", 60),
      file("/m", "Dup.mkv", 70, 5.0, 10),
      file("/m", "Dup.mkv", 70, 5.0, 20),
      file("/m", "Dup.mkv", 60, 9.0, 30),
      file("/m", "Dup.mkv", 70, std::nullopt, 20),
      file("/m", "Lone Part 2.mkv", 80),
      file("/m", "Hidden.mkv", 80, 1.0, 10, true),
      file("/m", "Empty.mkv", 80, 1.0, 0),
      file("/m", "Next.mkv", 80),
      file("/m", "Next.mkv.part", 80),
  };
  return in;
}

TEST(Grouping, OutputDoesNotDependOnInputOrder) {
  std::vector<GroupInput> in = varied_library();
  const auto expected = build(in, 150);
  // With the threshold of 150: two Film items, two Movie groups, two dissolved Movie files, two
  // short ABC files, one XYZ group, three clips, and one item each for Film (2019), Dup and Lone.
  ASSERT_EQ(expected.size(), 15u);
  // A fixed seed, so a failing round can be repeated with the same standard library.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::shuffle(in.begin(), in.end(), rng);
    ASSERT_EQ(build(in, 150), expected) << "round " << round;
  }
  // Every permutation of a small folder with a duplicate pair.
  std::vector<GroupInput> small = {file("/s", "A.Part1.mkv", 1), file("/s", "A.Part2.mkv", 2),
                                   file("/s", "A.Part2.mkv", 2, 3.0), file("/s", "B.mkv", 2),
                                   file("/S", "B.mkv", 2)};
  // next_permutation returns false after the last arrangement in sorted order, so the list has to
  // start sorted for the loop to reach all 120. The do-while form also covers the starting order.
  std::vector<std::size_t> perm = {0, 1, 2, 3, 4};
  const auto small_expected = build(small);
  do {
    std::vector<GroupInput> p;
    for (const auto i : perm) p.push_back(small[i]);
    ASSERT_EQ(build(p), small_expected);
  } while (std::next_permutation(perm.begin(), perm.end()));
}

TEST(Grouping, IdentifiersAreUniqueAndValid) {
  // This library has folders that differ only by case and dissolved groups, which are the inputs
  // most likely to produce the same identifier twice.
  const auto items = build(varied_library(), 150);
  std::set<std::string> seen_items, seen_parts;
  for (const auto& i : items) {
    EXPECT_TRUE(dto::ids::is_valid_id(i.id.view(), "i_"));
    // insert() reports false in second if the text is already there, so a repeated identifier
    // fails at the item that repeats it.
    EXPECT_TRUE(seen_items.insert(i.id.text()).second) << i.id;
    // An item without parts would pass the loop below unnoticed, and other tests read parts[0]
    // directly.
    ASSERT_FALSE(i.parts.empty());
    for (const auto& p : i.parts) {
      EXPECT_TRUE(dto::ids::is_valid_id(p.id.view(), "p_"));
      // The set lives outside the item loop, so part identifiers must differ across the whole
      // library and not just within one item.
      EXPECT_TRUE(seen_parts.insert(p.id.text()).second) << p.id;
    }
  }
}

TEST(Grouping, EmptyInput) { EXPECT_TRUE(build({}).empty()); }

}  // namespace
}  // namespace keel::core::rules::group
