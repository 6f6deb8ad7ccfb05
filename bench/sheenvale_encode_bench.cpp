// Encode speed of the worker's HEVC Main 10 encoder against ffmpeg's libx265 with the same
// preset and parameters, on the same raw 1080p pictures. Prints frames per second of both.
//   sheenvale_encode_bench [pictures=32] [passes=3] [preset=ultrafast]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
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
  int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  EncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps_num = 30;
  config.fps_den = 1;
  config.quality = EncoderConfig::default_quality();
  if (argc > 3) config.preset = argv[3];
  if (count < 1 || passes < 1) return 2;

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

  auto encoder = Encoder::make(config);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().text().c_str());
    return 1;
  }
  if (!(*encoder)->prime()) return 1;
  std::int64_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    auto sent = (*encoder)->encode(pictures[i % count], i % 60 == 0, [&](auto p) {
      if (p) bytes += static_cast<std::int64_t>(p->data.size());
    });
    if (!sent) return 1;
  }
  (void)(*encoder)->complete_frames();
  double ours = std::chrono::duration<double>(Clock::now() - start).count();

  std::string params;
  for (const auto& [name, value] : x265_params(config)) {
    params += (params.empty() ? "" : ":") + name + "=" + value;
  }
  params += ":log-level=error";
  start = Clock::now();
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
  double theirs = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove_all(folder);
  if (!ok) return 1;

  std::printf("pictures %d x %d passes, 1920x1080 10-bit, preset %s, params %s\n", count, passes,
              config.preset.c_str(), params.c_str());
  std::printf("sheenvale encoder   %7.2f fps  (%.2f s, %.1f kB a picture)\n", frames / ours, ours,
              bytes / 1000.0 / frames);
  std::printf("ffmpeg -c:v libx265 %7.2f fps  (%.2f s, start-up included)\n", frames / theirs,
              theirs);
  std::printf("ratio               %7.3f (goal: at least 0.9)\n", theirs / ours);
  return 0;
}
