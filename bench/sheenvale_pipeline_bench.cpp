// Decoding and whole-run speed of the worker against ffmpeg on the same ffmpeg-made title,
// served by a loopback fake of the main server. Prints frames per second of both:
//   decoding:  our decoder over byte ranges      vs  ffmpeg -i X -f null -
//   whole run: decode, encode, segments (no look-ahead limit)
//                                                 vs  ffmpeg -i X -c:v libx265 (same preset)
//   sheenvale_pipeline_bench [seconds=8] [size=1280x720] [preset=ultrafast]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "sheenvale/decode/decoder.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"

namespace {

using namespace sheenvale;
using namespace std::chrono_literals;
namespace process = keel::jobs::process;
using Clock = std::chrono::steady_clock;

bool ffmpeg(std::vector<std::string> args) {
  process::Command cmd{"ffmpeg", std::move(args), std::nullopt, std::nullopt};
  auto r = process::capture(cmd, {});
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n",
                 r ? r->stderr_bytes.c_str() : r.error().text().c_str());
    return false;
  }
  return true;
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  std::string size = argc > 2 ? argv[2] : "1280x720";
  PipelineOptions options;
  options.ahead = 1 << 20;
  if (argc > 3) options.preset = argv[3];
  if (seconds < 1) return 2;

  auto folder = std::filesystem::temp_directory_path() /
                ("sheenvale-pipeline-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto clip = folder / "clip.mp4";
  if (!ffmpeg({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=" + size + ":rate=24:duration=" + std::to_string(seconds), "-c:v",
               "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip.string()})) {
    return 1;
  }
  sheenvale::testing::Companion companion;
  companion.serve("/v1/media/p", sheenvale::testing::read_file(clip));
  int width = std::stoi(size.substr(0, size.find('x')));
  int height = std::stoi(size.substr(size.find('x') + 1));
  companion.serve("/v1/items/i_bench",
                  "{\"video\":{\"width\":" + std::to_string(width) +
                      ",\"height\":" + std::to_string(height) +
                      ",\"fps\":24},\"parts\":[{\"media_path\":\"/v1/media/p\",\"duration_sec\":" +
                      std::to_string(seconds) + ",\"playable\":{\"mode\":\"direct\"}}]}");
  auto info = load_stream_info(companion.base(), "i_bench", 1, false);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().text().c_str());
    return 1;
  }

  // Decoding.
  Decoder decoder(info->parts, info->part_offsets);
  auto start = Clock::now();
  std::int64_t decoded = 0;
  if (!decoder.seek(0)) return 1;
  while (true) {
    auto f = decoder.read();
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().text().c_str());
      return 1;
    }
    if (!*f) break;
    ++decoded;
  }
  double ours_decode = since(start);
  start = Clock::now();
  if (!ffmpeg({"-nostdin", "-v", "error", "-i", clip.string(), "-f", "null", "-"})) return 1;
  double theirs_decode = since(start);

  // The whole run.
  Pipeline pipeline(options);
  start = Clock::now();
  pipeline.use(RunKey{"i_bench"}, *info);
  pipeline.start(0);
  for (int n = 0; n < info->segments; ++n) {
    if (!pipeline.segment(n, 600s)) {
      std::fprintf(stderr, "segment %d missing: %s\n", n, pipeline.status().run_error.c_str());
      return 1;
    }
  }
  double ours_run = since(start);
  EncoderConfig config = encoder_config(*info, {}, 1000, options);
  std::string params;
  for (const auto& [name, value] : x265_params(config)) {
    params += (params.empty() ? "" : ":") + name + "=" + value;
  }
  params += ":log-level=error";
  start = Clock::now();
  bool ok = ffmpeg({"-nostdin", "-v", "error", "-i", clip.string(), "-c:v", "libx265", "-preset",
                    config.preset, "-tune", "zerolatency", "-pix_fmt", "yuv420p10le",
                    "-x265-params", params, "-f", "mp4", "-y", (folder / "ref.mp4").string()});
  double theirs_run = since(start);
  std::filesystem::remove_all(folder);
  if (!ok) return 1;

  double frames = static_cast<double>(info->frames);
  std::printf("title %s, %d s at 24 fps (%lld pictures decoded), preset %s\n", size.c_str(),
              seconds, static_cast<long long>(decoded), config.preset.c_str());
  std::printf("decoding   sheenvale %8.1f fps   ffmpeg -f null %8.1f fps   ratio %.2f\n",
              decoded / ours_decode, frames / theirs_decode, theirs_decode / ours_decode);
  std::printf("whole run  sheenvale %8.1f fps   ffmpeg libx265 %8.1f fps   ratio %.2f\n",
              frames / ours_run, frames / theirs_run, theirs_run / ours_run);
  return 0;
}
