// The worker's service as a player uses it, against ffmpeg writing HLS with fMP4 segments on
// the same ffmpeg-made title. Prints, for both, the time to the first segment and the encoding
// rate over the whole title:
//   worker: playlist, init.mp4, seg/0 ... through the routes (startup_ms of the status)
//   ffmpeg: -c:v libx265 -preset ultrafast -f hls -hls_segment_type fmp4 (first .m4s written)
//   sheenvale_worker_bench [seconds=6] [size=1280x720]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "sheenvale/api/service.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"

namespace {

using namespace sheenvale;
using namespace std::chrono_literals;
namespace process = keel::jobs::process;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
  std::string size = argc > 2 ? argv[2] : "1280x720";
  if (seconds < 1) return 2;
  auto folder = std::filesystem::temp_directory_path() /
                ("sheenvale-worker-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "hls");
  auto clip = folder / "clip.mp4";
  auto make = process::capture(
      process::Command{
          "ffmpeg",
          {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
           "testsrc2=size=" + size + ":rate=24:duration=" + std::to_string(seconds), "-c:v",
           "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip.string()},
          std::nullopt,
          std::nullopt},
      {});
  if (!make || !make->status.success()) return 1;
  auto w = size.substr(0, size.find('x'));
  auto h = size.substr(size.find('x') + 1);

  sheenvale::testing::Companion companion;
  companion.serve("/v1/media/c", sheenvale::testing::read_file(clip));
  companion.serve("/v1/items/i_c", "{\"video\":{\"width\":" + w + ",\"height\":" + h +
                                       ",\"fps\":24,\"codec\":\"h264\"},\"parts\":[{\"id\":\"p\","
                                       "\"file_name\":\"c.mp4\",\"media_path\":\"/v1/media/c\","
                                       "\"duration_sec\":" +
                                       std::to_string(seconds) +
                                       ",\"playable\":{\"mode\":\"direct\"}}]}");
  ServiceOptions options;
  options.companion = companion.base();
  options.upscaler = "";
  options.ahead = 1000;
  ServiceParts parts;
  parts.costs_file = folder / "frame-costs.tsv";
  Service service(options, parts);
  auto get = [&](const std::string& path) {
    return service.handle(HTTPRequest{"GET", "/v1/enhanced/i_c/" + path, {}, "127.0.0.1:1"});
  };
  auto t0 = Clock::now();
  get("index.m3u8");
  if (get("init.mp4").status != 200) return 1;
  if (get("seg/0.m4s").status != 200) return 1;
  double first = since(t0);
  int segments = seconds;
  for (int n = 1; n < segments; ++n) {
    if (get("seg/" + std::to_string(n) + ".m4s").status != 200) return 1;
  }
  double whole = since(t0);
  auto status = nlohmann::json::parse(
      service.handle(HTTPRequest{"GET", "/v1/enhanced/status", {}, "127.0.0.1:1"}).body);

  auto f0 = Clock::now();
  double ff_first = -1;
  std::thread watch([&] {
    while (ff_first < 0 && since(f0) < 120) {
      for (const auto& e : std::filesystem::directory_iterator(folder / "hls")) {
        if (e.path().extension() == ".m4s") ff_first = since(f0);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto ff = process::capture(process::Command{"ffmpeg",
                                              {"-nostdin",
                                               "-v",
                                               "error",
                                               "-y",
                                               "-i",
                                               clip.string(),
                                               "-c:v",
                                               "libx265",
                                               "-preset",
                                               "ultrafast",
                                               "-x265-params",
                                               "log-level=error",
                                               "-pix_fmt",
                                               "yuv420p10le",
                                               "-g",
                                               "24",
                                               "-f",
                                               "hls",
                                               "-hls_time",
                                               "1",
                                               "-hls_segment_type",
                                               "fmp4",
                                               "-hls_playlist_type",
                                               "vod",
                                               (folder / "hls" / "index.m3u8").string()},
                                              std::nullopt,
                                              std::nullopt},
                             {});
  double ff_whole = since(f0);
  watch.join();
  if (!ff || !ff->status.success()) return 1;
  double frames = 24.0 * seconds;
  std::printf("title: %s, %d s at 24 fps (%d frames), 1 s segments\n", size.c_str(), seconds,
              static_cast<int>(frames));
  std::printf(
      "worker: first segment %.0f ms (status startup_ms %.0f), whole title %.2f s = "
      "%.1f fps\n",
      first * 1000, status["startup_ms"].get<double>(), whole, frames / whole);
  std::printf("ffmpeg: first segment %.0f ms, whole title %.2f s = %.1f fps\n", ff_first * 1000,
              ff_whole, frames / ff_whole);
  std::filesystem::remove_all(folder);
  return 0;
}
