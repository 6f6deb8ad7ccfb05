// Decoding, whole-run and start-up speed of the worker against ffmpeg on the same ffmpeg-made
// title, served by a loopback fake of the main server.
//   decoding:  our decoder over byte ranges          vs  ffmpeg -i X -f null -
//   whole run: decode, encode, segments (no look-ahead limit)
//                                                     vs  ffmpeg -i X -c:v libx265 (same settings)
//   start-up:  where the first segment's time goes (title, track, decoder, encoder, first GOP)
//              and the pipeline's own time from the key to segment 0
//   sheenvale_pipeline_bench [seconds=8] [size=1920x1080] [pairs=3] [preset=ultrafast]
// Pairs are interleaved (the side that goes first alternates); both sides include their
// start-up. Prints every pair, the median ratios (ours / ffmpeg's rate) and their spread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "sheenvale/decode/decoder.hpp"
#include "sheenvale/encoder/encoder.hpp"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Figures {
  std::vector<double> ours, theirs, ratios;
  void add(double ours_fps, double theirs_fps) {
    ours.push_back(ours_fps);
    theirs.push_back(theirs_fps);
    ratios.push_back(ours_fps / theirs_fps);
  }
  void print(const char* what) const {
    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "%-10s median sheenvale %7.1f fps, ffmpeg %7.1f fps, ratio %.3f (spread %.3f ... "
        "%.3f, %zu pairs)\n",
        what, median(ours), median(theirs), median(ratios), *low, *high, ratios.size());
  }
};

// Runs `a` and `b` in the pair's order, returning their times in seconds (a's first).
std::pair<double, double> pair_of(int pair, const std::function<double()>& a,
                                  const std::function<double()>& b) {
  if (pair % 2 == 0) {
    double x = a();
    return {x, b()};
  }
  double y = b();
  return {a(), y};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  std::string size = argc > 2 ? argv[2] : "1920x1080";
  int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
  PipelineOptions options;
  options.ahead = 1 << 20;
  if (argc > 4) options.preset = argv[4];
  if (seconds < 1 || pairs < 1) return 2;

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
  EncoderConfig config = encoder_config(*info, {}, 1000, options);
  std::string params;
  for (const auto& [name, value] : x265_params(config)) {
    params += (params.empty() ? "" : ":") + name + "=" + value;
  }
  params += ":log-level=error";
  const double frames = static_cast<double>(info->frames);
  std::printf("title %s, %d s at 24 fps (%lld frames, %d a segment), preset %s\n", size.c_str(),
              seconds, static_cast<long long>(info->frames), info->gop, config.preset.c_str());
  std::printf("load average before: %s\n", load_average().c_str());

  bool failed = false;
  std::int64_t decoded = 0;
  auto our_decode = [&] {
    auto start = Clock::now();
    Decoder decoder(info->parts, info->part_offsets);
    decoded = 0;
    if (!decoder.seek(0)) failed = true;
    while (!failed) {
      auto f = decoder.read();
      if (!f) {
        std::fprintf(stderr, "%s\n", f.error().text().c_str());
        failed = true;
      }
      if (!f || !*f) break;
      ++decoded;
    }
    return since(start);
  };
  auto their_decode = [&] {
    auto start = Clock::now();
    if (!ffmpeg({"-nostdin", "-v", "error", "-i", clip.string(), "-f", "null", "-"})) {
      failed = true;
    }
    return since(start);
  };
  auto our_run = [&] {
    auto start = Clock::now();
    Pipeline pipeline(options);
    pipeline.use(RunKey{"i_bench"}, *info);
    pipeline.start(0);
    for (int n = 0; n < info->segments && !failed; ++n) {
      if (!pipeline.segment(n, 600s)) {
        std::fprintf(stderr, "segment %d missing: %s\n", n, pipeline.status().run_error.c_str());
        failed = true;
      }
    }
    return since(start);
  };
  auto their_run = [&] {
    auto start = Clock::now();
    if (!ffmpeg({"-nostdin", "-v", "error", "-i", clip.string(), "-c:v", "libx265", "-preset",
                 config.preset, "-tune", "zerolatency", "-pix_fmt", "yuv420p10le", "-x265-params",
                 params, "-f", "mp4", "-y", (folder / "ref.mp4").string()})) {
      failed = true;
    }
    return since(start);
  };

  Figures decode, whole;
  auto compare = [&](Figures& figures, const char* label, const std::function<double()>& ours,
                     const std::function<double()>& theirs, const std::int64_t* our_frames) {
    for (int pair = 0; pair < pairs && !failed; ++pair) {
      auto [a, b] = pair_of(pair, ours, theirs);
      if (failed) break;
      figures.add((our_frames ? static_cast<double>(*our_frames) : frames) / a, frames / b);
      std::printf("%s pair %d: sheenvale %7.1f fps, ffmpeg %7.1f fps\n", label, pair + 1,
                  figures.ours.back(), figures.theirs.back());
    }
  };
  compare(decode, "decoding ", our_decode, their_decode, &decoded);
  compare(whole, "whole run", our_run, their_run, nullptr);

  // Start-up, step by step as a run takes them, then the pipeline's own first segment.
  struct Steps {
    std::vector<double> title, track, decoder, encoder, prime, gop, pipeline;
  } steps;
  for (int pair = 0; pair < pairs && !failed; ++pair) {
    auto t = Clock::now();
    auto described = load_stream_info(companion.base(), "i_bench", 1, false);
    steps.title.push_back(since(t) * 1000);
    if (!described) return 1;
    t = Clock::now();
    (void)Decoder(described->parts, described->part_offsets).source_color();
    steps.track.push_back(since(t) * 1000);
    t = Clock::now();
    Decoder decoder(described->parts, described->part_offsets);
    if (!decoder.seek(0)) return 1;
    auto first = decoder.read();
    if (!first || !*first) return 1;
    steps.decoder.push_back(since(t) * 1000);
    t = Clock::now();
    auto encoder = Encoder::make(config);
    if (!encoder) return 1;
    steps.encoder.push_back(since(t) * 1000);
    t = Clock::now();
    if (!(*encoder)->prime()) return 1;
    steps.prime.push_back(since(t) * 1000);
    t = Clock::now();
    std::optional<DecodedFrame> frame = std::move(*first);
    for (int i = 0; i < described->gop && frame; ++i) {
      if (!(*encoder)->encode(*frame->picture, i == 0, {})) return 1;
      auto got = decoder.read();
      if (!got) return 1;
      frame = std::move(*got);
    }
    if (!(*encoder)->complete_frames()) return 1;
    steps.gop.push_back(since(t) * 1000);

    t = Clock::now();
    Pipeline pipeline(options);
    pipeline.use(RunKey{"i_bench"}, *described);
    pipeline.start(0);
    if (!pipeline.segment(0, 600s)) return 1;
    steps.pipeline.push_back(since(t) * 1000);
  }
  std::filesystem::remove_all(folder);
  if (failed) return 1;

  std::printf("load average after: %s\n", load_average().c_str());
  decode.print("decoding");
  whole.print("whole run");
  std::printf(
      "start-up (median ms): title %.0f, track %.0f, decoder to first picture %.0f (its track "
      "again included), encoder open %.0f, parameter sets %.0f, first GOP of %d %.0f; "
      "pipeline from the key to segment 0: %.0f\n",
      median(steps.title), median(steps.track), median(steps.decoder), median(steps.encoder),
      median(steps.prime), info->gop, median(steps.gop), median(steps.pipeline));
  return 0;
}
