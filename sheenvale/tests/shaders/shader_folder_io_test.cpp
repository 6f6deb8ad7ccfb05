/*
 * Checks how the shader folder is found, either from a value given by the environment or by a
 * search that starts at the program's own location. Each test builds a small directory tree, marks
 * some folders as shader folders and compares the path that comes back. The tree is created afresh
 * for each test, and permissions are set explicitly because the search takes them into account.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;

// Turns a path into a folder the search accepts: it holds the marker file and, whatever the umask,
// can be written by its owner alone.
void mark(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream(folder / kShaderMarker) << "{}";
  ::chmod(folder.c_str(), 0755);
}

class ShaderFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The search returns resolved paths, so the root is resolved as well; a temporary directory
    // reached through a link would otherwise make equal folders compare as different.
    root_ = fs::canonical(dir_.path());
    // root/a/b/c/app/bin/sheenvale: F is root/a/b/c/app/bin.
    bin_ = root_ / "a" / "b" / "c" / "app" / "bin";
    fs::create_directories(bin_);
    std::ofstream(bin_ / "sheenvale") << "x";
    ::chmod(root_.c_str(), 0755);
  }
  // Passes no environment value, so the search itself is tested. An empty argument stands for the
  // program in bin_.
  std::optional<fs::path> find(const fs::path& exe = {}) {
    return find_shader_directory(std::nullopt, exe.empty() ? bin_ / "sheenvale" : exe);
  }
  keel::core::testing::TempDir dir_;
  fs::path root_;
  fs::path bin_;
};

TEST_F(ShaderFolder, TheEnvironmentWinsWithoutAnyTest) {
  // The folder does not exist and is returned all the same: a given value is taken as it is.
  EXPECT_EQ(find_shader_directory(std::string("/nowhere/at/all"), bin_ / "sheenvale"),
            fs::path("/nowhere/at/all"));
  EXPECT_EQ(find_shader_directory(std::string(), bin_ / "sheenvale"), std::nullopt);
}

TEST_F(ShaderFolder, FollowsTheSearchOrder) {
  // Nothing is marked yet. From here on each new folder ranks above the ones before it, so every
  // step must change the answer while the earlier folders are still there.
  EXPECT_EQ(find(), std::nullopt);
  mark(root_ / "a" / "shaders" / "metal");
  EXPECT_EQ(find(), root_ / "a" / "shaders" / "metal");
  mark(root_ / "a" / "b" / "c" / "shaders" / "metal");
  // Both folders lie above the program, c two levels up from bin and a four levels up; the nearer
  // one wins.
  EXPECT_EQ(find(), root_ / "a" / "b" / "c" / "shaders" / "metal");
  mark(bin_ / "Shaders");
  EXPECT_EQ(find(), bin_ / "Shaders");
  mark(bin_ / ".." / "Resources" / "Shaders");
  // The folder was marked through "..", but the result must come back without it.
  EXPECT_EQ(find(), root_ / "a" / "b" / "c" / "app" / "Resources" / "Shaders");
}

TEST_F(ShaderFolder, LooksSixFoldersUpAndNoFurther) {
  // F's seventh ancestor is too far: F = root/a/b/c/d/e/f/g.
  fs::path deep = root_ / "a" / "b" / "c" / "d" / "e" / "f" / "g";
  // Counting up from g, the parents are f, e, d, c, b and a, so a is the sixth and the root the
  // seventh.
  fs::create_directories(deep);
  std::ofstream(deep / "exe") << "x";
  mark(root_ / "shaders" / "metal");
  EXPECT_EQ(find(deep / "exe"), std::nullopt);
  mark(root_ / "a" / "shaders" / "metal");
  EXPECT_EQ(find(deep / "exe"), root_ / "a" / "shaders" / "metal");
}

TEST_F(ShaderFolder, ResolvesTheProgramsLinks) {
  mark(bin_ / "Shaders");
  fs::path elsewhere = root_ / "links";
  fs::create_directories(elsewhere);
  fs::create_symlink(bin_ / "sheenvale", elsewhere / "sheenvale");
  // Nothing is marked near the link or above it, so this answer is possible only by following the
  // link to the real program.
  EXPECT_EQ(find(elsewhere / "sheenvale"), bin_ / "Shaders");
}

TEST_F(ShaderFolder, PassesOverFoldersOthersCanWrite) {
  fs::path open = root_ / "a" / "b" / "c" / "shaders" / "metal";
  mark(open);
  mark(root_ / "a" / "shaders" / "metal");
  ::chmod(open.c_str(), 0777);
  // The nearer folder is open to everyone and is passed over, and the search goes on to the next
  // candidate instead of failing. Restoring the mode below brings the folder back, which shows
  // that the permissions alone made the difference.
  EXPECT_EQ(find(), root_ / "a" / "shaders" / "metal");
  ::chmod(open.c_str(), 0755);
  EXPECT_EQ(find(), open);
}

}  // namespace
}  // namespace sheenvale
