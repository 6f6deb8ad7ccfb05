#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/logging/logging.hpp"

namespace keel::gui::logging {
namespace {

class Env final : public core::EnvironmentSource {
 public:
  std::optional<std::string> var(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> account_home() const override { return std::nullopt; }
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
  const auto crash_log = slurp(crash_paths.logs_dir / "server.log");
  EXPECT_NE(crash_log.find("ERROR keel_gui::logging: panic: the pipeline broke\n"),
            std::string::npos)
      << crash_log;
  EXPECT_EQ(LogTail::global_if_created(), nullptr);

  core::testing::TempDir home;
  const auto paths = core::AppPaths::below_home(home.path());
  auto handle = init(paths, Env{});
  ASSERT_TRUE(handle.has_value()) << (handle ? "" : handle.error());

  spdlog::info("library loaded items={}", 3);
  spdlog::debug("not written at the default level");
  logger("keel_gui::host")->warn("slow start why={}", "disk");

  const std::regex line_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .+)");
  const auto text = slurp(paths.logs_dir / "server.log");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_form)) << l;
  EXPECT_TRUE(lines[0].ends_with(" INFO keel_gui::logging: Vorelan Server 1.0.5 started"));
  EXPECT_TRUE(lines[1].ends_with(" INFO keel: library loaded items=3"));
  EXPECT_TRUE(lines[2].ends_with(" WARN keel_gui::host: slow start why=disk"));

  ASSERT_NE(LogTail::global_if_created(), nullptr);
  EXPECT_EQ(LogTail::global().last(200), lines);

  auto again = init(paths, Env{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "logging is already set up");
}

}  // namespace
}  // namespace keel::gui::logging
