// A host with a library of many titles, as a new user with a large collection starts it: every
// title probed while clients keep polling the whole list, the settled library polled on for a
// while, and the host still answering at the end. KEEL_STRESS_TITLES sets the titles and
// KEEL_STRESS_POLL_SECONDS how long polling goes on after the library settled.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backend/headless_support.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"

namespace keel::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::eventually;
using core::testing::slurp;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

// Letters only: digits in a name could read as part or episode numbers and merge titles.
std::string letters(std::size_t n, int width) {
  std::string out(static_cast<std::size_t>(width), 'a');
  for (int i = width - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('a' + n % 26);
    n /= 26;
  }
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

struct Counts {
  std::size_t items = 0;
  std::size_t probed = 0;
};

// The library list's item count and how many of them are ready with a duration; nullopt when
// the host did not answer.
std::optional<Counts> poll_library(const std::string& base) {
  const auto got = core::testing::run_tool(
      {"curl", "-s", "--fail", "--max-time", "30", "--compressed", base + "/v1/library"});
  if (got.exit_code != 0) return std::nullopt;
  auto doc = nlohmann::json::parse(got.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("items")) return std::nullopt;
  Counts c;
  for (const auto& item : doc["items"]) {
    ++c.items;
    if (item.value("state", "") == "ready" && item.contains("duration_sec") &&
        !item["duration_sec"].is_null()) {
      ++c.probed;
    }
  }
  return c;
}

TEST(LargeLibrary, SettlesWithEveryTitleProbedWhileClientsPoll) {
  const auto titles = static_cast<std::size_t>(env_number("KEEL_STRESS_TITLES", 10000));
  const auto after_settle = std::chrono::seconds(env_number("KEEL_STRESS_POLL_SECONDS", 300));
  constexpr std::size_t kPerFolder = 100;

  core::testing::TempDir home;
  const auto media = home / "media";
  fs::create_directories(media);
  const auto clip = home / "clip.mp4";
  core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                               "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(fs::exists(clip));
  for (std::size_t i = 0; i < titles; ++i) {
    const auto shelf = media / ("Shelf " + letters(i / kPerFolder, 3));
    if (i % kPerFolder == 0) fs::create_directories(shelf);
    fs::create_hard_link(clip, shelf / ("Aurora " + letters(i, 4) + ".mp4"));
  }

  const auto port = core::testing::free_port();
  core::Settings settings = testing::quick_library(port, media);
  // At least the 4 probes at a time of the run that crashed; more where there are cores for
  // them, so the library settles sooner.
  settings.jobs.max_probe = static_cast<std::uint32_t>(
      std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
  const auto paths = core::AppPaths::below_home(home.path());
  ASSERT_TRUE(testing::save(home, settings));
  auto host = testing::start_headless(home, "stderr.log");
  ASSERT_TRUE(host) << host.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto log_file = paths.logs_dir / "server.log";
  auto alive = [&] {
    auto done = host->try_wait();
    return !(done && *done);
  };
  auto why = [&] {
    return "stderr:\n" + slurp(home / "stderr.log").substr(0, 4000) + "\nlog tail:\n" + [&] {
      auto s = slurp(log_file);
      return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
    }();
  };

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return poll_library(base).has_value(); }, 60s)) << why();

  // Poll every 2 s as the headset apps do, until every title is probed, then for
  // `after_settle` more; the host must never stop answering, and the settled list must stay
  // whole.
  std::optional<std::chrono::steady_clock::duration> settled;
  Counts last;
  std::size_t polls = 0;
  std::size_t polls_settled = 0;
  const auto settle_deadline = start + 25min;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (settled ? now - start >= *settled + after_settle : now >= settle_deadline) break;
    ASSERT_TRUE(alive()) << "the host died after " << polls << " polls, " << last.probed << " of "
                         << titles << " probed\n"
                         << why();
    auto counts = poll_library(base);
    ASSERT_TRUE(counts) << "no library answer after " << polls << " polls\n" << why();
    ++polls;
    last = *counts;
    if (settled) {
      ++polls_settled;
      ASSERT_EQ(last.items, titles) << "after settling, poll " << polls_settled;
      ASSERT_EQ(last.probed, titles) << "after settling, poll " << polls_settled;
    } else if (last.items == titles && last.probed == titles) {
      settled = std::chrono::steady_clock::now() - start;
    }
    std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(settled) << last.probed << " of " << titles << " probed (" << last.items
                       << " listed)\n"
                       << why();
  std::printf("%zu titles settled in %.1f s; %zu polls, %zu of them after settling\n", titles,
              std::chrono::duration<double>(*settled).count(), polls, polls_settled);

  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually(
      [&] {
        auto done = host->try_wait();
        return done && *done;
      },
      30s));
  EXPECT_EQ(host->status()->code, 0) << why();
}

}  // namespace
}  // namespace keel::gui
