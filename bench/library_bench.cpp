// Tracks a library of many files, then applies job results one by one through the hub and
// prints the time per result. The cost of one result must not grow with the library: a result
// rebuilds only its title, lists only its folder, and the new snapshot shares every other title.
// Runs once with a tenth of the library for comparison.
//   library_bench [files] [folders] [results]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keel/core/library/hub.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace {

using namespace keel::core;
using namespace keel::core::library;
using Clock = std::chrono::steady_clock;

class NoEvents final : public EventSink {
 public:
  void emit(BusEvent) override {}
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Distinct titles without digits, so that the names do not group into numbered parts.
std::string letters(std::size_t i) {
  std::string out;
  do {
    out.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i != 0);
  return out;
}

probe::ProbeResult probe_result(std::size_t i) {
  probe::ProbeResult p;
  p.format_name = "matroska,webm";
  p.duration_sec = 600.0 + static_cast<double>(i % 3000);
  probe::VideoInfo v;
  v.codec = "h264";
  v.codec_tag = "avc1";
  v.width = 1920;
  v.height = 1080;
  v.fps_num = 30;
  v.fps_den = 1;
  p.video = v;
  p.audio.push_back(probe::AudioInfo{"aac", 2, 48000, std::string("en"), std::nullopt});
  return p;
}

void run(std::size_t files, std::size_t folders, std::size_t results) {
  keel::core::testing::TempDir root("keel-library-bench-");
  auto clock = std::make_shared<keel::core::testing::ManualClock>(1'700'000'000'000);
  LibraryConfig config;
  config.cache_dir = root / "cache";
  config.detect_vr_content = false;
  config.settle_ms = 0;
  auto hub =
      LibraryHub::make(std::make_unique<LibraryModel>(config), clock, std::make_shared<NoEvents>());

  // Real folders with real (empty) files, so each rebuilt part lists its folder for sidecars.
  auto t = Clock::now();
  std::vector<Observation> listing;
  std::vector<FileKey> keys;
  listing.reserve(files);
  const std::size_t per_folder = (files + folders - 1) / folders;
  for (std::size_t d = 0; d < folders; ++d) {
    const std::string dir = root.make_dir("Folder " + std::to_string(d)).string();
    for (std::size_t n = 0; n < per_folder && keys.size() < files; ++n) {
      const std::string name = "Film " + letters(keys.size()) + ".mkv";
      const std::string path = dir + "/" + name;
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      FileSeen s;
      s.key = FileKey{dir, name};
      s.path = path;
      s.size = 1'000'000 + keys.size();
      s.mtime_ms = 1'600'000'000'000 + static_cast<std::int64_t>(keys.size()) * 1000;
      keys.push_back(s.key);
      listing.emplace_back(std::move(s));
    }
  }
  std::printf("%zu files in %zu folders: made in %.0f ms\n", files, folders, ms_since(t));

  t = Clock::now();
  if (!hub->forget_files(std::move(listing))) std::abort();
  std::printf("  first listing: %.0f ms\n", ms_since(t));
  t = Clock::now();
  std::vector<Observation> checks;
  checks.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    checks.emplace_back(SettleChecked{
        SettleChecked::Stat{1'000'000 + i, 1'600'000'000'000 + static_cast<std::int64_t>(i) * 1000},
        keys[i], true});
  }
  auto settled = hub->forget_files(std::move(checks));
  if (!settled) std::abort();
  std::printf("  settling all (%zu probe requests): %.0f ms\n", settled->requests.size(),
              ms_since(t));

  // One probe result at a time, spread over the library.
  const std::vector<JobRequest>& requests = settled->requests;
  const std::size_t step = std::max<std::size_t>(1, requests.size() / results);
  std::vector<double> per_result;
  per_result.reserve(results);
  const auto all = Clock::now();
  for (std::size_t r = 0; r < results && r * step < requests.size(); ++r) {
    const JobRequest& req = requests[r * step];
    clock->advance_ms(1);
    const auto one = Clock::now();
    auto out = hub->apply(Observation(JobFinished{
        req.part_id, JobKind::Probe, JobOutcome{probe_result(r)}, req.size, req.mtime_ms}));
    if (!out || !out->snapshot) std::abort();
    per_result.push_back(ms_since(one));
  }
  const double total = ms_since(all);
  const std::size_t n = per_result.size();
  const auto mean = [&](std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += per_result[i];
    return to > from ? s / static_cast<double>(to - from) : 0.0;
  };
  std::printf(
      "  %zu results one by one: %.0f ms, %.1f us per result (first tenth %.1f us, last "
      "tenth %.1f us)\n",
      n, total, 1000.0 * total / static_cast<double>(n), 1000.0 * mean(0, n / 10),
      1000.0 * mean(n - n / 10, n));
  std::printf("  snapshot revision %llu, %zu titles\n",
              static_cast<unsigned long long>(hub->snapshot()->revision()),
              hub->snapshot()->items().size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::size_t folders = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000;
  const std::size_t results = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10'000;
  run(files / 10, std::max<std::size_t>(1, folders / 10), results);
  run(files, folders, results);
  return 0;
}
