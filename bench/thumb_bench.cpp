// Thumbnails per second at w=320 from ffmpeg-made 1920x1080 JPEGs: cold (decode, Lanczos scale,
// encode, into the picture cache) and warm (from the cache), beside ffmpeg's own Lanczos scale
// of the same files in the same run (one process per picture, and one process for all).
//   thumb_bench [pictures]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/thumb.hpp"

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

void line(const char* what, std::size_t n, double s) {
  std::printf("%-44s %8.1f pictures/s  (%zu in %.3f s)\n", what, static_cast<double>(n) / s, n, s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 24;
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
  std::vector<std::vector<std::uint8_t>> files;
  for (std::size_t i = 1; i <= count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "in%03zu.jpg", i);
    files.push_back(read_all(dir.path() / name));
  }

  thumb::ThumbCache cache;
  auto t = Clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto scaled = thumb::scale_down(files[i], width);
    if (!scaled) {
      std::fprintf(stderr, "picture %zu was not scaled\n", i);
      return 1;
    }
    cache.put({std::to_string(i), width},
              std::make_shared<const std::vector<std::uint8_t>>(std::move(*scaled)));
  }
  line("server, cold (decode + Lanczos + encode)", files.size(), seconds_since(t));

  const std::size_t rounds = 10000;
  std::size_t bytes = 0;
  t = Clock::now();
  for (std::size_t r = 0; r < rounds; ++r) {
    auto hit = cache.get({std::to_string(r % files.size()), width});
    MemorySource source(std::move(hit));
    std::vector<std::uint8_t> body(source.len());
    if (!source.read_exact_at(0, body)) return 1;
    bytes += body.size();
  }
  line("server, warm (cache + copy of the picture)", rounds, seconds_since(t));

  const std::string filter = "scale=" + std::to_string(width) + ":-1:flags=lanczos";
  t = Clock::now();
  for (std::size_t i = 1; i <= count; ++i) {
    char in[16], out[16];
    std::snprintf(in, sizeof in, "in%03zu.jpg", i);
    std::snprintf(out, sizeof out, "o%03zu.jpg", i);
    const auto r = keel::core::testing::run_ffmpeg(
        {"-i", (dir.path() / in).string(), "-vf", filter, (dir.path() / out).string()});
    if (r.exit_code != 0) return 1;
  }
  line("ffmpeg -vf scale, one process per picture", count, seconds_since(t));

  t = Clock::now();
  const auto all =
      keel::core::testing::run_ffmpeg({"-i", (dir.path() / "in%03d.jpg").string(), "-vf", filter,
                                       (dir.path() / "all%03d.jpg").string()});
  if (all.exit_code != 0) return 1;
  line("ffmpeg -vf scale, one process for all", count, seconds_since(t));
  std::printf("(warm answers copied %zu bytes)\n", bytes);
  return 0;
}
