/*
 * Checks an ordering of names in which runs of digits compare by value and the text between them
 * compares without case or accents. The same order is reached in three ways: natural_cmp on raw
 * names, natural_cmp_folded on names folded beforehand, and NaturalKey, which folds once and can
 * then be compared many times. Fixed examples set the rules, and random names from fixed seeds
 * then check that the three ways agree and that the order is fit for sorting.
 */
#include "keel/core/rules/natural_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::order {
namespace {

// std::weak_ordering has no stream output, so failure messages need this text. Its values can be
// compared only with a literal 0.
const char* name_of(std::weak_ordering o) {
  if (o < 0) return "less";
  if (o > 0) return "greater";
  return "equivalent";
}

struct Case {
  std::string a;
  std::string b;
  std::weak_ordering expected;
};

TEST(NaturalCmp, Examples) {
  // d30 is 30 nines and d31 is 1 followed by 30 zeros, exactly one more. Both are far beyond 64
  // bits, so a comparison that converted digit runs to an integer would overflow on them.
  const std::string d30(30, '9');
  const std::string d31 = "1" + std::string(30, '0');
  // Leading zeros do not count, and no tie-break follows: "a01" and "a1" are equivalent though
  // their bytes differ. In the row with "2" and "10" after d31, the digits join the run before
  // them, giving 32 against 33 digits, and the longer run is the larger number. Where one text run
  // is a prefix of the other, the shorter comes first.
  const std::vector<Case> cases = {
      {"Part 2", "Part 10", std::weak_ordering::less},
      {"a01", "a1", std::weak_ordering::equivalent},
      {"10", "a", std::weak_ordering::less},
      {"", "x", std::weak_ordering::less},
      {"", "", std::weak_ordering::equivalent},
      {"\u00C9mile 3", "emile 003", std::weak_ordering::equivalent},
      {"film " + d30, "film " + d31, std::weak_ordering::less},
      {"film " + d31, "film " + d30, std::weak_ordering::greater},
      {"x" + d31 + "2", "x" + d31 + "10", std::weak_ordering::less},
      {"007", "7", std::weak_ordering::equivalent},
      {"000", "0", std::weak_ordering::equivalent},
      {"0", "", std::weak_ordering::greater},
      {"CLIP", "clip", std::weak_ordering::equivalent},
      {"Cafe\u0301", "caf\u00E9", std::weak_ordering::equivalent},
      {"Clip 2", "Clip 10", std::weak_ordering::less},
      {"a", "ab", std::weak_ordering::less},
      {"a1", "ab", std::weak_ordering::less},      // text run "a" is a prefix of "ab"
      {"a 2", "a2", std::weak_ordering::greater},  // text run "a" is a prefix of "a "
      {"b", "a10", std::weak_ordering::greater},
      {"Z", "a", std::weak_ordering::greater},    // case never decides
      {"\u00E9", "f", std::weak_ordering::less},  // é folds to e
      {"\u00DF", "ss", std::weak_ordering::equivalent},
      {"x\u0661", "x1", std::weak_ordering::greater},  // Arabic-Indic digit is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(natural_cmp(c.a, c.b), c.expected)
        << c.a << " vs " << c.b << ": " << name_of(natural_cmp(c.a, c.b));
    // 0 <=> x turns less into greater and leaves equivalent alone, which is what swapping the
    // arguments must do.
    EXPECT_EQ(natural_cmp(c.b, c.a), 0 <=> c.expected) << c.b << " vs " << c.a;
    EXPECT_EQ(NaturalKey(c.a) <=> NaturalKey(c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(NaturalCmp, FoldedVariantTakesFoldKeys) {
  // Digit runs still compare by value here: 3 equals 003. Only the folding is left to the caller.
  EXPECT_EQ(natural_cmp_folded("emile 3", "emile 003"), std::weak_ordering::equivalent);
  // Not folded: the bytes decide.
  EXPECT_EQ(natural_cmp_folded("B", "a"), std::weak_ordering::less);
  EXPECT_EQ(NaturalKey("\u00C9mile").folded(), "emile");
}

TEST(NaturalCmp, SortsNames) {
  std::vector<std::string> names = {"Clip 10",   "clip 9", "Clip 2", "\u00C9t\u00E9", "Ete 1",
                                    "10 Things", "2 Fast", "alpha",  "Alpha 1",       "alpha 01a"};
  std::vector<NaturalKey> keys;
  // The sort moves indices, so names and keys stay paired by position and each key is built once
  // rather than at every comparison.
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    keys.emplace_back(names[i]);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string> sorted;
  for (auto i : order) sorted.push_back(names[i]);
  const std::vector<std::string> expected = {"2 Fast",        "10 Things", "alpha",  "Alpha 1",
                                             "alpha 01a",     "Clip 2",    "clip 9", "Clip 10",
                                             "\u00C9t\u00E9", "Ete 1"};
  EXPECT_EQ(sorted, expected);
}

// Random names over an alphabet chosen to collide: digits with leading zeros, case pairs,
// composed and decomposed accents, ß and ss, the Kelvin sign.
std::vector<std::string> random_names(std::size_t count, unsigned seed) {
  // The lone combining accent attaches to whatever piece was drawn before it, so it can form
  // accented letters that are not in the list, or stand at the start of a name.
  const std::vector<std::string> pieces = {
      "0", "1",      "2", "9",      "00",      "10",     "a", "A",     "b",
      "B", "e",      "E", "\u00E9", "e\u0301", "\u00C9", "s", "ss",    "\u00DF",
      "k", "\u212A", " ", "-",      ".",       "\u0301", "z", "\u0661"};
  std::mt19937 rng(seed);
  // A name has 0 to 6 pieces, so the empty name can turn up too.
  std::uniform_int_distribution<std::size_t> len(0, 6);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    const std::size_t n = len(rng);
    for (std::size_t k = 0; k < n; ++k) s += pieces[pick(rng)];
    out.push_back(s);
  }
  return out;
}

TEST(NaturalCmp, IsAStrictWeakOrdering) {
  const auto names = random_names(120, 20240601);
  const std::size_t n = names.size();
  // Results are kept in a table because the triple loop below visits 120 * 120 * 120 = 1,728,000
  // combinations; with it, natural_cmp runs only 14,400 times.
  std::vector<std::vector<std::weak_ordering>> cmp(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) cmp[i].push_back(natural_cmp(names[i], names[j]));
  }
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(cmp[i][i], std::weak_ordering::equivalent) << names[i];  // irreflexive
    for (std::size_t j = 0; j < n; ++j) {
      ASSERT_EQ(cmp[j][i], 0 <=> cmp[i][j]) << names[i] << " / " << names[j];  // asymmetric
      // Names with one key are the same name: they never compare unequal.
      if (unicode::key(names[i]) == unicode::key(names[j])) {
        ASSERT_EQ(cmp[i][j], std::weak_ordering::equivalent) << names[i] << " / " << names[j];
      }
      // The precomputed key gives the same answer.
      ASSERT_EQ(NaturalKey(names[i]) <=> NaturalKey(names[j]), cmp[i][j]);
    }
  }
  // std::sort and std::stable_sort require a strict weak ordering; with a comparison that breaks
  // these rules their behaviour is undefined.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        // Transitivity of less and of equivalence.
        if (std::is_lt(cmp[i][j]) && std::is_lt(cmp[j][k])) {
          ASSERT_TRUE(std::is_lt(cmp[i][k])) << names[i] << " / " << names[k];
        }
        if (std::is_eq(cmp[i][j]) && std::is_eq(cmp[j][k])) {
          ASSERT_TRUE(std::is_eq(cmp[i][k])) << names[i] << " / " << names[k];
        }
        // Equivalent names must be interchangeable: "a1" equals "a01" and "a01" is less than "a2",
        // so "a1" has to be less than "a2" as well.
        if (std::is_eq(cmp[i][j]) && std::is_lt(cmp[j][k])) {
          ASSERT_TRUE(std::is_lt(cmp[i][k])) << names[i] << " / " << names[k];
        }
      }
    }
  }
}

TEST(NaturalCmp, AsciiFastPathAgreesWithFolding) {
  // Pure ASCII pairs take the in-place path; comparing their fold keys must give the same.
  std::mt19937 rng(7);
  // The signs lie on different sides of the digits and letters. "_" comes after "Z" but before "z"
  // in ASCII, so a fast path that compared capitals without lowering them would be caught.
  const std::string alphabet = "aAbBzZ0019 -._~";
  std::uniform_int_distribution<std::size_t> len(0, 8), pick(0, alphabet.size() - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string a, b;
    // len(rng) is drawn once, when k is set; the loop then counts down, so a length of 0 gives an
    // empty string.
    for (std::size_t k = len(rng); k > 0; --k) a.push_back(alphabet[pick(rng)]);
    for (std::size_t k = len(rng); k > 0; --k) b.push_back(alphabet[pick(rng)]);
    ASSERT_EQ(natural_cmp(a, b), natural_cmp_folded(unicode::fold(a), unicode::fold(b)))
        << a << " / " << b;
  }
}

}  // namespace
}  // namespace keel::core::rules::order
