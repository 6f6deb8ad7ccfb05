// Reads a 1 GiB patched MP4 in 2 MiB ranges through PatchedReader and through a plain
// FileSource over the same file, and prints both throughputs and their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keel/core/fsview/file_source.hpp"
#include "keel/core/mp4/patched_reader.hpp"
#include "keel/core/mp4/plan.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "mp4/mp4_builder.hpp"

namespace {

using namespace mp4test;
using keel::core::FileSource;
using keel::core::RangeSource;
using keel::core::mp4::PatchedReader;
using keel::core::mp4::PatchPlan;

constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;
constexpr std::size_t kRange = 2 << 20;

std::filesystem::path g_path;
std::shared_ptr<const PatchPlan> g_plan;

/// ftyp, a moov with one hev1 track, then one mdat filling the file up to 1 GiB. The mdat is
/// left sparse, so making the file costs nothing.
bool make_file(const std::filesystem::path& path) {
  const Bytes head =
      cat({ftyp(), box("moov", video_trak({visual_entry("hev1", hvcc({32, 33, 34}))}))});
  const Bytes mdat = cat({be32(1), text("mdat"), be64(kFileSize - head.size())});
  const Bytes bytes = cat({head, mdat});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
                  ::ftruncate(fd, off_t(kFileSize)) == 0;
  ::close(fd);
  return ok;
}

void read_all(benchmark::State& state, const RangeSource& src) {
  std::vector<std::uint8_t> buf(kRange);
  for (auto _ : state) {
    for (std::uint64_t off = 0; off < src.len(); off += kRange) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(kRange, src.len() - off));
      if (!src.read_exact_at(off, std::span(buf).first(n))) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(src.len()));
}

void BM_FileSource(benchmark::State& state) {
  auto src = FileSource::open(g_path);
  if (!src) return state.SkipWithError("open failed");
  read_all(state, **src);
}

void BM_PatchedReader(benchmark::State& state) {
  auto src = FileSource::open(g_path);
  if (!src) return state.SkipWithError("open failed");
  const PatchedReader reader(std::move(*src), g_plan);
  read_all(state, reader);
}

// Twice each, alternating, so neither path profits from running after the other.
BENCHMARK(BM_FileSource)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PatchedReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileSource)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PatchedReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// Prints as usual and keeps the best bytes per second of each benchmark for the summary.
class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double& best = best_[r.run_name.function_name];
      best = std::max(best, double(it->second));
    }
  }
  double best(const std::string& name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  keel::core::testing::TempDir dir("keel-mp4-bench-");
  g_path = dir / "patched.mp4";
  if (!make_file(g_path)) {
    std::fprintf(stderr, "could not make %s\n", g_path.c_str());
    return 1;
  }
  {
    auto src = FileSource::open(g_path);
    auto plan = src ? keel::core::mp4::plan(**src) : tl::unexpected(src.error());
    if (!plan || plan->kind != keel::core::mp4::PlanKind::Patched) {
      std::fprintf(stderr, "the bench file does not plan as patched\n");
      return 1;
    }
    g_plan = std::make_shared<const PatchPlan>(std::move(*plan));
    // One pass first: the first read of a fresh sparse file fills the page cache and would
    // count against whichever benchmark runs first.
    std::vector<std::uint8_t> buf(kRange);
    for (std::uint64_t off = 0; off < kFileSize; off += kRange) {
      if (!(*src)->read_exact_at(off, buf)) return 1;
    }
  }

  benchmark::Initialize(&argc, argv);
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double plain = reporter.best("BM_FileSource");
  const double patched = reporter.best("BM_PatchedReader");
  if (plain > 0 && patched > 0) {
    std::printf(
        "\n1 GiB in 2 MiB ranges: FileSource %.0f MiB/s, PatchedReader %.0f MiB/s, "
        "patched/plain %.3f\n",
        plain / (1 << 20), patched / (1 << 20), patched / plain);
  }
  return 0;
}
