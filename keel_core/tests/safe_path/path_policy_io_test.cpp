/*
 * Checks PathPolicy on real folders: resolve() turns the configured library folders and the cache
 * into canonical roots, and authorize() accepts a requested path only if the file it finally leads
 * to lies below one of them. The fixture builds its tree before it resolves the policy, since the
 * roots are worked out from what is on disk at that moment. The remaining tests cover a folder
 * that is missing, a cache that cannot be made, and the component comparison on plain path
 * strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::TempDir;

// A library of two folders, one inside the other, a sibling whose name extends the first, a
// cache, and files and links reaching in and out of them.
class PathPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    movies_ = tmp_.make_dir("Media/Movies");
    tmp_.make_dir("Media/Movies/Sub");
    tmp_.write_file("Media/Movies/Film.mkv", "f");
    tmp_.write_file("Media/Movies/Sub/Deep.mkv", "d");
    tmp_.write_file("Media/Movies2/Film.mkv", "2");
    tmp_.write_file("Media/Secret.txt", "s");
    tmp_.write_file("Media/movies/Lower.mkv", "l");
    // escape.mkv and up look like entries of the library by name but lead to Media/Secret.txt and
    // to the parent folder. outside-link.mkv is the reverse: its name is outside, its target
    // inside.
    fs::create_symlink(tmp_ / "Media/Secret.txt", tmp_ / "Media/Movies/escape.mkv");
    fs::create_directory_symlink(tmp_ / "Media", tmp_ / "Media/Movies/up");
    fs::create_symlink(tmp_ / "Media/Movies/Film.mkv", tmp_ / "outside-link.mkv");
    tmp_.write_file("cache/thumbs/t.jpg", "j");
    // The order matters: Movies becomes library(0) and the nested Sub library(1). Sub is passed
    // with a trailing slash, which must be gone from the resolved root.
    auto policy = PathPolicy::resolve(view_, {movies_, tmp_ / "Media/Movies/Sub/"}, tmp_ / "cache");
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // policy_.
    ASSERT_TRUE(policy) << policy.error().text();
    policy_ = std::make_unique<PathPolicy>(std::move(*policy));
    // Results come back in canonical form. If the temporary folder is itself reached through a
    // link, paths built from tmp_ would not match them.
    root_ = fs::canonical(tmp_.path());
  }

  TempDir tmp_;
  OsFileSystem view_;
  fs::path movies_;
  fs::path root_;
  std::unique_ptr<PathPolicy> policy_;
};

TEST_F(PathPolicyTest, AcceptsOnlyRegularFilesStrictlyBelowAFolder) {
  struct Case {
    const char* rel;
    bool accepted;
    PathRoot root;
    const char* canonical;  // relative to the temp folder; nullptr: as asked
  };
  const Case cases[] = {
      {"Media/Movies/Film.mkv", true, PathRoot::library(0), nullptr},
      {"Media/Movies/Sub/Deep.mkv", true, PathRoot::library(0), nullptr},  // first folder wins
      {"Media/Movies/Sub/../Film.mkv", true, PathRoot::library(0), "Media/Movies/Film.mkv"},
      {"outside-link.mkv", true, PathRoot::library(0), "Media/Movies/Film.mkv"},
      {"cache/thumbs/t.jpg", true, PathRoot::cache(), nullptr},
      {"Media/Movies", false, {}, nullptr},
      {"Media/Movies/Sub", false, {}, nullptr},
      {"Media/Movies2/Film.mkv", false, {}, nullptr},
      {"Media/movies/Lower.mkv", false, {}, nullptr},  // folders are case-sensitive
      {"Media/Movies/escape.mkv", false, {}, nullptr},
      {"Media/Movies/up/Secret.txt", false, {}, nullptr},
      {"Media/Movies/../Secret.txt", false, {}, nullptr},
      {"Media/Movies/missing.mkv", false, {}, nullptr},
      {"cache", false, {}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = policy_->authorize(view_, tmp_ / c.rel);
    if (!c.accepted) {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().kind(), ErrorKind::PathNotAllowed);
      // The text is the same for a missing file, a folder and a link that leads out, so the answer
      // does not tell the caller which of these it was.
      EXPECT_EQ(r.error().text(), "path is outside the library folders and the cache");
      continue;
    }
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(r->root, c.root) << c.rel;
    // Without its own canonical entry a row expects the path it asked for, below root_. The row
    // with Sub/../Film.mkv expects Media/Movies/Film.mkv instead.
    EXPECT_EQ(r->path, root_ / (c.canonical ? c.canonical : c.rel)) << c.rel;
  }
}

TEST_F(PathPolicyTest, RootsAreCanonical) {
  ASSERT_EQ(policy_->roots().size(), 2u);
  EXPECT_EQ(policy_->roots()[0], root_ / "Media/Movies");
  EXPECT_EQ(policy_->roots()[1], root_ / "Media/Movies/Sub");
  EXPECT_EQ(policy_->cache(), root_ / "cache");
}

TEST(PathPolicy, AnUnreachableFolderIsLeftOutWithAWarning) {
  TempDir tmp;
  OsFileSystem view;
  const auto present = tmp.make_dir("present");
  tmp.write_file("gone/f.mkv", "x");
  CapturedLog log;
  // Neither new nor new/cache exists yet; resolve has to create both levels, while a missing
  // library folder is not created.
  auto policy = PathPolicy::resolve(view, {tmp / "missing", present}, tmp / "new" / "cache");
  ASSERT_TRUE(policy);
  // The second configured folder is now roots()[0]: indexes count the folders that were reachable,
  // not the configured ones.
  ASSERT_EQ(policy->roots().size(), 1u);
  EXPECT_EQ(policy->roots()[0], fs::canonical(present));
  EXPECT_TRUE(fs::is_directory(tmp / "new" / "cache"));
  const std::string text = log.text();
  EXPECT_NE(text.find("warning library folder is not reachable; nothing below it is served"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find((tmp / "missing").string()), std::string::npos) << text;
}

TEST(PathPolicy, ACacheFolderThatCannotBeMadeFailsResolve) {
  TempDir tmp;
  OsFileSystem view;
  const auto file = tmp.write_file("file", "x");
  // A regular file stands where the parent folder would have to be, so creating the cache below it
  // fails whatever the permissions are.
  auto policy = PathPolicy::resolve(view, {}, file / "cache");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().kind(), ErrorKind::Io);
  ASSERT_NE(policy.error().io_error(), nullptr);
}

TEST(PathPolicy, StrictlyBelowComparesComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool below;
  };
  // /Movies2/x begins with the text /Movies, but its first component is Movies2, so a plain prefix
  // test would get it wrong. A trailing slash adds no level: /Movies/ is still the folder itself
  // and not below it.
  const Case cases[] = {
      {"/Movies/x", "/Movies", true},
      {"/Movies/x", "/Movies/", true},
      {"/Movies", "/Movies", false},
      {"/Movies/", "/Movies", false},
      {"/Movies2/x", "/Movies", false},
      {"/movies/x", "/Movies", false},
      {"/a/b/c", "/a", true},
      {"/x", "/", true},
      {"/", "/", false},
      {"/Mov", "/Movies", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathPolicy::strictly_below(c.path, c.folder), c.below) << c.path << " " << c.folder;
  }
}

}  // namespace
}  // namespace keel::core
