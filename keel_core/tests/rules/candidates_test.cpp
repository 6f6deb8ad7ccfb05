/*
 * Checks which file names count as videos, which folders are skipped, and how names are normalised
 * and split for those rules. Small helpers call is_candidate with harmless defaults, so a test
 * varies just the name, the size or the neighbouring files. The word lists below are written in
 * lower case and upper() derives the other spelling, which shows that case plays no part. Tables
 * of single examples then cover the edges: leading and trailing dots, combining accents and bytes
 * that are not UTF-8.
 */
#include "keel/core/rules/candidates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keel::core::rules::candidates {
namespace {

std::string upper(std::string s) {
  for (char& c : s) {
    // Only ASCII letters move, by 32: 'm' (109) becomes 'M' (77). Digits, punctuation and the
    // bytes of longer UTF-8 characters stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

bool candidate(const std::string& name, std::optional<std::uint64_t> size = 1000) {
  // The default size is not zero, the sibling set is empty and the hidden flag is off, so the name
  // alone decides.
  return is_candidate(name, size, SiblingSet{}, false);
}

bool candidate_beside(const std::string& name, const std::vector<std::string>& folder) {
  SiblingSet siblings;
  for (const auto& n : folder) siblings.add_name(n);
  // The file itself joins the set, as in a real folder listing, so a name must not block itself.
  siblings.add_name(name);
  return is_candidate(name, 1000, siblings, false);
}

// The order matters: it is compared element by element with kVideoExtensions.
const std::vector<std::string> kExtensions = {"mp4", "m4v",  "mov",  "mkv", "mk3d", "ts",  "m2ts",
                                              "mts", "avi",  "wmv",  "asf", "flv",  "3gp", "webm",
                                              "ogv", "divx", "rmvb", "mpg", "mpeg", "iso", "bdmv"};

const std::vector<std::string> kSuffixes = {".part",     ".crdownload", ".tmp",     ".temp",
                                            ".!qb",      ".!ut",        ".bc!",     ".aria2",
                                            ".download", ".filepart",   ".partial", ".opdownload"};

const std::vector<std::string> kJunk = {"thumbs.db", "ehthumbs.db", "ehthumbs_vista.db",
                                        "desktop.ini"};

// Spelled in lower case, since the test passes each name both as it is here and in upper case. The
// order, by length, has no effect on the tests.
const std::vector<std::string> kIgnored = {"@tmp",
                                           "bdmv",
                                           "@eadir",
                                           "#recycle",
                                           "@recycle",
                                           "recycler",
                                           "__macosx",
                                           "#snapshot",
                                           "lost+found",
                                           "certificate",
                                           "$recycle.bin",
                                           "temporary items",
                                           "@recently-snapshot",
                                           "network trash folder",
                                           "system volume information"};

TEST(Candidates, EveryVideoExtension) {
  for (const auto& ext : kExtensions) {
    EXPECT_TRUE(candidate("clip." + ext)) << ext;
    EXPECT_TRUE(candidate("Clip." + upper(ext))) << ext;
    // One letter more, as in "mp4x", must fail, so the whole extension is compared and not just
    // its beginning.
    EXPECT_FALSE(candidate("clip." + ext + "x")) << ext;
  }
  for (const std::string other : {"txt", "nfo", "srt", "jpg", "mp3", "m4a", "part", "mp", "mkv2"}) {
    EXPECT_FALSE(candidate("clip." + other)) << other;
  }
  // This form of std::equal also returns false when the lengths differ, so an extension added on
  // one side only is noticed.
  EXPECT_TRUE(std::equal(kExtensions.begin(), kExtensions.end(), kVideoExtensions.begin(),
                         kVideoExtensions.end()));
}

TEST(Candidates, EveryPartialDownloadSuffix) {
  for (const auto& s : kSuffixes) {
    EXPECT_FALSE(candidate("Movie.mkv" + s)) << s;
    EXPECT_FALSE(candidate("Movie.mkv" + upper(s))) << s;
    // A download of this very file beside it, in any case.
    EXPECT_FALSE(candidate_beside("Movie.mkv", {"Movie.mkv" + s})) << s;
    EXPECT_FALSE(candidate_beside("Movie.mkv", {"MOVIE.MKV" + upper(s)})) << s;
  }
  // A neighbour blocks only when its name is this full name plus a download suffix: ".txt" is no
  // such suffix, and "Other.mkv.part" belongs to another file.
  EXPECT_TRUE(candidate_beside("Movie.mkv", {"Movie.mkv.txt", "Other.mkv.part", "Movie.mkv"}));
  // "Movie.part" lacks the ".mkv", so it is not a download of "Movie.mkv".
  EXPECT_TRUE(candidate_beside("Movie.mkv", {"Movie.part"}));
}

TEST(Candidates, EveryJunkName) {
  for (const auto& j : kJunk) {
    EXPECT_FALSE(candidate(j)) << j;
    EXPECT_FALSE(candidate(upper(j))) << j;
  }
  EXPECT_FALSE(candidate("Thumbs.db"));
  EXPECT_FALSE(candidate("Desktop.ini"));
}

TEST(Candidates, Examples) {
  struct Case {
    std::string name;
    bool expected;
  };
  // Trailing dots and spaces do not count: "Film.mkv. . " is judged as "Film.mkv". One leading dot
  // hides a file, while two or more do not, provided an extension follows: "..mkv" passes and
  // "..." does not.
  const std::vector<Case> cases = {
      {"Movie.MKV", true},
      {"Movie.mkv.part", false},
      {".Movie.mkv", false},
      {"~Movie.mkv", false},
      {"...And More.mkv", true},
      {"..mkv", true},  // begins with two full stops: not a dot-file
      {".", false},
      {"..", false},
      {"...", false},
      {"README", false},
      {".mkv", false},
      {"notes.txt", false},
      {"disc.ISO", true},
      {"index.bdmv", true},
      {"Film.mkv.", true},
      {"Film.mkv  ", true},
      {"Film.mkv. . ", true},
      {"Film.mkv.!qb", false},
      {"Fi\u0301lm.mkv", true},
      {"\u00C9t\u00E9.MP4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate(c.name), c.expected) << c.name;
}

TEST(Candidates, SizeAndHidden) {
  EXPECT_FALSE(candidate("clip.mp4", 0));
  EXPECT_TRUE(candidate("clip.mp4", 1));
  // An unknown size is not treated as zero.
  EXPECT_TRUE(candidate("clip.mp4", std::nullopt));
  EXPECT_FALSE(is_candidate("clip.mp4", 100, SiblingSet{}, true));

  FsEntry entry;
  entry.name = "clip.mp4";
  entry.size = 10;
  EXPECT_TRUE(is_candidate(entry, SiblingSet{}));
  entry.hidden = true;
  EXPECT_FALSE(is_candidate(entry, SiblingSet{}));
  // Set back before the size changes, so that the zero size is the only reason left for a refusal.
  entry.hidden = false;
  entry.size = 0;
  EXPECT_FALSE(is_candidate(entry, SiblingSet{}));
}

TEST(Candidates, NamesThatAreNotUtf8AreNever) {
  // Three ways to break UTF-8: FF never occurs in it, C3 needs a continuation byte but a full stop
  // follows, and ED A0 80 would encode a surrogate.
  EXPECT_FALSE(candidate("Film\xFF.mkv"));
  EXPECT_FALSE(candidate("\xC3.mkv"));
  EXPECT_FALSE(candidate("Film.mkv\xED\xA0\x80"));
  // They stay out of the sibling set too, so they never block a real file.
  SiblingSet siblings;
  siblings.add_name("Movie.mkv.part\xFF");
  siblings.add_name("Movie.mkv\xFF.part");
  EXPECT_EQ(siblings.size(), 0u);
  EXPECT_TRUE(is_candidate("Movie.mkv", 5, siblings, false));
}

TEST(RuleName, Normalises) {
  struct Case {
    std::string name;
    std::string rule;
  };
  // Only dots and spaces at the end are cut; a leading space and a trailing tab stay. A name made
  // up of nothing else is kept whole, so the result does not become empty. A letter with a
  // combining accent turns into the single composed character, and case is left alone.
  const std::vector<Case> cases = {
      {"Film.mkv.", "Film.mkv"},
      {"Film.mkv  ", "Film.mkv"},
      {"Film.mkv . .", "Film.mkv"},
      {"...", "..."},
      {"  ", "  "},
      {". .", ". ."},
      {"E\u0301.mkv", "\u00C9.mkv"},
      {"Film.MKV", "Film.MKV"},
      {" Film.mkv", " Film.mkv"},
      {"Film.mkv\t", "Film.mkv\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_name(c.name), c.rule) << c.name;
}

TEST(SplitExtension, StemAndKey) {
  EXPECT_EQ(split_extension("Film.MKV"), (StemExt{"Film", "mkv"}));
  EXPECT_EQ(split_extension("a.b.C"), (StemExt{"a.b", "c"}));
  // A full stop at the end gives an empty extension, which differs from having none. In "..." the
  // last one is cut off and ".." remains as the stem.
  EXPECT_EQ(split_extension("Film."), (StemExt{"Film", ""}));
  EXPECT_EQ(split_extension("..."), (StemExt{"..", ""}));
  EXPECT_EQ(split_extension("Film.\u00C9"), (StemExt{"Film", "\u00E9"}));
  EXPECT_EQ(split_extension("README"), std::nullopt);
  // The only full stop is the first character, so the stem would be empty and there is no split.
  EXPECT_EQ(split_extension(".mkv"), std::nullopt);
  EXPECT_EQ(split_extension(""), std::nullopt);
}

TEST(IgnoredDirs, EveryIgnoredName) {
  for (const auto& n : kIgnored) {
    EXPECT_TRUE(is_ignored_dir(n)) << n;
    EXPECT_TRUE(is_ignored_dir(upper(n))) << n;
    EXPECT_FALSE(is_ignored_dir(n + "x")) << n;
  }
}

TEST(IgnoredDirs, Examples) {
  struct Case {
    std::string name;
    bool ignored;
  };
  // Besides the fixed names, a leading dot or "~" is enough, and so are the prefixes "_unpack_"
  // and "_failed_" in any case, but only at the start of the name. Names that are not UTF-8 are
  // ignored as well; C0 80 is an overlong form of the zero character.
  const std::vector<Case> cases = {
      {"@eaDir", true},
      {"$RECYCLE.BIN", true},
      {"System Volume Information", true},
      {"BDMV", true},
      {".git", true},
      {"~tmp", true},
      {"_UNPACK_Film", true},
      {"_FAILED_Film", true},
      {"Temporary Items", true},
      {"Movies", false},
      {"_unpack", false},
      {"_unpack_", true},  // 8 bytes: longer than 7
      {"_failed", false},
      {"Film_unpack_", false},
      {"..", true},
      {"Films\xFF", true},
      {"\xC0\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_dir(c.name), c.ignored) << c.name;
}

}  // namespace
}  // namespace keel::core::rules::candidates
