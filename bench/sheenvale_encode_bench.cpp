// Encode speed of the worker's HEVC Main 10 encoder against ffmpeg's libx265 with the same
// preset, tuning, parameters, CRF and pixel format, on the same raw 1080p pictures.
//   sheenvale_encode_bench [pictures=32] [passes=4] [pairs=5] [preset=ultrafast]
// Pairs are interleaved (the side that goes first alternates) and both sides are timed with
// their start-up: ours from opening the encoder to the last picture delivered, ffmpeg's from
// process start to exit. Prints each pair, then the median ratio (ours / ffmpeg's rate) and
// its spread. Run it when the machine is quiet (the load averages are printed).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "pairs.hpp"
#include "sheenvale/encoder/encoder.hpp"
#include "support/raw_pictures.hpp"

namespace {

using namespace sheenvale;
namespace process = keel::jobs::process;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

bool run(std::vector<std::string> args) {
  process::Command cmd{"ffmpeg", std::move(args), std::nullopt, std::nullopt};
  auto r = process::capture(cmd, {});
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n",
                 r ? r->stderr_bytes.c_str() : r.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 32;
  int passes = argc > 2 ? std::atoi(argv[2]) : 4;
  int pairs = argc > 3 ? std::atoi(argv[3]) : 5;
  EncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps_num = 30;
  config.fps_den = 1;
  config.quality = EncoderConfig::default_quality();
  if (argc > 4) config.preset = argv[4];
  if (count < 1 || passes < 1 || pairs < 1) return 2;

  auto folder =
      std::filesystem::temp_directory_path() / ("sheenvale-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto raw = folder / "pictures.yuv";
  if (!run({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
            "-frames:v", std::to_string(count), "-pix_fmt", "yuv420p10le", "-f", "rawvideo",
            raw.string()})) {
    return 1;
  }
  auto pictures = sheenvale::testing::load_raw_pictures(raw, kWidth, kHeight, count);
  if (static_cast<int>(pictures.size()) != count) return 1;
  const int frames = count * passes;

  std::string params;
  for (const auto& [name, value] : x265_params(config)) {
    params += (params.empty() ? "" : ":") + name + "=" + value;
  }
  params += ":log-level=error";

  std::int64_t bytes = 0;
  auto ours = [&]() -> double {
    bytes = 0;
    auto start = Clock::now();
    auto encoder = Encoder::make(config);
    if (!encoder) {
      std::fprintf(stderr, "%s\n", encoder.error().text().c_str());
      return -1;
    }
    if (!(*encoder)->prime()) return -1;
    for (int i = 0; i < frames; ++i) {
      // Delivered on the encoder's thread, in order; read after complete_frames.
      auto sent = (*encoder)->encode(pictures[i % count], i % 60 == 0, [&](auto p) {
        if (p) bytes += static_cast<std::int64_t>(p->data.size());
      });
      if (!sent) return -1;
    }
    if (!(*encoder)->complete_frames()) return -1;
    encoder->reset();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto theirs = [&]() -> double {
    auto start = Clock::now();
    bool ok = run({"-nostdin",
                   "-v",
                   "error",
                   "-f",
                   "rawvideo",
                   "-pix_fmt",
                   "yuv420p10le",
                   "-s",
                   "1920x1080",
                   "-r",
                   "30",
                   "-stream_loop",
                   std::to_string(passes - 1),
                   "-i",
                   raw.string(),
                   "-frames:v",
                   std::to_string(frames),
                   "-c:v",
                   "libx265",
                   "-preset",
                   config.preset,
                   "-tune",
                   "zerolatency",
                   "-x265-params",
                   params,
                   "-f",
                   "null",
                   "-"});
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
  };

  std::printf("pictures %d x %d passes, 1920x1080 10-bit, preset %s, params %s\n", count, passes,
              config.preset.c_str(), params.c_str());
  keel::bench::PairFigures fps;
  const bool ok = keel::bench::interleave(
      pairs, ours, theirs, [&](int pair, bool ours_first, double s, double f) {
        fps.add(frames / s, frames / f);
        std::printf(
            "pair %d (%s first): sheenvale %6.2f fps (%.1f kB a picture), ffmpeg %6.2f fps, "
            "ratio %.3f\n",
            pair + 1, ours_first ? "ours" : "ffmpeg", fps.ours.back(), bytes / 1000.0 / frames,
            fps.theirs.back(), fps.ratios.back());
      });
  std::filesystem::remove_all(folder);
  if (!ok) return 1;
  std::printf(
      "median: sheenvale %.2f fps, ffmpeg -c:v libx265 %.2f fps (start-up on both); %s "
      "(goal: at least 0.95)\n",
      fps.median_ours(), fps.median_theirs(), fps.ratio_text().c_str());
  return 0;
}
