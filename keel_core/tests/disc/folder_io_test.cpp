/*
 * Checks how Blu-ray folders are recognised, named, walked, summed up and read, using real files
 * on disk. Each test lays out its own tree in a TempDir and passes paths or listings to the
 * functions under test, with one shared constant OsFileSystem doing the disk access. The walk done
 * by `files` matters twice: FilesWalk pins its order and contents, and the FolderReader test
 * builds its reader from such a list.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "keel/core/disc/error.hpp"
#include "keel/core/disc/folder.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core::disc {
namespace {

namespace fs = std::filesystem;
using keel::core::testing::TempDir;

const OsFileSystem kOs;

// A failed read is recorded as a test failure but does not stop the test: the caller goes on with
// an empty list.
std::vector<FsEntry> listing(const fs::path& p) {
  auto l = kOs.read_dir(p);
  EXPECT_TRUE(l) << p;
  return l ? *l : std::vector<FsEntry>{};
}

// Sets the modification time and leaves the access time alone through UTIME_OMIT. The value is
// split into seconds and nanoseconds, so 1005 ms becomes 1 s and 5'000'000 ns. `ms` must not be
// negative, because the remainder would then give a negative tv_nsec. A failing ASSERT here
// returns from this helper, not from the test that called it.
void set_mtime_ms(const fs::path& p, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = 0, times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ms / 1000, times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(DiscFolder, Recognition) {
  TempDir t;
  t.write_file("a/BDMV/index.bdmv", "INDX");
  // Both the folder and the index file are matched without regard to case.
  t.write_file("b/bdmv/INDEX.BDMV", "INDX");
  t.make_dir("c/BDMV/index.bdmv");  // a folder, not the file
  t.write_file("d/BDMV", "a file named BDMV");
  t.write_file("e/index.bdmv", "INDX");
  // A name that merely begins with BDMV must not match.
  t.make_dir("f/BDMVX");
  const std::pair<const char*, bool> cases[] = {
      {"a", true}, {"b", true}, {"c", false}, {"d", false}, {"e", false}, {"f", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(is_disc_folder(kOs, t / name, listing(t / name)), want) << name;
  }
}

TEST(DiscFolder, NameRules) {
  // The suffix is matched in any case, but a name has to stand before it, so ".bdmv" fails. The
  // last path component decides: a trailing slash is ignored, while ".." makes the path name
  // something else.
  const std::pair<const char*, bool> folder_names[] = {
      {"Film.bdmv", true},     {"Film.BDMV", true},      {"/lib/Set - Disc 1.bdmv", true},
      {".bdmv", false},        {"Film.bdmv.mkv", false}, {"Film", false},
      {"Film.bdmv/..", false}, {"Film.bdmv/", true},
  };
  for (const auto& [p, want] : folder_names) EXPECT_EQ(is_folder_name(p), want) << p;

  // One whole component must equal BDMV in any case; a longer name or a ".bdmv" suffix is not
  // enough. The 0xFF literal is split in two because B and D are hex digits and would otherwise be
  // read as part of the escape.
  const std::pair<const char*, bool> inside[] = {
      {"/lib/Film/BDMV/STREAM/00001.m2ts", true},
      {"/lib/Film/bdmv", true},
      {"/lib/BDMVX/STREAM", false},
      {"/lib/Film.bdmv/x", false},
      {"BdMv", true},
      {"/lib/\xFF"
       "BDMV/x",
       false},
  };
  for (const auto& [p, want] : inside) EXPECT_EQ(is_inside_disc(p), want) << p;

  // Follows the same pattern as the folder names: any case, a non-empty stem, and the suffix at
  // the very end of the last component.
  const std::pair<const char*, bool> images[] = {
      {"/lib/film.iso", true},       {"/lib/FILM.ISO", true},     {"/lib/.iso", false},
      {"/lib/film.isox", false},     {"/lib/film.iso/..", false}, {"/lib/film.i\xFFo", false},
      {"/lib/film.iso.part", false},
  };
  for (const auto& [p, want] : images) EXPECT_EQ(is_image_path(p), want) << p;
}

TEST(DiscFolder, ListedNames) {
  TempDir t;
  t.write_file("lib/One/BDMV/index.bdmv", "INDX");
  t.write_file("lib/Two/BDMV/index.bdmv", "INDX");
  t.write_file("lib/Set/Disc 1/BDMV/index.bdmv", "INDX");
  t.write_file("lib/Set/Disc 2/BDMV/index.bdmv", "INDX");
  t.make_dir("lib/Set/Extras");
  t.write_file("lib/Lone/Film/BDMV/index.bdmv", "INDX");
  t.make_dir("lib/Lone/Other");
  t.write_file("lib/Bad/\xFF/BDMV/index.bdmv", "INDX");

  EXPECT_EQ(listed_name(kOs, t / "lib/One", true), "One.bdmv");
  EXPECT_EQ(listed_name(kOs, t / "lib/Two", true), "Two.bdmv");
  // With false, the parent's name is put in front when the parent holds several discs, as Set does
  // with Disc 1 and Disc 2. The Extras folder beside them does not prevent this.
  EXPECT_EQ(listed_name(kOs, t / "lib/Set/Disc 1", false), "Set - Disc 1.bdmv");
  EXPECT_EQ(listed_name(kOs, t / "lib/Set/Disc 2/", false), "Set - Disc 2.bdmv");
  // With true, the folder's own name is used even though a sibling is a disc too.
  EXPECT_EQ(listed_name(kOs, t / "lib/Set/Disc 1", true), "Disc 1.bdmv");
  // Film is the one disc in Lone, so it needs no prefix to tell it apart.
  EXPECT_EQ(listed_name(kOs, t / "lib/Lone/Film", false), "Film.bdmv");
  // A name that is not valid UTF-8, or a root path with no name at all, gives no listed name.
  EXPECT_EQ(listed_name(kOs, t / "lib/Bad/\xFF", false), std::nullopt);
  EXPECT_EQ(listed_name(kOs, "/", false), std::nullopt);
  // A parent that cannot be listed leaves the folder's own name.
  EXPECT_EQ(listed_name(kOs, t / "gone/Film", false), "Film.bdmv");
}

TEST(DiscFolder, FilesWalk) {
  TempDir t;
  const fs::path d = t / "disc";
  t.write_file("disc/BDMV/index.bdmv", "INDX");
  t.write_file("disc/BDMV/STREAM/00001.m2ts", "clip");
  t.write_file("disc/aacs/Unit_Key_RO.inf", "key");
  t.write_file("disc/Certificate/id.bdmv", "id");
  t.write_file("disc/EXTRAS/menu.txt", "ignored");
  t.write_file("disc/readme.txt", "ignored");
  // Entries whose names are not valid UTF-8 are left out of the result, and so is the symbolic
  // link made next, although its target is a regular file.
  t.write_file("disc/BDMV/\xFF.bin", "invisible");
  fs::create_symlink(d / "BDMV/index.bdmv", d / "BDMV/link.bdmv");
  // Eight folder components counting BDMV are walked, a ninth is not.
  t.write_file("disc/BDMV/2/3/4/5/6/7/8/deep.txt", "deep");
  t.write_file("disc/BDMV/2/3/4/5/6/7/8/9/deeper.txt", "deeper");

  auto list = files(kOs, d);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> rels;
  for (const auto& f : *list) rels.push_back(f.rel_path);
  // Paths are relative to the disc folder and sorted by byte value, so digits come before capitals
  // and capitals before small letters: "2" < "STREAM" < "index.bdmv", and "aacs" comes last. The
  // walk keeps the BDMV, Certificate and aacs trees and drops EXTRAS and loose files at the top.
  EXPECT_EQ(rels, (std::vector<std::string>{"BDMV/2/3/4/5/6/7/8/deep.txt", "BDMV/STREAM/00001.m2ts",
                                            "BDMV/index.bdmv", "Certificate/id.bdmv",
                                            "aacs/Unit_Key_RO.inf"}));
  EXPECT_EQ((*list)[1].size, 4u);

  auto missing = files(kOs, t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(DiscFolder, StatAsOneFile) {
  TempDir t;
  const fs::path idx = t.write_file("disc/BDMV/index.bdmv", "0123456789");
  const fs::path clip = t.write_file("disc/BDMV/STREAM/00001.m2ts", "01234567890123456789");
  // The times are set after both files are written, since writing would replace them.
  set_mtime_ms(idx, 5);
  set_mtime_ms(clip, 7);
  auto st = stat(kOs, t / "disc");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->size, 30u);
  // The disc is presented as a single file: sizes add up (10 + 20 = 30) and the latest
  // modification time wins (7 over 5).
  EXPECT_EQ(st->mtime_ms, 7);
  EXPECT_EQ(st->kind, FsKind::File);
  EXPECT_FALSE(st->hidden);
  auto list = files(kOs, t / "disc");
  ASSERT_TRUE(list);
  // The birth time is the earliest one known among the files. Where the file system reports none,
  // `oldest` stays empty and the disc's value has to be empty as well.
  std::optional<std::int64_t> oldest;
  for (const auto& f : *list) {
    if (f.birth_ms && (!oldest || *f.birth_ms < *oldest)) oldest = f.birth_ms;
  }
  EXPECT_EQ(st->birth_ms, oldest);

  t.write_file("noindex/BDMV/STREAM/00001.m2ts", "x");
  auto none = stat(kOs, t / "noindex");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(none.error().text(), "the folder has no BDMV/index.bdmv");
}

TEST(DiscFolder, FolderReader) {
  TempDir t;
  const fs::path d = t / "disc";
  t.write_file("disc/BDMV/index.bdmv", "INDX0200");
  t.write_file("disc/BDMV/PLAYLIST/00000.mpls", "MPLS");
  t.write_file("disc/BDMV/PLAYLIST/00001.MPLS", "MPLS");
  t.write_file("disc/BDMV/PLAYLIST/sub/00002.mpls", "MPLS");
  t.write_file("disc/BDMV/STREAM/00001.M2TS", "0123456789");
  // One byte more than 8 MiB, to land just above the size that `read` accepts.
  t.write_file("disc/BDMV/META/DL/big.jpg", std::string(8 * 1024 * 1024 + 1, 'x'));
  auto list = files(kOs, d);
  ASSERT_TRUE(list);
  FolderReader r(*list, kOs, d);

  auto idx = r.read("bdmv/INDEX.bdmv");
  ASSERT_TRUE(idx && *idx);
  EXPECT_EQ(std::string((*idx)->begin(), (*idx)->end()), "INDX0200");
  // Results have two layers: the outer one fails on an error, the inner one is empty when there is
  // no such file. A folder's path counts as no file.
  auto none = r.read("BDMV/nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto folder = r.read("BDMV/PLAYLIST");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  auto big = r.read("BDMV/META/DL/big.jpg");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "file too large");

  auto names = r.list("bdmv/playlist");
  ASSERT_TRUE(names);
  // Names keep their spelling on disk, and files in subfolders are not included.
  EXPECT_EQ(*names, (std::vector<std::string>{"00000.mpls", "00001.MPLS"}));
  auto empty = r.list("BDMV/NOPE");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto clip = r.clip("00001");
  ASSERT_TRUE(clip && *clip);
  ASSERT_EQ((*clip)->size(), 1u);
  // A clip is asked for by its bare number and found in STREAM despite the capital suffix. In a
  // folder it is one extent from offset 0 over the whole 10 bytes.
  EXPECT_EQ((**clip)[0], (ClipExtent{d / "BDMV" / "STREAM" / "00001.M2TS", 0, 10}));
  auto missing = r.clip("00002");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace keel::core::disc
