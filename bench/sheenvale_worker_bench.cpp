// The worker's service as a player uses it, against ffmpeg writing HLS with fMP4 segments on
// the same ffmpeg-made title. Prints, for both, the time to the first whole segment and the
// encoding rate over the whole title:
//   worker: playlist, init.mp4, seg/0 ... through the routes, from making the service
//   ffmpeg: -c:v libx265 -preset ultrafast -f hls -hls_segment_type fmp4, from process start
//           (first .m4s complete: temp_file names a segment only once it is written)
//   sheenvale_worker_bench [seconds=6] [size=1280x720] [pairs=3]
// Pairs are interleaved (the side that goes first alternates), each worker run on a fresh
// service; both sides include their start-up. Prints each pair, then the median ratios (ours /
// ffmpeg's) and their spread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "pairs.hpp"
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
  // std::atoi gives 0 for text that is not a number, so a mistyped seconds or pairs ends at the
  // check below with exit code 2, before a folder or clip is made.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
  std::string size = argc > 2 ? argv[2] : "1280x720";
  int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (seconds < 1 || pairs < 1) return 2;
  // The process id in the name keeps two benches running at once out of each other's clip, cost
  // files and HLS output.
  auto folder = std::filesystem::temp_directory_path() /
                ("sheenvale-worker-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto clip = folder / "clip.mp4";
  // One clip is made up front and read by both sides in every pair. Its rate of 24 has to agree
  // with the fps in the item JSON, the frame count and ffmpeg's -g below.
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
  // "1280x720" splits at the x into "1280" and "720", which go into the item JSON unquoted, as
  // numbers.
  auto w = size.substr(0, size.find('x'));
  auto h = size.substr(size.find('x') + 1);

  sheenvale::testing::Companion companion;
  companion.serve("/v1/media/c", sheenvale::testing::read_file(clip));
  // media_path has to be the path the clip is served under just above, and i_c the item named in
  // the request paths below.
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
  // With segments of one second the count equals the seconds: 6 gives seg/0 to seg/5 and 144
  // frames.
  const int segments = seconds;
  const double frames = 24.0 * seconds;

  int run = 0;
  // The lambdas return only the whole time, so the other figures leave through captured variables.
  // Each run overwrites them, and the report callback reads them after both sides of its pair have
  // run.
  double our_first = 0, startup_ms = 0;
  auto ours = [&]() -> double {
    ServiceParts parts;
    // A fresh cost file per run: what one run learned must not speed up the next.
    parts.costs_file = folder / ("frame-costs-" + std::to_string(run++) + ".tsv");
    // The clock starts before the service is constructed, so its start-up counts, as process start
    // does for ffmpeg.
    auto t0 = Clock::now();
    Service service(options, parts);
    auto get = [&](const std::string& path) {
      return service.handle(HTTPRequest{"GET", "/v1/enhanced/i_c/" + path, {}, "127.0.0.1:1"});
    };
    get("index.m3u8");
    // A return of -1 marks a failed run; a real elapsed time is never negative.
    if (get("init.mp4").status != 200) return -1;
    if (get("seg/0.m4s").status != 200) return -1;
    our_first = since(t0);
    // Segments are asked for in order, one at a time, each request waiting for the one before. A
    // one-second title skips this loop, as seg/0 is all of it.
    for (int n = 1; n < segments; ++n) {
      if (get("seg/" + std::to_string(n) + ".m4s").status != 200) return -1;
    }
    // Taken before the status request, so that request is not charged to the encoding rate.
    const double whole = since(t0);
    auto status = nlohmann::json::parse(
        service.handle(HTTPRequest{"GET", "/v1/enhanced/status", {}, "127.0.0.1:1"}).body);
    // Only printed beside the measured time; 0 stands in when the status has no such key.
    startup_ms = status.value("startup_ms", 0.0);
    return whole;
  };
  double their_first = 0;
  auto theirs = [&]() -> double {
    const auto hls = folder / "hls";
    // A segment left by the previous run would be seen by the watcher at once and pass for this
    // run's first.
    std::filesystem::remove_all(hls);
    std::filesystem::create_directories(hls);
    // -1 means no segment seen yet. Both values are atomic because the watcher thread and this one
    // share them.
    std::atomic<double> first{-1};
    std::atomic<bool> done{false};
    auto f0 = Clock::now();
    std::thread watch([&] {
      while (first < 0 && !done) {
        for (const auto& e : std::filesystem::directory_iterator(hls)) {
          // extension() looks at the last suffix only, so a segment still being written under a
          // .tmp name does not match, nor does the init file's .mp4.
          if (e.path().extension() == ".m4s") first = since(f0);
        }
        // The polling step bounds the precision: a segment can be noticed about 2 ms after it
        // appears.
        std::this_thread::sleep_for(2ms);
      }
    });
    // Blocks until ffmpeg exits. The HLS muxer cuts at key pictures, so -g 24 at 24 fps is what
    // lets -hls_time 1 give segments of one second, like the worker's.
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
                                                 "-hls_flags",
                                                 "temp_file",
                                                 "-hls_playlist_type",
                                                 "vod",
                                                 (hls / "index.m3u8").string()},
                                                std::nullopt,
                                                std::nullopt},
                               {});
    // Read before the join, so the watcher's last sleep is not counted as encoding time.
    const double whole = since(f0);
    // Has to come before the join: when ffmpeg fails without writing a segment, this flag is all
    // that ends the watcher's loop.
    done = true;
    watch.join();
    // Success also needs a segment to have been seen, otherwise -1 would be reported as a time.
    if (!ff || !ff->status.success() || first < 0) return -1;
    their_first = first;
    return whole;
  };

  std::printf("title: %s, %d s at 24 fps (%d frames), 1 s segments\n", size.c_str(), seconds,
              static_cast<int>(frames));
  keel::bench::PairFigures first_ms, fps;
  const bool ok = keel::bench::interleave(
      pairs, ours, theirs, [&](int pair, bool ours_first, double s, double f) {
        first_ms.add(our_first * 1000, their_first * 1000);
        // s and f are the whole times of the worker and ffmpeg in seconds: 144 frames in 2 s is 72
        // fps.
        fps.add(frames / s, frames / f);
        std::printf(
            "pair %d (%s first): worker first segment %.0f ms (status startup_ms %.0f), %.1f "
            "fps; ffmpeg first segment %.0f ms, %.1f fps\n",
            pair + 1, ours_first ? "ours" : "ffmpeg", first_ms.ours.back(), startup_ms,
            fps.ours.back(), first_ms.theirs.back(), fps.theirs.back());
      });
  // Done before the result is checked, so a failed run leaves no folder behind either.
  std::filesystem::remove_all(folder);
  if (!ok) return 1;
  // The two ratios read in opposite directions: below 1 favours the worker here, where figures are
  // times, and above 1 favours it in the next line, where they are rates.
  std::printf("first segment: median worker %.0f ms, ffmpeg %.0f ms (start-up on both); %s\n",
              first_ms.median_ours(), first_ms.median_theirs(), first_ms.ratio_text().c_str());
  std::printf("whole title:   median worker %.1f fps, ffmpeg %.1f fps (start-up on both); %s\n",
              fps.median_ours(), fps.median_theirs(), fps.ratio_text().c_str());
  return 0;
}
