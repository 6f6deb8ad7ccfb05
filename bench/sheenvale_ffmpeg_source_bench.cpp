// Pictures per second of the worker's ffmpeg picture source (a child under the process runner,
// P010 pictures read from its pipe) against ffmpeg alone run with the very same arguments but
// writing its pictures to /dev/null, on the same short 1080p film.
//   sheenvale_ffmpeg_source_bench [seconds=8] [pairs=3]
// Pairs are interleaved (the side that goes first alternates); both sides are timed with their
// start-up, from before the child is started to its last picture. Prints each pair, then the
// median ratio (ours / ffmpeg alone) and its spread.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "pairs.hpp"
#include "sheenvale/ffmpeg/pictures.hpp"

namespace {

using namespace sheenvale;
namespace process = keel::jobs::process;
using Clock = std::chrono::steady_clock;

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
  int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds < 1 || pairs < 1) return 2;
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
  // ffmpeg alone gets the source's command with /dev/null for the pipe, so only the reading
  // differs and ffmpeg waits for no reader.
  auto args = picture_arguments(title, 0, 0);
  if (!args || args->empty() || args->back() != "pipe:1") {
    std::fprintf(stderr, "the picture source's arguments did not end in pipe:1\n");
    return 1;
  }
  args->back() = "/dev/null";
  args->insert(args->begin(), "-y");
  const std::string frames_out = (folder / "frames.txt").string();
  args->insert(args->begin(), {"-progress", frames_out});

  long long pictures = 0;
  auto ours = [&]() -> double {
    auto t0 = Clock::now();
    FFmpegPictures source(title);
    pictures = 0;
    if (!source.seek(0)) return -1;
    for (;;) {
      auto f = source.read();
      if (!f) {
        std::fprintf(stderr, "%s\n", f.error().text().c_str());
        return -1;
      }
      if (!*f) break;
      ++pictures;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  long long plain_pictures = 0;
  auto theirs = [&]() -> double {
    process::Command cmd{"ffmpeg", *args, std::nullopt, std::nullopt};
    auto t0 = Clock::now();
    auto r = process::capture(cmd, {});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || !r->status.success()) return -1;
    // The last "frame=N" of ffmpeg's progress report.
    std::ifstream in(frames_out);
    plain_pictures = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("frame=", 0) == 0) plain_pictures = std::atoll(line.c_str() + 6);
    }
    return s;
  };

  keel::bench::PairFigures rates;
  const bool ok = keel::bench::interleave(
      pairs, ours, theirs, [&](int pair, bool ours_first, double s, double f) {
        rates.add(static_cast<double>(pictures) / s, static_cast<double>(plain_pictures) / f);
        std::printf(
            "pair %d (%s first): picture source %lld pictures in %.2f s = %.1f pictures/s; "
            "ffmpeg alone %lld pictures in %.2f s = %.1f pictures/s; ratio %.3f\n",
            pair + 1, ours_first ? "ours" : "ffmpeg", pictures, s, rates.ours.back(),
            plain_pictures, f, rates.theirs.back(), rates.ratios.back());
      });
  std::filesystem::remove_all(folder);
  if (!ok) return 1;
  std::printf(
      "median: picture source %.1f pictures/s, ffmpeg alone %.1f pictures/s (start-up on both); "
      "%s\n",
      rates.median_ours(), rates.median_theirs(), rates.ratio_text().c_str());
  return 0;
}
