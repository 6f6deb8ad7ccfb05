// Decoding, whole-run and start-up speed of the worker against ffmpeg on the same ffmpeg-made
// title, served by a loopback fake of the main server.
//   decoding:  our decoder over byte ranges          vs  ffmpeg -i X -f null -
//   whole run: decode, encode, segments (no look-ahead limit)
//                                                     vs  ffmpeg -i X -c:v libx265 (same settings)
//   start-up:  where the first segment's time goes (title, track, decoder, encoder, first GOP)
//              and the pipeline's own time from the key to segment 0
//   sheenvale_pipeline_bench [seconds=8] [size=1920x1080] [pairs=3] [preset=ultrafast]
// Pairs are interleaved (the side that goes first alternates); both sides include their
// start-up: ours from fetching the title's record to the last picture or segment, ffmpeg's from
// process start to exit. Prints every pair, the median ratios (ours / ffmpeg's rate) and their
// spread.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "pairs.hpp"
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
using keel::bench::median;

// Runs one ffmpeg to its exit and holds the caller meanwhile, so a clock around the call covers
// process start to end. Failing to run it and a bad exit status both give false; the message then
// comes from the runner's error or from ffmpeg's stderr.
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
  std::string size = argc > 2 ? argv[2] : "1920x1080";
  int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
  PipelineOptions options;
  // 1048576, far beyond what a short title needs, so the whole run is not held back to wait for a
  // reader.
  options.ahead = 1 << 20;
  if (argc > 4) options.preset = argv[4];
  if (seconds < 1 || pairs < 1) return 2;

  // The process id keeps two benches running at once out of each other's folder.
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
  // The size splits at the 'x': in "1920x1080" it stands at index 4, so characters 0 to 3 give
  // 1920 and those from 5 on give 1080.
  int width = std::stoi(size.substr(0, size.find('x')));
  int height = std::stoi(size.substr(size.find('x') + 1));
  // The record has to agree with the clip made above: same size, 24 fps and duration, and a
  // media_path equal to the path the clip is served under. The frame count that the rates rest on
  // is read from the title loaded from it.
  companion.serve("/v1/items/i_bench",
                  "{\"video\":{\"width\":" + std::to_string(width) +
                      ",\"height\":" + std::to_string(height) +
                      ",\"fps\":24},\"parts\":[{\"media_path\":\"/v1/media/p\",\"duration_sec\":" +
                      std::to_string(seconds) + ",\"playable\":{\"mode\":\"direct\"}}]}");
  // Loaded here outside any timing, for the settings and the frame count; the timed runs fetch the
  // title again themselves.
  auto info = load_stream_info(companion.base(), "i_bench", 1, false);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().text().c_str());
    return 1;
  }
  EncoderConfig config = encoder_config(*info, {}, 1000, options);
  // Joined in x265's own form, so that ffmpeg encodes with the worker's parameters: a=1 and b=2
  // become "a=1:b=2:log-level=error".
  std::string params;
  for (const auto& [name, value] : x265_params(config)) {
    params += (params.empty() ? "" : ":") + name + "=" + value;
  }
  params += ":log-level=error";
  const double frames = static_cast<double>(info->frames);
  std::printf("title %s, %d s at 24 fps (%lld frames, %d a segment), preset %s\n", size.c_str(),
              seconds, static_cast<long long>(info->frames), info->gop, config.preset.c_str());

  // Shared by the calls of our_decode: once one fails, a later call skips its read loop and
  // returns -1 too.
  bool failed = false;
  std::int64_t decoded = 0;
  auto our_decode = [&]() -> double {
    auto start = Clock::now();
    auto title = load_stream_info(companion.base(), "i_bench", 1, false);
    if (!title) return -1;
    Decoder decoder(title->parts, title->part_offsets);
    decoded = 0;
    if (!decoder.seek(0)) failed = true;
    while (!failed) {
      auto f = decoder.read();
      if (!f) {
        std::fprintf(stderr, "%s\n", f.error().text().c_str());
        failed = true;
      }
      // A read has three outcomes: an error, an empty value at the end of the title, or a picture.
      // The error is tested first because *f may be read only when f holds a value.
      if (!f || !*f) break;
      ++decoded;
    }
    // The time is taken before the decoder is destroyed, so its teardown is not counted.
    return failed ? -1 : since(start);
  };
  auto their_decode = [&]() -> double {
    auto start = Clock::now();
    if (!ffmpeg({"-nostdin", "-v", "error", "-i", clip.string(), "-f", "null", "-"})) return -1;
    return since(start);
  };
  // A new pipeline for each call, so no segment of an earlier pair can be handed out again.
  // Segments are awaited in order, up to 600 s each, and the clock stops when the last one is
  // there.
  auto our_run = [&]() -> double {
    auto start = Clock::now();
    auto title = load_stream_info(companion.base(), "i_bench", 1, false);
    if (!title) return -1;
    Pipeline pipeline(options);
    pipeline.use(RunKey{"i_bench"}, *title);
    pipeline.start(0);
    for (int n = 0; n < title->segments; ++n) {
      if (!pipeline.segment(n, 600s)) {
        std::fprintf(stderr, "segment %d missing: %s\n", n, pipeline.status().run_error.c_str());
        return -1;
      }
    }
    return since(start);
  };
  auto their_run = [&]() -> double {
    auto start = Clock::now();
    // -y is needed from the second pair on: ref.mp4 then exists, and ffmpeg without a terminal
    // would refuse to overwrite it.
    if (!ffmpeg({"-nostdin", "-v", "error", "-i", clip.string(), "-c:v", "libx265", "-preset",
                 config.preset, "-tune", "zerolatency", "-pix_fmt", "yuv420p10le", "-x265-params",
                 params, "-f", "mp4", "-y", (folder / "ref.mp4").string()})) {
      return -1;
    }
    return since(start);
  };

  keel::bench::PairFigures decode, whole;
  // Turns the seconds of each pair into rates. our_frames is a pointer because the count changes
  // with each run and must be read after it; null means the title's own frame count. With 192
  // frames, 2 s gives 96 fps.
  auto compare = [&](keel::bench::PairFigures& figures, const char* label,
                     const std::function<double()>& ours, const std::function<double()>& theirs,
                     const std::int64_t* our_frames) {
    return keel::bench::interleave(
        pairs, ours, theirs, [&](int pair, bool ours_first, double a, double b) {
          figures.add((our_frames ? static_cast<double>(*our_frames) : frames) / a, frames / b);
          std::printf("%s pair %d (%s first): sheenvale %7.1f fps, ffmpeg %7.1f fps, ratio %.3f\n",
                      label, pair + 1, ours_first ? "ours" : "ffmpeg", figures.ours.back(),
                      figures.theirs.back(), figures.ratios.back());
        });
  };
  // A failed decoding comparison skips the whole run. The result is kept rather than returned at
  // once, so that the folder is still removed below.
  failed = !compare(decode, "decoding ", our_decode, their_decode, &decoded) ||
           !compare(whole, "whole run", our_run, their_run, nullptr);

  // Start-up, step by step as a run takes them, then the pipeline's own first segment.
  struct Steps {
    // Milliseconds, one entry per pair in each list.
    std::vector<double> title, track, decoder, encoder, prime, gop, pipeline;
  } steps;
  for (int pair = 0; pair < pairs && !failed; ++pair) {
    auto t = Clock::now();
    auto described = load_stream_info(companion.base(), "i_bench", 1, false);
    steps.title.push_back(since(t) * 1000);
    if (!described) return 1;
    // This decoder is a temporary, gone at the end of the statement. The next step therefore opens
    // its own and pays for the track again.
    t = Clock::now();
    (void)Decoder(described->parts, described->part_offsets).source_color();
    steps.track.push_back(since(t) * 1000);
    t = Clock::now();
    Decoder decoder(described->parts, described->part_offsets);
    if (!decoder.seek(0)) return 1;
    // The first picture is kept for the encoder, so its decoding counts here and not in the GOP's
    // time.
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
    // Encodes a picture, then reads the next, so decoding is part of this time. With a gop of 48
    // it encodes 48 pictures and reads 48 more, the last of which goes unused. A title shorter
    // than one GOP ends the loop through the empty frame.
    for (int i = 0; i < described->gop && frame; ++i) {
      if (!(*encoder)->encode(*frame->picture, i == 0, {})) return 1;
      auto got = decoder.read();
      if (!got) return 1;
      frame = std::move(*got);
    }
    // Pictures are delivered on the encoder's thread; without this wait the time would cover
    // little more than handing them in.
    if (!(*encoder)->complete_frames()) return 1;
    steps.gop.push_back(since(t) * 1000);

    // The title is already loaded here, so this figure leaves out the fetch that our_run includes.
    t = Clock::now();
    Pipeline pipeline(options);
    pipeline.use(RunKey{"i_bench"}, *described);
    pipeline.start(0);
    if (!pipeline.segment(0, 600s)) return 1;
    steps.pipeline.push_back(since(t) * 1000);
  }
  std::filesystem::remove_all(folder);
  if (failed) return 1;

  for (const auto& [what, figures] :
       {std::pair{"decoding", &decode}, std::pair{"whole run", &whole}}) {
    std::printf("%-10s median sheenvale %7.1f fps, ffmpeg %7.1f fps (start-up on both); %s\n", what,
                figures->median_ours(), figures->median_theirs(), figures->ratio_text().c_str());
  }
  // Each median is taken on its own, so the steps need not add up to the pipeline's figure. Leave
  // out the track when adding them, as the decoder's time already holds it.
  std::printf(
      "start-up (median ms): title %.0f, track %.0f, decoder to first picture %.0f (its track "
      "again included), encoder open %.0f, parameter sets %.0f, first GOP of %d %.0f; "
      "pipeline from the key to segment 0: %.0f\n",
      median(steps.title), median(steps.track), median(steps.decoder), median(steps.encoder),
      median(steps.prime), info->gop, median(steps.gop), median(steps.pipeline));
  return 0;
}
