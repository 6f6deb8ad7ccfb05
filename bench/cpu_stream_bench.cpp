// Processor streams next to FFmpeg run by hand with the same arguments: the time to the first
// media segment and the frames per second of the whole run, on a 1080p lavfi clip.
//
//   cpu_stream_bench [seconds]      (default 20; the clip is made in a temporary folder)

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "keel/core/clock.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/jobs/process/live_child.hpp"
#include "keel/server/platform/cpu_stream.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cs = keel::server::platform::cpu_stream;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the steady clock, so a change of the system time during a run does not bend a figure.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Both times are in milliseconds from the run's own start. A first_ms of 0 also means "no segment
// seen yet" in direct; main reuses the type to add up the means.
struct Figures {
  double first_ms = 0;
  double total_ms = 0;
};

// Both sides take their input, height, bitrate and duration from here, which keeps the two encodes
// comparable.
cs::ProcessorSource source_of(const fs::path& clip, double seconds) {
  cs::ProcessorSource s;
  s.input = clip.string();
  s.item = "i_aaaaaaaaaaaaaaaa";
  s.height = 720;
  s.kbps = 3000;
  s.duration = seconds;
  return s;
}

// Starts ffmpeg as a child, then watches the output folder for the first segment and the child for
// its end.
Figures direct(const fs::path& clip, double seconds, const fs::path& out, const cs::Abilities& ab) {
  fs::create_directories(out);
  // The arguments come from cs::ffmpeg_args with the abilities main has read, so the encoder and
  // the pacing options follow what this ffmpeg offers.
  keel::jobs::process::Command cmd{
      "ffmpeg",
      cs::ffmpeg_args(ab.encoder == cs::CpuEncoder::OpenH264, source_of(clip, seconds), 0, out,
                      {ab.readrate, ab.initial_burst, ab.fps_mode}),
      std::nullopt, std::nullopt};
  keel::jobs::process::LiveOptions live;
  live.stderr_file = out / "ffmpeg.log";
  const auto t0 = Clock::now();
  auto child = keel::jobs::process::LiveChild::start(cmd, live);
  if (!child) {
    std::fprintf(stderr, "ffmpeg did not start: %s\n", child.error().text().c_str());
    std::exit(1);
  }
  Figures f;
  while (true) {
    // The test for 0 keeps the first sighting; later passes leave the figure as it is.
    if (f.first_ms == 0 && fs::exists(out / "0.m4s")) f.first_ms = ms_since(t0);
    auto seen = child->try_wait();
    // An empty inner value means the child still runs. An exit status ends the loop, and so does a
    // failed wait.
    if (!seen || seen->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  f.total_ms = ms_since(t0);
  return f;
}

// Makes a fresh CpuStreams for each call. The coroutines run on io while the calling thread blocks
// on their futures, so this must not be called from the only thread that runs io: it would wait
// for itself.
Figures through_streams(const fs::path& clip, double seconds, const fs::path& root,
                        asio::io_context& io, asio::thread_pool& pool) {
  auto streams =
      cs::CpuStreams::make(keel::core::SystemClock::make(), io.get_executor(), pool.get_executor());
  auto probe = asio::co_spawn(io, streams->abilities("ffmpeg"), asio::use_future);
  probe.get();  // probed before the clock starts, as a running server has
  const auto t0 = Clock::now();
  // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
  // them for as long as it runs.
  auto start = [](std::shared_ptr<cs::CpuStreams> st, fs::path root,
                  cs::ProcessorSource src) -> asio::awaitable<fs::path> {
    // start_rung takes the held table as an argument, so the lock has to be awaited first. An
    // empty path reports a failed start to the caller.
    auto held = co_await st->lock_table();
    auto starting = st->start_rung(held, "ffmpeg", "ffprobe", root, std::move(src), 0);
    auto dir = co_await std::move(starting);
    co_return dir ? *dir : fs::path{};
  };
  const fs::path dir =
      asio::co_spawn(io, start(streams, root, source_of(clip, seconds)), asio::use_future).get();
  if (dir.empty()) {
    std::fprintf(stderr, "the run did not start\n");
    std::exit(1);
  }
  Figures f;
  auto seg =
      asio::co_spawn(io, streams->wait_segment(dir, "0.m4s", "bench"), asio::use_future).get();
  if (!seg) {
    std::fprintf(stderr, "no first segment: %s\n", seg.error().text.c_str());
    std::exit(1);
  }
  // Counts from before the table lock, so the figure holds the start of the run and the hops
  // between threads as well as ffmpeg's own work.
  f.first_ms = ms_since(t0);
  // True while at least one run in the table is alive; the table is read under its lock.
  auto alive = [](std::shared_ptr<cs::CpuStreams> st) -> asio::awaitable<bool> {
    auto held = co_await st->lock_table();
    for (auto& r : st->runs(held)) {
      if (r.alive()) co_return true;
    }
    co_return false;
  };
  while (asio::co_spawn(io, alive(streams), asio::use_future).get()) {
    // The same pause as in direct, so both sides notice the end of a run about equally late.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Taken before stop_all, which keeps the clean-up out of the figure.
  f.total_ms = ms_since(t0);
  asio::co_spawn(io, streams->stop_all(), asio::use_future).get();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  keel::core::testing::TempDir tmp("keel-cpu-bench-");
  const fs::path clip = tmp.path() / "clip.mp4";
  const auto made = keel::core::testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24:duration=" + std::to_string(seconds),
       "-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds), "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "the clip could not be made: %s\n", made.err.c_str());
    return 1;
  }
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued; without it the runner thread could end
  // before the first co_spawn.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  asio::thread_pool pool(2);

  const std::string help = cs::ffmpeg_text("ffmpeg", {"-h", "long"});
  const cs::Abilities ab = cs::abilities_from(cs::ffmpeg_text("ffmpeg", {"-encoders"}),
                                              cs::ffmpeg_text("ffmpeg", {"-filters"}), help);
  // The clip has 24 frames a second: 20 s give 480 frames, and a run of 4000 ms then counts as 480
  // / 4 = 120 fps.
  const double frames = seconds * 24;
  // Alternating rounds, so that the machine's other load falls on both alike.
  constexpr int kRounds = 3;
  Figures d, s;
  std::printf("clip: 1920x1080, 24 fps, %.0f s; rung 720p at 3000 kbit/s; %s\n", seconds,
              ab.debug().c_str());
  std::printf("%-22s %18s %12s\n", "", "first segment ms", "fps");
  for (int i = 0; i < kRounds; ++i) {
    const auto tag = std::to_string(i);
    // Each round and side has a folder of its own. A 0.m4s left by an earlier round would
    // otherwise be taken for the new run's first segment.
    const Figures di = direct(clip, seconds, tmp.path() / ("direct" + tag), ab);
    const Figures si = through_streams(clip, seconds, tmp.path() / ("streams" + tag), io, pool);
    std::printf("%-22s %18.0f %12.1f\n", ("ffmpeg directly #" + tag).c_str(), di.first_ms,
                frames / (di.total_ms / 1000));
    std::printf("%-22s %18.0f %12.1f\n", ("CpuStreams #" + tag).c_str(), si.first_ms,
                frames / (si.total_ms / 1000));
    // Each round adds its third, so after the loop d and s hold the means.
    d.first_ms += di.first_ms / kRounds;
    d.total_ms += di.total_ms / kRounds;
    s.first_ms += si.first_ms / kRounds;
    s.total_ms += si.total_ms / kRounds;
  }
  // The frame count cancels out, so the fps change is the ratio of the times: 4000 ms directly and
  // 4100 ms through the streams give 4000 / 4100 - 1, or -2.4 %. The goals are only printed; the
  // exit code does not depend on them.
  std::printf("mean: first segment %+.0f ms (goal within 300 ms); fps %+.1f%% (goal within 5%%)\n",
              s.first_ms - d.first_ms, (d.total_ms / s.total_ms - 1) * 100);

  // The runner must be joined before io and the thread object go out of scope: destroying a thread
  // that is still joinable ends the program.
  work.reset();
  io.stop();
  runner.join();
  pool.join();
  return 0;
}
