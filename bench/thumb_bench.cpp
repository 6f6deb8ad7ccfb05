// Thumbnails per second at w=320 from ffmpeg-made 1920x1080 JPEGs: cold (read the file,
// decode, Lanczos scale, encode, into the picture cache) beside ffmpeg's own Lanczos scale of
// the same files by one process for all of them (ffmpeg's best: its start-up is paid once for
// every picture), and warm (from the cache, no peer).
//   thumb_bench [pictures=48] [pairs=3]
// Pairs are interleaved (the side that goes first alternates). Ours runs on one thread, ffmpeg
// with its own default threads. Prints each pair, then the median ratio (ours / ffmpeg's rate)
// and its spread.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/thumb.hpp"
#include "pairs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keel::server::api;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

fs::path picture(const fs::path& dir, std::size_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "in%03zu.jpg", i);
  return dir / name;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 48;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (count < 1 || count > 999 || pairs < 1) return 2;
  const std::uint32_t width = 320;
  keel::core::testing::TempDir dir("keel-thumb-bench-");
  // Distinct pictures: each a frame further into the test pattern.
  const auto made = keel::core::testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", std::to_string(count),
       "-q:v", "3", (dir.path() / "in%03d.jpg").string()});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg could not make the pictures: %s\n", made.err.c_str());
    return 1;
  }

  std::unique_ptr<thumb::ThumbCache> cache;
  std::size_t our_bytes = 0;
  auto ours = [&]() -> double {
    cache = std::make_unique<thumb::ThumbCache>();
    our_bytes = 0;
    const auto t = Clock::now();
    for (std::size_t i = 1; i <= count; ++i) {
      auto scaled = thumb::scale_down(read_all(picture(dir.path(), i)), width);
      if (!scaled) {
        std::fprintf(stderr, "picture %zu was not scaled\n", i);
        return -1;
      }
      our_bytes += scaled->size();
      cache->put({std::to_string(i), width},
                 std::make_shared<const std::vector<std::uint8_t>>(std::move(*scaled)));
    }
    return seconds_since(t);
  };
  const std::string filter = "scale=" + std::to_string(width) + ":-1:flags=lanczos";
  std::size_t their_bytes = 0;
  auto theirs = [&]() -> double {
    const auto t = Clock::now();
    const auto all =
        keel::core::testing::run_ffmpeg({"-i", (dir.path() / "in%03d.jpg").string(), "-vf", filter,
                                         (dir.path() / "all%03d.jpg").string()});
    const double s = seconds_since(t);
    if (all.exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", all.err.c_str());
      return -1;
    }
    their_bytes = 0;
    for (std::size_t i = 1; i <= count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "all%03zu.jpg", i);
      their_bytes += fs::file_size(dir.path() / name);
    }
    return s;
  };

  std::printf("%zu pictures 1920x1080 to width %u, %d pairs\n", count, width, pairs);
  keel::bench::PairFigures rates;
  const double n = static_cast<double>(count);
  const bool ok = keel::bench::interleave(
      pairs, ours, theirs, [&](int pair, bool ours_first, double s, double f) {
        rates.add(n / s, n / f);
        std::printf(
            "pair %d (%s first): server cold %.1f pictures/s (%.1f kB each), ffmpeg one process "
            "%.1f pictures/s (%.1f kB each), ratio %.3f\n",
            pair + 1, ours_first ? "ours" : "ffmpeg", rates.ours.back(), our_bytes / 1000.0 / n,
            rates.theirs.back(), their_bytes / 1000.0 / n, rates.ratios.back());
      });
  if (!ok) return 1;
  std::printf(
      "cold: median server %.1f pictures/s, ffmpeg -vf scale (one process for all, its start-up "
      "included once) %.1f pictures/s; %s\n",
      rates.median_ours(), rates.median_theirs(), rates.ratio_text().c_str());

  // Warm answers have no peer: a cache hit and the copy of its bytes.
  const std::size_t rounds = 10000;
  std::size_t bytes = 0;
  const auto t = Clock::now();
  for (std::size_t r = 0; r < rounds; ++r) {
    auto hit = cache->get({std::to_string(r % count + 1), width});
    MemorySource source(std::move(hit));
    std::vector<std::uint8_t> body(source.len());
    if (!source.read_exact_at(0, body)) return 1;
    bytes += body.size();
  }
  const double warm = seconds_since(t);
  std::printf("warm (cache + copy of the picture): %.1f pictures/s (%zu in %.3f s, %zu bytes)\n",
              static_cast<double>(rounds) / warm, rounds, warm, bytes);
  return 0;
}
