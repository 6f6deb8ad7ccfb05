/*
 * Checks which home folder platform_default_from picks and which app folders it builds below it.
 * VORELAN_HOME is tried first, then HOME, then the home of the account, and the first absolute
 * path wins. A fake environment supplies these values, so the outcome does not depend on the
 * machine; the last test alone reads the real environment.
 */
#include "keel/core/instance/app_paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace keel::core {
namespace {

class FakeEnvironment final : public EnvironmentSource {
 public:
  // The transparent comparator std::less<> lets find take the string_view in var without building
  // a string first.
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> account;

  std::optional<std::string> var(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> account_home() const override { return account; }
};

TEST(AppPaths, FoldersBelowTheChosenHome) {
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to an empty text; both must lead to the
    // next choice.
    std::optional<std::string> vorelan_home;
    std::optional<std::string> home;
    std::optional<std::string> account;
    std::string chosen;
  };
  // In the second row "relative/dir" is set but not absolute, so it is passed over and HOME's
  // "/home/u" is chosen although an account home exists too.
  const Case cases[] = {
      {"/tmp/x", "/home/u", "/home/pw", "/tmp/x"},
      {"relative/dir", "/home/u", "/home/pw", "/home/u"},
      {"", "/home/u", std::nullopt, "/home/u"},
      {std::nullopt, "/home/u", std::nullopt, "/home/u"},
      {std::nullopt, "relative", "/home/pw", "/home/pw"},  // HOME must be absolute
      {std::nullopt, "", "/home/pw", "/home/pw"},
      {std::nullopt, std::nullopt, "/home/pw", "/home/pw"},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    if (c.vorelan_home) env.vars["VORELAN_HOME"] = *c.vorelan_home;
    if (c.home) env.vars["HOME"] = *c.home;
    env.account = c.account;
    auto paths = AppPaths::platform_default_from(env);
    ASSERT_TRUE(paths) << c.chosen;
    // For "/tmp/x" the cache folder becomes "/tmp/x/Library/Caches/Vorelan Server".
    const std::string base = c.chosen + "/Library/";
    // Settings and data share one folder; caches and logs have their own.
    EXPECT_EQ(paths->config_dir, base + "Application Support/Vorelan Server");
    EXPECT_EQ(paths->data_dir, base + "Application Support/Vorelan Server");
    EXPECT_EQ(paths->cache_dir, base + "Caches/Vorelan Server");
    EXPECT_EQ(paths->logs_dir, base + "Logs/Vorelan Server");
  }
}

TEST(AppPaths, NoUsableHomeFailsNamingHome) {
  for (const std::optional<std::string>& account :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("rel")}) {
    FakeEnvironment env;
    // A relative override is present, yet the error names HOME.
    env.vars["VORELAN_HOME"] = "relative";
    env.account = account;
    auto paths = AppPaths::platform_default_from(env);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().kind(), ErrorKind::Io);
    // ASSERT stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(paths.error().io_error(), nullptr);
    EXPECT_EQ(paths.error().io_error()->kind(), IoErrorKind::NotFound);
    EXPECT_EQ(paths.error().text(), "i/o error: the environment variable HOME is not set");
  }
}

TEST(ProcessEnvironment, ReadsTheRealEnvironment) {
  ProcessEnvironment env;
  EXPECT_EQ(env.var("KEEL_SURELY_NOT_SET_ANYWHERE"), std::nullopt);
  // The last argument makes setenv replace a value that is already there. The variable stays set
  // for the rest of the process.
  ASSERT_EQ(::setenv("KEEL_APP_PATHS_TEST", "/v", 1), 0);
  EXPECT_EQ(env.var("KEEL_APP_PATHS_TEST"), "/v");
  // Every account in the password database has a home entry, even if only "/".
  auto home = env.account_home();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace keel::core
