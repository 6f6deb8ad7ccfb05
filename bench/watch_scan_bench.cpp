// Lists a tree of 100,000 empty files in 2,000 folders with the folder scan and with
// `find -printf` over the same tree, in the same run, and prints both times.
//   watch_scan_bench [folder]   (default: a fresh folder under $TMPDIR, removed at the end)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/watch/scan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 2'000;
constexpr int kFilesPerFolder = 50;
constexpr int kRounds = 5;

void make_tree(const fs::path& root) {
  char name[64];
  for (int d = 0; d < kFolders; ++d) {
    // Two levels, as a library of shows and seasons has.
    std::snprintf(name, sizeof name, "show %03d/season %02d", d / 20, d % 20);
    const fs::path dir = root / name;
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::snprintf(name, sizeof name, "episode %02d.mp4", f);
      const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<keel::core::testing::TempDir> temp;
  fs::path root;
  if (argc > 1) {
    root = argv[1];
  } else {
    temp.emplace("keel-watch-bench-");
    root = temp->path() / "library";
  }
  if (!fs::exists(root)) make_tree(root);

  const keel::core::OsFileSystem os;
  std::vector<double> scan_ms, find_ms;
  for (int round = 0; round <= kRounds; ++round) {  // round 0 warms the caches
    auto t0 = Clock::now();
    const auto listing =
        keel::core::watch::scan_roots(os, {root}, keel::core::watch::ListingOrigin::Relisting);
    auto t1 = Clock::now();
    const auto find = keel::core::testing::run_tool(
        {"find", root.string(), "-fprintf", "/dev/null", "%s %T@ %p\\n"});
    auto t2 = Clock::now();
    if (find.exit_code != 0) {
      std::fprintf(stderr, "find failed: %s\n", find.err.c_str());
      return 1;
    }
    if (!listing.failures.empty() || listing.scopes.size() != 1) {
      std::fprintf(stderr, "scan failed\n");
      return 1;
    }
    if (round == 0) continue;
    scan_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    find_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double scan = median(scan_ms);
  const double find = median(find_ms);
  std::printf("tree: %d folders, %d empty files\n", kFolders, kFolders * kFilesPerFolder);
  std::printf("folder scan:  %8.1f ms (median of %d)\n", scan, kRounds);
  std::printf("find -printf: %8.1f ms (median of %d)\n", find, kRounds);
  std::printf("ratio: %.2fx (goal: within 3x of find)\n", scan / find);
  return 0;
}
