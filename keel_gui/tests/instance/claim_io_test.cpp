/*
 * Checks how copies of the app that share a data folder settle which one runs. A claim takes the
 * lock file, or finds it held and leaves a show request beside it, or gives up on locking and lets
 * the app start anyway. The request travels through the folder: the refused claim writes it and
 * the holder's lock consumes it. The rival is tried both in the same process and in a forked
 * child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/instance/claim.hpp"

namespace keel::gui::instance {
namespace {

using Outcome = InstanceClaim::Outcome;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ClaimInstance, FirstClaimHoldsTheLockAndASecondAsksItToShow) {
  core::testing::TempDir dir;
  const auto data = dir / "data";
  auto first = claim_instance(data);
  ASSERT_EQ(first.outcome, Outcome::Acquired);
  ASSERT_TRUE(first.lock);
  EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));
  EXPECT_FALSE(std::filesystem::exists(data / "show.request"));

  auto second = claim_instance(data);
  EXPECT_EQ(second.outcome, Outcome::OtherInstance);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(slurp(data / "show.request"), "show");
  // The running copy sees the request once.
  EXPECT_TRUE(first.lock->take_show_request());
  EXPECT_FALSE(first.lock->take_show_request());

  // Destroying the lock object gives up the claim, so the same folder can be acquired again
  // without ending the process.
  first.lock.reset();
  EXPECT_EQ(claim_instance(data).outcome, Outcome::Acquired);
}

TEST(ClaimInstance, ASecondProcessExitsWhileTheFirstHoldsTheLock) {
  core::testing::TempDir dir;
  const auto data = dir / "data";
  auto first = claim_instance(data);
  ASSERT_EQ(first.outcome, Outcome::Acquired);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors and exit handlers, so cleanup that
  // belongs to the parent does not run twice.
  if (child == 0) {
    const auto claim = claim_instance(data);
    ::_exit(claim.outcome == Outcome::OtherInstance ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(first.lock->take_show_request());
}

TEST(ClaimInstance, AnUnusableDataFolderStartsWithoutTheLock) {
  core::testing::TempDir dir;
  // A regular file in the parent's place makes the data folder impossible to create, even for
  // root.
  const auto blocker = dir.write_file("not-a-folder", "x");
  core::testing::CapturedLog log;
  const auto claim = claim_instance(blocker / "data");
  EXPECT_EQ(claim.outcome, Outcome::WithoutLock);
  EXPECT_FALSE(claim.lock);
  EXPECT_NE(log.text().find("warning starting without the single-instance lock err="),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace keel::gui::instance
