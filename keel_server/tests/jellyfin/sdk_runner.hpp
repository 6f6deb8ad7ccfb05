#pragma once

// Runs a script under tests/jellyfin/sdk with the real client library TV apps are built on
// (@jellyfin/sdk, pinned), installed by scripts/setup.sh into the build cache;
// KEEL_JELLYFIN_SDK_DIR in the environment overrides the folder the build was configured with.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/testing/run_tool.hpp"

namespace keel::server::jellyfin::testing {

inline std::filesystem::path sdk_dir() {
  if (const char* env = std::getenv("KEEL_JELLYFIN_SDK_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  if (const std::string_view configured = KEEL_JELLYFIN_SDK_DIR; !configured.empty()) {
    return std::filesystem::path(configured);
  }
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    cache = std::filesystem::path(home) / ".cache";
  }
  return cache / "vorelan-build/jellyfin-sdk-1.0.0";
}

/// `node <script> <sdk folder> <args…>`, its standard output read as JSON; null (with a test
/// failure) when the SDK is missing or the script fails.
inline nlohmann::json run_sdk_script(const std::string& script,
                                     const std::vector<std::string>& args) {
  const auto dir = sdk_dir();
  if (!std::filesystem::exists(dir / "node_modules/@jellyfin/sdk/package.json")) {
    ADD_FAILURE() << "@jellyfin/sdk is not installed in " << dir
                  << "; run scripts/setup.sh (it installs the pinned SDK) or set "
                     "KEEL_JELLYFIN_SDK_DIR";
    return {};
  }
  core::testing::ToolOptions options;
  options.time_limit = std::chrono::seconds(120);
  std::vector<std::string> argv = {"node", script, dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = core::testing::run_tool(argv, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  if (run.exit_code != 0) return {};
  return nlohmann::json::parse(run.out);
}

}  // namespace keel::server::jellyfin::testing
