/*
 * Runs set_aside and set_aside_unread on real files in a temporary folder. set_aside gets the
 * damaged bytes from the caller, writes them to a free ".bad" name and then removes the damaged
 * file, while set_aside_unread moves a file whose content was not read. The tests compare the
 * returned path, what is left on disk and the error when a step fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/set_aside.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Gives a marker text when the read fails, so a missing copy shows up as a plain mismatch in
// EXPECT_EQ. The largest possible limit keeps file size from being a reason to fail.
std::string read_all(const fs::path& p) {
  auto bytes = OsFileSystem().read_file(p, std::numeric_limits<std::uint64_t>::max());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

TEST(SetAside, KeepsEveryEarlierCopy) {
  TempDir tmp;
  OsFileSystem view;
  const auto damaged = tmp / "settings.json";
  // The first copy gets no number; counting starts at 1 with the second.
  const char* expected[] = {"settings.json.bad", "settings.json.bad.1", "settings.json.bad.2"};
  for (int i = 0; i < 3; ++i) {
    const std::string bytes = "damage " + std::to_string(i);
    // Each round has to create the file again, because the previous set_aside removed it.
    tmp.write_file("settings.json", bytes);
    auto r = set_aside(view, damaged, as_bytes(bytes));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, tmp / expected[i]);
    EXPECT_FALSE(fs::exists(damaged));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_all(tmp / expected[i]), "damage " + std::to_string(i));
  // No temporary name may be left beside the finished copies.
  EXPECT_FALSE(fs::exists(tmp / "settings.json.bad.tmp"));
}

TEST(SetAside, CopyIsWrittenWithTheGivenMode) {
  TempDir tmp;
  OsFileSystem view;
  tmp.write_file("plex.json", "{");
  auto r = set_aside(view, tmp / "plex.json", as_bytes("{"), kSecretFileMode);
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SetAside, AFailedRemovalKeepsTheCopyAndReportsTheError) {
  TempDir tmp;
  OsFileSystem view;
  // The damaged file is already gone: the copy is written, the removal fails.
  auto r = set_aside(view, tmp / "library.json", as_bytes("bytes"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(read_all(tmp / "library.json.bad"), "bytes");

  // A path ending in ".." gives no file name to build a copy name from, so the call is refused.
  auto no_name = set_aside(view, tmp / "x" / "..", as_bytes("b"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().text(), "a file path needs a file name");
}

TEST(SetAside, TakenNamesAreSkipped) {
  TempDir tmp;
  OsFileSystem view;
  tmp.write_file("user.json", "bad");
  // Anything at a name counts as taken, a folder too.
  tmp.make_dir("user.json.bad");
  auto r = set_aside(view, tmp / "user.json", as_bytes("bad"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, tmp / "user.json.bad.1");
}

TEST(SetAside, AFailedCopyLeavesTheDamagedFile) {
  // Root is not held back by permission bits, so the chmod below would not make the copy fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir tmp;
  OsFileSystem view;
  tmp.write_file("user.json", "bad again");
  // 0500 still allows listing and entering the folder, but no new name can be created in it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
  auto fail = set_aside(view, tmp / "user.json", as_bytes("bad again"));
  // Write access comes back before the assertions, so a failing ASSERT cannot leave the folder
  // read-only.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(read_all(tmp / "user.json"), "bad again");
}

TEST(SetAside, UnreadFilesAreMovedToTheNextFreeName) {
  TempDir tmp;
  OsFileSystem view;
  tmp.write_file("settings.json.bad", "older");
  tmp.write_file("settings.json", "huge");
  auto r = set_aside_unread(view, tmp / "settings.json");
  ASSERT_TRUE(r);
  // The plain ".bad" name holds the older copy, which must not be overwritten.
  EXPECT_EQ(*r, tmp / "settings.json.bad.1");
  EXPECT_EQ(read_all(*r), "huge");
  EXPECT_EQ(read_all(tmp / "settings.json.bad"), "older");
  EXPECT_FALSE(fs::exists(tmp / "settings.json"));
  // The first call moved the file away, so a second one finds nothing to move.
  EXPECT_EQ(set_aside_unread(view, tmp / "settings.json").error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace keel::core
