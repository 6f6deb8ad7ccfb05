// Pictures per second of the worker's ffmpeg picture source (a child under the process runner,
// P010 pictures read from its pipe) against ffmpeg alone writing the same P010 pictures to
// /dev/null, on the same short 1080p film.
//   sheenvale_ffmpeg_source_bench [seconds=8] [passes=3]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "sheenvale/ffmpeg/pictures.hpp"

namespace {

using namespace sheenvale;
namespace process = keel::jobs::process;
using Clock = std::chrono::steady_clock;

struct Discard final : process::OutputObserver {
  std::size_t bytes = 0;
  void on_stdout(std::string_view c) override { bytes += c.size(); }
  void on_stderr(std::string_view) override {}
};

bool make_film(const std::string& path, int seconds) {
  process::Command cmd{"ffmpeg",
                       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=1920x1080:r=25:d=" + std::to_string(seconds), "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", path},
                       std::nullopt,
                       std::nullopt};
  auto r = process::capture(cmd, {});
  return r && r->status.success();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds < 1 || passes < 1) return 2;
  auto folder = std::filesystem::temp_directory_path() /
                ("sheenvale-ffmpeg-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string film = (folder / "film.mp4").string();
  if (!make_film(film, seconds)) {
    std::fprintf(stderr, "could not make the film\n");
    return 1;
  }
  FfmpegTitle title;
  title.parts = {{film, "", 0}};
  title.width = 1920;
  title.height = 1080;
  title.codec = "h264";
  title.fps_num = 25;
  title.fps_den = 1;

  for (int pass = 0; pass < passes; ++pass) {
    FFmpegPictures source(title);
    auto t0 = Clock::now();
    long long pictures = 0;
    if (!source.seek(0)) return 1;
    for (;;) {
      auto f = source.read();
      if (!f) {
        std::fprintf(stderr, "%s\n", f.error().text().c_str());
        return 1;
      }
      if (!*f) break;
      ++pictures;
    }
    double source_s = std::chrono::duration<double>(Clock::now() - t0).count();

    Discard sink;
    process::Command cmd{
        "ffmpeg",
        {"-nostdin", "-v", "error", "-i", film, "-f", "rawvideo", "-pix_fmt", "p010le", "-"},
        std::nullopt,
        std::nullopt};
    auto t1 = Clock::now();
    auto r = process::run(cmd, {}, sink);
    double plain_s = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!r || !r->success()) return 1;
    long long plain_pictures = static_cast<long long>(sink.bytes / (1920ull * 1080 * 3));
    std::printf(
        "pass %d: ffmpeg picture source %lld pictures in %.2f s = %.1f pictures/s; "
        "ffmpeg alone %lld pictures in %.2f s = %.1f pictures/s (%.0f%%)\n",
        pass + 1, pictures, source_s, pictures / source_s, plain_pictures, plain_s,
        plain_pictures / plain_s, 100.0 * (pictures / source_s) / (plain_pictures / plain_s));
  }
  std::filesystem::remove_all(folder);
  return 0;
}
