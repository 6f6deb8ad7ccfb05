// In-between pictures a second at 1080p: the frame interpolator on the GPU device found beside
// ffmpeg's minterpolate filter (motion-compensated) on the same pair of pictures. No network
// weights ship, so a seeded "rife-lite" of `--channels` block channels is written to a temp
// shader folder; the network's cost, not its quality, is measured. Run pinned, e.g.
//   taskset -c 0,1 interpolate_bench [--frames N] [--pairs P] [--channels C]
// minterpolate's figure is its run minus a run of the same input through "null", so start-up
// and reading count on neither side.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "nets/rife_files.hpp"
#include "pairs.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/interpolate/interpolate_check.hpp"
#include "sheenvale/interpolate/interpolator.hpp"

namespace iv = sheenvale::interpolate;
using keel::core::testing::run_tool;
using keel::core::testing::StderrMode;
using keel::core::testing::ToolOptions;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The last "frame=" count ffmpeg printed, or -1.
int frames_made(const std::string& err) {
  static const std::regex frame("frame= *([0-9]+)");
  int last = -1;
  for (std::sregex_iterator it(err.begin(), err.end(), frame), end; it != end; ++it) {
    last = std::stoi((*it)[1]);
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 6, pairs = 3, channels = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--frames") frames = std::max(v, 1);
    if (flag == "--pairs") pairs = std::max(v, 3);
    if (flag == "--channels") channels = std::max(v, 4);
  }
  setenv("VORELAN_GPU_ALLOW_CPU", "1", 0);
  keel::core::testing::TempDir dir;
  const auto folder = dir.path() / "shaders";
  sheenvale::testing::write_rife(folder / "rife",
                                 sheenvale::testing::rife_specs(channels, channels),
                                 sheenvale::testing::seeded_rife(5, 0.05f));
  setenv("VORELAN_SHADER_DIR", folder.c_str(), 1);
  auto device = sheenvale::gpu::Device::shared();
  if (!device) {
    std::fprintf(stderr, "no GPU device: %s\n", device.error().text().c_str());
    return 1;
  }
  std::printf("device: %s; block channels %d; %d in-between pictures a run\n",
              (*device)->name().c_str(), channels, frames);

  auto a = std::make_shared<const sheenvale::Picture>(iv::moving_pattern(1920, 1080, 0));
  auto b = std::make_shared<const sheenvale::Picture>(iv::moving_pattern(1920, 1080, 12));
  auto made = iv::Interpolator::make(1920, 1080, "mono", "tensor");
  if (!made) {
    std::fprintf(stderr, "interpolator: %s\n", made.error().text().c_str());
    return 1;
  }
  iv::Interpolator& in = **made;
  // Warm-up: pipelines, first allocations.
  if (!in.between(a, b, 0.5)) return 1;

  // The same pair for ffmpeg as 8-bit NV12, repeated so one run makes about `frames` in-betweens.
  const auto pair_path = dir.path() / "pair.nv12";
  {
    std::ofstream out(pair_path, std::ios::binary);
    const std::string first = iv::nv12_bytes(*a), second = iv::nv12_bytes(*b);
    for (int i = 0; i < frames + 2; ++i) out << (i % 2 == 0 ? first : second);
  }
  auto ffmpeg = [&](const std::string& filter) -> std::pair<double, int> {
    ToolOptions options;
    options.stderr_mode = StderrMode::Capture;
    options.time_limit = std::chrono::seconds(600);
    const auto began = Clock::now();
    auto run = run_tool({"ffmpeg",   "-nostdin",  "-hide_banner",
                         "-threads", "1",         "-f",
                         "rawvideo", "-pix_fmt",  "nv12",
                         "-s",       "1920x1080", "-r",
                         "1",        "-i",        "file:" + pair_path.string(),
                         "-vf",      filter,      "-f",
                         "null",     "-"},
                        options);
    const double s = seconds_since(began);
    if (run.exit_code != 0) return {-1, 0};
    return {s, frames_made(run.err)};
  };

  keel::bench::PairFigures rates;
  const bool ok = keel::bench::interleave(
      pairs,
      [&] {
        const auto began = Clock::now();
        for (int i = 0; i < frames; ++i) {
          const bool even = i % 2 == 0;
          if (!in.between(even ? a : b, even ? b : a, 0.5)) return -1.0;
        }
        return seconds_since(began);
      },
      [&] {
        auto [plain, plain_frames] = ffmpeg("null");
        auto [mi, mi_frames] = ffmpeg("minterpolate=fps=2:mi_mode=mci");
        // Output frames at the source times are the source pictures; the others, every
        // second one, are minterpolate's in-betweens.
        const int made = mi_frames / 2;
        if (plain < 0 || mi < 0 || made < 1 || plain_frames < 1) return -1.0;
        return (mi - plain) * frames / static_cast<double>(made);
      },
      [&](int pair, bool ours_first, double ours, double theirs) {
        const double our_rate = frames / ours, their_rate = frames / theirs;
        std::printf("pair %d (%s first): ours %.3f, minterpolate %.3f in-between pictures/s\n",
                    pair, ours_first ? "ours" : "theirs", our_rate, their_rate);
        rates.add(our_rate, their_rate);
      });
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf(
      "1080p in-between pictures a second: ours median %.3f, minterpolate median %.3f; %s\n",
      rates.median_ours(), rates.median_theirs(), rates.ratio_text().c_str());
  return 0;
}
