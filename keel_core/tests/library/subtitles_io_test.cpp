/*
 * Checks which files in a video's folder count as its subtitles, and how format and language are
 * read from their names. Each test writes small files to a temporary folder, calls sidecars_of
 * with the video's path and compares the list in order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "keel/core/library/subtitles.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core::library {
namespace {

using testing::TempDir;

// Joins name, format and language into one string per file, with a hyphen for no language, so one
// comparison covers all three and the order.
std::vector<std::string> names_of(const std::vector<Sidecar>& list) {
  std::vector<std::string> out;
  for (const Sidecar& s : list) {
    out.push_back(s.path.filename().string() + "|" + s.format + "|" + s.language.value_or("-"));
  }
  return out;
}

TEST(Sidecars, NameRulesAndOrder) {
  TempDir dir;
  for (const char* name :
       {"Film.mkv", "Film.srt", "Film.en.srt", "Film.de.srt", "Film.en.vtt", "Film.pt-BR.vtt",
        "Film.zh-Hans.srt", "Film.SRT", "Film.en.forced.srt", "Film.english.srt", "film.srt",
        "Film-extra.srt", "Film.en.ass", "Film.", "Other.srt", "Film.e1.srt", "Film.pt-B.srt"}) {
    dir.write_file(name, "x");
  }
  dir.make_dir("Film.fr.srt");  // a folder is never a sidecar
  // The link's name would fit and it points to a regular file, so its absence below shows that
  // links are skipped.
  std::filesystem::create_symlink(dir / "Other.srt", dir / "Film.it.srt");

  // Names left out have two tags (en.forced), a tag that is no short language code (english, e1,
  // pt-B), another stem or letter case (film), or another format. The order is by bytes, so the
  // upper-case SRT comes first.
  const auto found = sidecars_of(dir / "Film.mkv");
  EXPECT_EQ(names_of(found),
            (std::vector<std::string>{"Film.SRT|srt|-", "Film.de.srt|srt|de", "Film.en.srt|srt|en",
                                      "Film.en.vtt|vtt|en", "Film.pt-BR.vtt|vtt|pt-BR",
                                      "Film.srt|srt|-", "Film.zh-Hans.srt|srt|zh-Hans"}));
  // The format is lowered to srt, but the path keeps the file's own spelling.
  EXPECT_EQ(found[0].path, dir / "Film.SRT");
}

TEST(Sidecars, EachVideoGetsItsOwnStem) {
  TempDir dir;
  for (const char* name : {"Show cd1.mkv", "Show cd2.mkv", "Show cd1.srt", "Show cd2.en.srt"}) {
    dir.write_file(name, "x");
  }
  EXPECT_EQ(names_of(sidecars_of(dir / "Show cd1.mkv")),
            (std::vector<std::string>{"Show cd1.srt|srt|-"}));
  EXPECT_EQ(names_of(sidecars_of(dir / "Show cd2.mkv")),
            (std::vector<std::string>{"Show cd2.en.srt|srt|en"}));
  // Names without an extension are their own stem; a leading dot is no extension.
  dir.write_file("README", "x");
  dir.write_file("README.srt", "x");
  dir.write_file(".hidden.srt", "x");
  EXPECT_EQ(names_of(sidecars_of(dir / "README")), (std::vector<std::string>{"README.srt|srt|-"}));
  EXPECT_EQ(names_of(sidecars_of(dir / ".hidden")),
            (std::vector<std::string>{".hidden.srt|srt|-"}));
}

TEST(Sidecars, UnreadableFolderGivesNone) {
  TempDir dir;
  dir.write_file("locked/Film.srt", "x");
  EXPECT_TRUE(sidecars_of(dir / "missing" / "Film.mkv").empty());
  // Root ignores permission bits and could read the folder anyway. The mode is restored afterwards
  // so that the temporary folder can be removed.
  if (::geteuid() != 0) {
    ::chmod((dir / "locked").c_str(), 0);
    EXPECT_TRUE(sidecars_of(dir / "locked" / "Film.mkv").empty());
    ::chmod((dir / "locked").c_str(), 0755);
  }
}

}  // namespace
}  // namespace keel::core::library
