#include "keel/core/instance/process_start.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace {

// Puts the limits back as they were, whatever the test did.
class SavedLimit {
 public:
  SavedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

TEST(ProcessStart, RaisesTheSoftDescriptorLimitToTheHardOne) {
  SavedLimit saved;
  const rlim_t hard = saved.saved().rlim_max;
  if (hard < 64) GTEST_SKIP() << "hard descriptor limit " << hard;
  rlimit low = saved.saved();
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const auto limit = keel::core::prepare_process();
  EXPECT_EQ(limit.before, 32u);
  EXPECT_EQ(limit.now, hard);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, hard);
  EXPECT_EQ(now.rlim_max, hard);
  EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);

  // Already at the hard limit: nothing changes.
  const auto again = keel::core::raise_descriptor_limit();
  EXPECT_EQ(again.before, hard);
  EXPECT_EQ(again.now, hard);
}

}  // namespace
