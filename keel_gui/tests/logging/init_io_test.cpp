/*
 * Runs the logging set-up from end to end: init opens server.log below a temporary home and sends
 * the lines that pass the level filter to both the file and the in-memory tail. Set-up is state of
 * the whole process, so the order matters. The checks that need it absent come first, the crash
 * runs in a child process, and then the parent sets up logging once and expects a second attempt
 * to fail.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keel/core/log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/logging/logging.hpp"

namespace keel::gui::logging {
namespace {

// Supplies the level directive without touching the real environment, and reports other variables
// as unset.
class Env final : public core::EnvironmentSource {
 public:
  explicit Env(std::optional<std::string> level = std::nullopt) : level_(std::move(level)) {}
  std::optional<std::string> var(std::string_view name) const override {
    return name == "VORELAN_LOG" ? level_ : std::nullopt;
  }
  std::optional<std::string> account_home() const override { return std::nullopt; }

 private:
  std::optional<std::string> level_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One process, one set-up: the whole life of `init` in one test.
TEST(LoggingInit, StartsTheFileAndTheTailAndRefusesASecondSetUp) {
  EXPECT_EQ(LogTail::global_if_created(), nullptr);

  // In a child of its own, an exception that ends the program is logged before it ends.
  core::testing::TempDir crash_home;
  const auto crash_paths = core::AppPaths::below_home(crash_home.path());
  EXPECT_DEATH(
      {
        auto crashing = init(crash_paths, Env{});
        if (crashing) std::thread([] { throw std::runtime_error("the pipeline broke"); }).join();
      },
      "");
  // The child died without a normal shutdown, so the line must have reached the file before the
  // program ended.
  const auto crash_log = slurp(crash_paths.logs_dir / "server.log");
  EXPECT_NE(crash_log.find("ERROR keel_gui::logging: panic: the pipeline broke\n"),
            std::string::npos)
      << crash_log;
  // The set-up happened in the child's memory; the parent still has no tail and can call init
  // itself.
  EXPECT_EQ(LogTail::global_if_created(), nullptr);

  core::testing::TempDir home;
  const auto paths = core::AppPaths::below_home(home.path());
  // This file's own lines are selected by its module path.
  auto handle = init(paths, Env{"info,keel_gui::tests::logging=debug,keel_gui::host=error"});
  ASSERT_TRUE(handle.has_value()) << (handle ? "" : handle.error());

  // The plain spdlog call carries no module target and is logged under keel, while the KEEL macros
  // derive theirs from this source file's path.
  spdlog::info("library loaded items={}", 3);
  KEEL_DEBUG("selected by its target at={}", "debug");
  KEEL_TRACE("not written: below the directive");
  logger("keel_gui::host")->warn("not written: that target logs errors only");
  logger("keel_gui::updates")->warn("slow start why={}", "disk");

  const std::regex line_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .+)");
  const auto text = slurp(paths.logs_dir / "server.log");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three of the five calls above pass the filter, and init writes the start line itself. The file
  // is read while logging is still active, so lines must arrive without a shutdown.
  ASSERT_EQ(lines.size(), 4u) << text;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_form)) << l;
  EXPECT_TRUE(lines[0].ends_with(" INFO keel_gui::logging: Vorelan Server 1.0.5 started"));
  EXPECT_TRUE(lines[1].ends_with(" INFO keel: library loaded items=3"));
  EXPECT_TRUE(lines[2].ends_with(
      " DEBUG keel_gui::tests::logging::init_io_test: selected by its target at=debug"))
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" WARN keel_gui::updates: slow start why=disk"));

  ASSERT_NE(LogTail::global_if_created(), nullptr);
  EXPECT_EQ(LogTail::global().last(200), lines);

  auto again = init(paths, Env{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "logging is already set up");
}

}  // namespace
}  // namespace keel::gui::logging
