/*
 * Tests an index whose copies share their storage and which is changed through an editor that
 * produces a new index. An editor starts from a base, takes puts and erases, and done, called on
 * the moved editor, yields the result while the base keeps its contents. The tests follow single
 * keys, compare long random runs with a std::map, and check by address that unchanged entries are
 * shared. The last ones use entries that take the key from the value instead of storing it.
 */
#include "keel/core/library/shared_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

namespace {

using keel::core::library::SharedIndex;
using Index = SharedIndex<std::string, int>;

// Copying into a sorted map makes the comparison independent of the order in which for_each visits
// the entries.
std::map<std::string, int> contents(const Index& index) {
  std::map<std::string, int> out;
  index.for_each([&](const std::string& k, int v) { out.emplace(k, v); });
  return out;
}

// Fills an index from nothing in one edit, which gives the tests a base and also something to
// compare an index built in steps with.
Index of(const std::map<std::string, int>& entries) {
  Index::Editor e{Index{}};
  for (const auto& [k, v] : entries) e.put(k, v);
  return std::move(e).done();
}

// Changes to one key within one editor: the last one wins, whatever came before.
TEST(SharedIndexEditor, TheLastChangeOfAKeyWins) {
  // The changes are applied in order within one editor; expected is what a lookup finds after
  // done.
  struct Case {
    const char* name;
    bool in_base;
    std::vector<std::optional<int>> changes;  // none: erase
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"put new", false, {1}, 1},
      {"put over", true, {1}, 1},
      {"erase", true, {std::nullopt}, std::nullopt},
      {"erase absent", false, {std::nullopt}, std::nullopt},
      {"put then erase", false, {1, std::nullopt}, std::nullopt},
      {"erase then put", true, {std::nullopt, 2}, 2},
      {"put twice", true, {1, 2}, 2},
      {"erase put erase", true, {std::nullopt, 3, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base value 9 is never put by a case, so a stale value would be noticed. The entry named
    // other is never edited and has to survive each case.
    const Index base = of(c.in_base ? std::map<std::string, int>{{"k", 9}, {"other", 7}}
                                    : std::map<std::string, int>{{"other", 7}});
    Index::Editor e{base};
    for (const auto& change : c.changes) {
      if (change) {
        e.put("k", *change);
      } else {
        e.erase("k");
      }
      // Lookups while editing see the changes made so far.
      const int* seen = e.find("k");
      // Checked after each step, not just at the end: for erase, put 3, erase, the lookups give
      // nothing, 3 and nothing.
      EXPECT_EQ(seen ? std::optional<int>(*seen) : std::nullopt, change);
    }
    const Index after = std::move(e).done();
    const int* found = after.find("k");
    EXPECT_EQ(found ? std::optional<int>(*found) : std::nullopt, c.expected);
    ASSERT_NE(after.find("other"), nullptr);
    // One for the untouched entry, plus one if k is left. Erasing an absent key must not lower the
    // count.
    EXPECT_EQ(after.size(), c.expected ? 2u : 1u);
    // The base is never changed.
    EXPECT_EQ(base.size(), c.in_base ? 2u : 1u);
    EXPECT_EQ(base.find("k") != nullptr, c.in_base);
  }
}

// Many random edits over many shards, in rounds on top of each other, against a plain map.
TEST(SharedIndexEditor, RoundsOfEditsMatchAPlainMap) {
  // A fixed seed repeats the same edits on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::map<std::string, int> expected;
  Index index;
  for (int round = 0; round < 6; ++round) {
    // Index and map are both copied before the edits, so that a write leaking into storage shared
    // with the earlier index shows up as a difference below.
    const Index before = index;
    const auto before_contents = expected;
    Index::Editor e{index};
    // The first round fills the index with 5000 draws from 6000 keys; later rounds make between 1
    // and 3000 changes, so small and large edits on a full index both occur.
    const int changes = round == 0 ? 5000 : 1 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < changes; ++i) {
      const std::string key = "key" + std::to_string(rng() % 6000);
      // About one change in four is an erase, and some hit a key that is absent, which must do
      // nothing on either side.
      if (rng() % 4 == 0) {
        e.erase(key);
        expected.erase(key);
      } else {
        const int v = static_cast<int>(rng() % 1000);
        e.put(key, v);
        expected.insert_or_assign(key, v);
      }
    }
    index = std::move(e).done();
    EXPECT_EQ(index.size(), expected.size());
    EXPECT_EQ(contents(index), expected);
    for (const auto& [k, v] : expected) {
      const int* found = index.find(k);
      ASSERT_NE(found, nullptr) << k;
      EXPECT_EQ(*found, v);
    }
    // The index it started from still holds what it held.
    EXPECT_EQ(contents(before), before_contents);
    EXPECT_EQ(before.size(), before_contents.size());
  }
  // Equality goes by contents, not history: one side grew over six rounds, the other is built in a
  // single edit.
  EXPECT_EQ(index, of(expected));
}

TEST(SharedIndexEditor, AnEditorWithoutChangesSharesEveryShard) {
  const Index base = of({{"a", 1}, {"b", 2}});
  Index::Editor e{base};
  EXPECT_EQ(*e.find("a"), 1);
  const Index same = std::move(e).done();
  EXPECT_EQ(same, base);
  EXPECT_EQ(same.find("a"), base.find("a"));  // the very entry, not a copy
}

// Values that name their own key: the index keeps no copy of the key.
struct Record {
  std::string id;
  int value = 0;
};
using RecordPtr = std::shared_ptr<const Record>;
// The call operator gives the key a value names. The names function tells whether a value belongs
// under a key, and answers false for a null pointer instead of reading through it.
struct RecordIdOf {
  const std::string& operator()(const RecordPtr& r) const { return r->id; }
  static bool names(const RecordPtr& r, const std::string& id) { return r && r->id == id; }
};
using SelfKeyed =
    SharedIndex<std::string, RecordPtr, std::hash<std::string>,
                keel::core::library::SelfKeyedEntries<std::string, RecordPtr, RecordIdOf>>;

RecordPtr record(std::string id, int value) {
  return std::make_shared<const Record>(Record{std::move(id), value});
}

TEST(SharedIndexEditor, SelfKeyedValuesAreFoundByTheKeyTheyName) {
  SelfKeyed::Editor e{SelfKeyed{}};
  for (int i = 0; i < 3000; ++i) e.put("id" + std::to_string(i), record("id" + std::to_string(i), i));
  const SelfKeyed base = std::move(e).done();
  ASSERT_EQ(base.size(), 3000u);

  SelfKeyed::Editor change{base};
  change.erase("id7");
  change.put("id8", record("id8", -8));
  const SelfKeyed changed = std::move(change).done();
  // 3000 less the erased id7; putting id8 again replaces its record and adds nothing.
  EXPECT_EQ(changed.size(), 2999u);
  EXPECT_EQ(changed.find("id7"), nullptr);
  EXPECT_EQ((*changed.find("id8"))->value, -8);
  EXPECT_EQ((*changed.find("id2999"))->value, 2999);
  // The base is untouched, and the unchanged records are the same objects.
  EXPECT_EQ((*base.find("id7"))->value, 7);
  EXPECT_EQ((*base.find("id8"))->value, 8);
  // This compares the shared pointers themselves, so an equal copy of the record would not pass.
  EXPECT_EQ(*changed.find("id9"), *base.find("id9"));
  std::size_t seen = 0;
  changed.for_each([&](const std::string& key, const RecordPtr& r) {
    // The visitor still gets a key, although the entry stores just the record.
    EXPECT_EQ(key, r->id);
    ++seen;
  });
  EXPECT_EQ(seen, 2999u);
  EXPECT_FALSE(changed == base);
  EXPECT_EQ(base, base);
}

TEST(SharedIndexEditor, ASelfKeyedValueUnderAnotherKeyIsRefused) {
  SelfKeyed::Editor e{SelfKeyed{}};
  EXPECT_THROW(e.put("a", record("b", 1)), std::invalid_argument);
  EXPECT_THROW(e.put("a", nullptr), std::invalid_argument);
  // A refused put leaves nothing behind, and the editor can still be finished after the exception.
  EXPECT_EQ(std::move(e).done().size(), 0u);
}

}  // namespace
