/*
 * Tests writable() on real folders: it makes the folder, tries a file in it and returns no value
 * on success or the system's error text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/selftest/checks.hpp"

namespace keel::gui::selftest {
namespace {

namespace fs = std::filesystem;

TEST(SelfTestWritable, MakesTheFolderAndLeavesNothingBehind) {
  core::testing::TempDir dir;
  const auto folder = dir.path() / "Library" / "Caches" / "Vorelan Server";
  EXPECT_EQ(writable(folder), std::nullopt);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(SelfTestWritable, ReportsTheFailingStep) {
  core::testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // A plain file stands in the middle of the path, so making the folder fails before any probe is
  // tried.
  EXPECT_EQ(writable(dir.path() / "file" / "sub"), "Not a directory (os error 20)");

  // A symlink planted under the probe's name is refused, and its target left alone.
  const auto folder = dir.path() / "data";
  fs::create_directories(folder);
  const auto target = dir.path() / "precious";
  std::ofstream(target) << "keep";
  // The probe's name holds the process id, so the link must be built with this process's own.
  fs::create_symlink(target, folder / (".selftest-" + std::to_string(::getpid())));
  // This is ELOOP, which open gives for a link under O_NOFOLLOW.
  EXPECT_EQ(writable(folder), "Too many levels of symbolic links (os error 40)");
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace keel::gui::selftest
