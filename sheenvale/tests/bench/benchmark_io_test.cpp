/*
 * Starts the real program in benchmark mode as a child process and checks the JSON it prints. The
 * figures depend on the machine, so the test pins only types, signs and the presence of an encoder
 * entry, not values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "keel/core/json.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace sheenvale {
namespace {

namespace json = keel::core::json;
using keel::core::testing::run_tool;
using keel::core::testing::StderrMode;
using keel::core::testing::TempDir;
using keel::core::testing::ToolOptions;

// The worker run as the server's benchmark runs it; its output read as the server reads it:
// the first line that begins with "{" and parses.
TEST(BenchmarkProgram, PrintsOneReportLineOfMeasuredSteps) {
  TempDir dir;
  // Both variables are set before the child starts, so that it can inherit them and keep its files
  // inside the temporary folder.
  setenv("VORELAN_ENHANCE_LOG", (dir / "enhancer.log").c_str(), 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  ToolOptions options;
  options.stderr_mode = StderrMode::Capture;
  options.time_limit = std::chrono::seconds(300);
  // The port's value is no number on purpose: exit code 0 shows that benchmark mode does not stop
  // at it.
  auto run = run_tool({SHEENVALE_EXE, "--benchmark", "--port", "not read"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::istringstream lines(run.out);
  std::string line;
  int count = 0;
  std::optional<json::Value> report;
  while (std::getline(lines, line)) {
    ++count;
    // Only the first line that parses is kept; one that begins with a brace but does not parse is
    // passed over.
    if (!report && line.rfind('{', 0) == 0) {
      if (auto v = json::parse(line)) report = std::move(*v);
    }
  }
  // This is stricter than the reading loop, which would skip stray lines: any extra output on
  // standard output fails here.
  EXPECT_EQ(count, 1) << run.out;
  ASSERT_TRUE(report) << run.out;
  ASSERT_TRUE(report->is_object());
  EXPECT_FALSE(report->contains("error"));
  ASSERT_TRUE((*report)["gpu"].is_string());
  EXPECT_EQ((*report)["gpu"].get<std::string>().rfind("CPU (", 0), 0u);
  EXPECT_EQ((*report)["driver"], "?");

  const auto& items = (*report)["items"];
  ASSERT_TRUE(items.is_array());
  ASSERT_FALSE(items.empty());
  bool encoder = false;
  for (const auto& item : items) {
    ASSERT_TRUE(item["group"].is_string());
    ASSERT_TRUE(item["name"].is_string());
    // Each item must have its 1080p figure. The larger sizes are not asked for, since a slow
    // machine may leave them out.
    ASSERT_TRUE(item["p1080"].is_number()) << item.dump();
    EXPECT_GE(item["p1080"].get<double>(), 0) << item.dump();
    encoder = encoder || item["group"] == "encode";
  }
  EXPECT_TRUE(encoder) << items.dump();

  const auto& plans = (*report)["plans"];
  ASSERT_TRUE(plans.is_array());
  ASSERT_FALSE(plans.empty());
  for (const auto& plan : plans) {
    EXPECT_TRUE(plan["title"].is_string());
    EXPECT_TRUE(plan["ms"].is_number());
    EXPECT_TRUE(plan["budget"].is_number());
  }
}

}  // namespace
}  // namespace sheenvale
