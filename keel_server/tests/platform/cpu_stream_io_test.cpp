// The run table with real FFmpeg on small lavfi clips: segments that ffprobe reads, a seek, a
// title without sound, the cap of two runs, the reaper on a manual clock, FFmpeg's failures,
// and the folder helpers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/platform/cpu_stream.hpp"

namespace keel::server::platform::cpu_stream {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::testing::run_ffmpeg;
using core::testing::run_tool;

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class CpuStreamsIo : public ::testing::Test {
 protected:
  static inline std::unique_ptr<core::testing::TempDir> dir;
  static inline fs::path clip, silent, broken;

  static void SetUpTestSuite() {
    dir = std::make_unique<core::testing::TempDir>("keel-cpu-");
    clip = dir->path() / "clip.mp4";
    silent = dir->path() / "silent.mp4";
    broken = dir->path() / "broken.mp4";
    auto r = run_ffmpeg({"-f",   "lavfi",   "-i",        "testsrc2=size=320x180:rate=24:duration=9",
                         "-f",   "lavfi",   "-i",        "sine=frequency=440:duration=9",
                         "-c:v", "libx264", "-preset",   "ultrafast",
                         "-g",   "24",      "-pix_fmt",  "yuv420p",
                         "-c:a", "aac",     "-shortest", clip.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=24:duration=3", "-c:v",
                    "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", silent.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    write(broken, "this is no media file\n");
  }
  static void TearDownTestSuite() { dir.reset(); }

  void SetUp() override {
    root = dir->path() / ("streams-" + std::to_string(counter++));
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    streams.reset();
    work.reset();
    io.stop();
    thread.join();
    pool.join();
  }

  std::shared_ptr<CpuStreams> make(CpuStreamsOptions o = {}) {
    streams = CpuStreams::make(clock, io.get_executor(), pool.get_executor(), o);
    return streams;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  ProcessorSource source(const fs::path& input, std::string item = "i_aaaaaaaaaaaaaaaa") {
    ProcessorSource s;
    s.input = input.string();
    s.item = std::move(item);
    s.height = 144;
    s.kbps = 300;
    s.duration = 9;
    return s;
  }

  tl::expected<fs::path, ProcessorError> start(ProcessorSource s, std::uint32_t first,
                                               std::string ffmpeg = "ffmpeg",
                                               std::optional<std::uint32_t> asked = {}) {
    auto self = streams;
    return run([](std::shared_ptr<CpuStreams> st, fs::path ff, fs::path root, ProcessorSource s,
                  std::uint32_t first, std::optional<std::uint32_t> asked)
                   -> asio::awaitable<tl::expected<fs::path, ProcessorError>> {
      auto held = co_await st->lock_table();
      auto started = st->start_rung(held, ff, "ffprobe", root, std::move(s), first, asked);
      co_return co_await std::move(started);
    }(self, ffmpeg, root, std::move(s), first, asked));
  }

  tl::expected<std::string, ProcessorError> wait(const fs::path& d, std::string name) {
    return run(streams->wait_segment(d, std::move(name), "item"));
  }

  std::vector<pid_t> pids() {
    return run([](std::shared_ptr<CpuStreams> st) -> asio::awaitable<std::vector<pid_t>> {
      auto held = co_await st->lock_table();
      std::vector<pid_t> out;
      for (const auto& r : st->runs(held)) out.push_back(r.pid());
      co_return out;
    }(streams));
  }

  // ffprobe's first video packet time of init + segment.
  double first_pts(const std::string& init, const std::string& seg) {
    const fs::path joined = dir->path() / ("joined-" + std::to_string(counter++) + ".mp4");
    write(joined, init + seg);
    const auto r =
        run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "packet=pts_time", "-of", "csv=p=0", "-read_intervals", "%+#1", joined.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::stod(r.out);
  }

  static inline int counter = 0;
  fs::path root;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  asio::thread_pool pool{2};
  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  std::shared_ptr<CpuStreams> streams;
};

TEST_F(CpuStreamsIo, MakesSegmentsFfprobeReadsAndSeeks) {
  make();
  auto d = start(source(clip), 0);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->filename(), "0");
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  auto init = wait(*d, "init.mp4");
  ASSERT_TRUE(init) << init.error().text;
  auto seg1 = wait(*d, "1.m4s");
  ASSERT_TRUE(seg1) << seg1.error().text;
  EXPECT_NEAR(first_pts(*init, *seg1), 4.0 + kStreamOffset, 0.2);
  const fs::path joined = dir->path() / "whole.mp4";
  write(joined, *init + *seg1);
  const auto probe =
      run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,height,channels",
                "-of", "csv=p=0", joined.string()});
  EXPECT_NE(probe.out.find("h264,144"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac,2"), std::string::npos) << probe.out;
  EXPECT_TRUE(fs::exists(*d / "run.m3u8"));

  // The screen that read segment 1 asks for segment 2 where nothing makes it: a run of the
  // same source at segment 2 replaces the first and starts at 8 s.
  const pid_t before = pids().at(0);
  auto again = start(source(clip), 2, "ffmpeg", 2);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->filename(), "1");
  EXPECT_TRUE(gone(before));
  auto init2 = wait(*again, "init.mp4");
  auto seg2 = wait(*again, "2.m4s");
  ASSERT_TRUE(init2 && seg2);
  EXPECT_NEAR(first_pts(*init2, *seg2), 8.0 + kStreamOffset, 0.2);
  EXPECT_FALSE(fs::exists(*d)) << "the start swept the old folder";
}

TEST_F(CpuStreamsIo, TitleWithoutSoundStreamsAndEndsWithNoSuchSegment) {
  make();
  auto s = source(silent);
  s.duration = 3;
  auto d = start(s, 0);
  ASSERT_TRUE(d);
  auto seg = wait(*d, "0.m4s");
  ASSERT_TRUE(seg) << seg.error().text;
  // FFmpeg ends well without a segment 5.
  auto late = wait(*d, "5.m4s");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ProcessorErrorKind::NoSuchSegment);
  // A link in the run folder is never served as a segment.
  fs::create_symlink(clip, *d / "4.m4s");
  auto linked = wait(*d, "4.m4s");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ProcessorErrorKind::NoSuchSegment);
}

TEST_F(CpuStreamsIo, FailureCarriesTheLogTail) {
  make();
  auto d = start(source(broken), 0);
  ASSERT_TRUE(d);
  auto seg = wait(*d, "0.m4s");
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().kind, ProcessorErrorKind::Failed);
  EXPECT_FALSE(seg.error().text.empty());
  EXPECT_EQ(seg.error().text.find('\n'), std::string::npos);

  auto none = wait(root / "77", "0.m4s");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ProcessorErrorKind::NotReady);

  // Inputs that are not ours never reach FFmpeg.
  for (const std::string& input :
       std::vector<std::string>{"http://example.com/x", "relative.mp4", dir->path().string()}) {
    auto s = source(clip);
    s.input = input;
    auto refused = start(s, 0);
    ASSERT_FALSE(refused) << input;
    EXPECT_EQ(refused.error().kind, ProcessorErrorKind::Failed);
  }
}

TEST_F(CpuStreamsIo, WaitGivesUpWhileFfmpegRuns) {
  CpuStreamsOptions o;
  o.wait_limit = std::chrono::milliseconds(300);
  make(o);
  auto d = start(source(clip), 0);
  ASSERT_TRUE(d);
  auto never = wait(*d, "9999.m4s");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, ProcessorErrorKind::NotReady);
}

TEST_F(CpuStreamsIo, TwoRunsAtMostAndTheReaperEndsIdleOnes) {
  CpuStreamsOptions o;
  o.reap_every = std::chrono::milliseconds(20);
  make(o);
  ASSERT_TRUE(start(source(clip, "i_aaaaaaaaaaaaaaaa"), 0));
  ASSERT_TRUE(start(source(clip, "i_bbbbbbbbbbbbbbbb"), 0));
  const pid_t first_rung = pids().at(0);
  // Another rung of the same title replaces that title's run, whatever its rung.
  auto other = source(clip, "i_aaaaaaaaaaaaaaaa");
  other.height = 360;
  ASSERT_TRUE(start(other, 0));
  EXPECT_TRUE(gone(first_rung));
  // A third title while two run is refused.
  auto third = start(source(clip, "i_cccccccccccccccc"), 0);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, ProcessorErrorKind::Busy);
  auto held = pids();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(streams->reaping());

  clock->advance_ms(44'999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pids().size(), 2u);
  clock->advance_ms(1);
  // The reaper ends two ffmpeg runs on its next pass; a loaded machine gives it no set time.
  EXPECT_TRUE(core::testing::eventually([&] { return !streams->reaping(); }));
  EXPECT_TRUE(pids().empty());
  for (pid_t p : held) {
    EXPECT_TRUE(gone(p)) << p;
    EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), -1) << "reaped already";
  }
  // The next start starts the reaper again.
  ASSERT_TRUE(start(other, 0));
  EXPECT_TRUE(streams->reaping());
  const pid_t last = pids().at(0);
  run(streams->stop_all());
  EXPECT_TRUE(gone(last));
}

// Runs of one title and the screens reading them: a second screen's run stays beside the
// first; a screen's move to another rung replaces only its own run; a seek with the table full
// replaces the title's least recently used run; runs nobody read for a while give way.
TEST_F(CpuStreamsIo, ScreensOfOneTitleKeepTheirRuns) {
  make();
  const auto s = source(clip);
  ASSERT_TRUE(start(s, 0, "ffmpeg", 0));
  clock->advance_ms(1'000);
  ASSERT_TRUE(start(s, 15, "ffmpeg", 15));
  const auto two = pids();
  ASSERT_EQ(two.size(), 2u);
  // The screen at 15 moves to another rung at 16.
  auto smaller = s;
  smaller.kbps = 200;
  clock->advance_ms(1'000);
  ASSERT_TRUE(start(smaller, 16, "ffmpeg", 16));
  auto now = pids();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now.front(), two.front());
  EXPECT_TRUE(gone(two.back()));
  // The screen at 0 seeks to 30: the table is full, and its run is the least recently used.
  clock->advance_ms(1'000);
  ASSERT_TRUE(start(s, 30, "ffmpeg", 30));
  EXPECT_TRUE(gone(two.front()));
  now = pids();
  ASSERT_EQ(now.size(), 2u);
  // Twelve seconds without a request: the next start of the title finds both left.
  clock->advance_ms(12'000);
  ASSERT_TRUE(start(s, 1, "ffmpeg", 1));
  EXPECT_EQ(pids().size(), 1u);
  for (pid_t p : now) EXPECT_TRUE(gone(p)) << p;
}

TEST_F(CpuStreamsIo, NoEncoderRefusesEncodingOnly) {
  const fs::path fake = dir->path() / "fake-ffmpeg";
  write(fake, "#!/bin/sh\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  make();
  auto s = source(clip);
  auto refused = start(s, 0, fake.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessorErrorKind::NoEncoder);
  s.copy = true;
  auto copied = start(s, 0, fake.string());
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_FALSE(run(streams->abilities(fake)).encoder);
  // The FFmpeg on the PATH is asked for its own.
  EXPECT_TRUE(run(streams->abilities("ffmpeg")).encoder);
}

// Two FFmpegs on one computer: each program's abilities are read from it and kept for it, so
// the options one knows never reach the other.
TEST_F(CpuStreamsIo, AbilitiesAreEachProgramsOwn) {
  const fs::path newer = dir->path() / "newer-ffmpeg";
  const fs::path older = dir->path() / "older-ffmpeg";
  write(newer, R"(#!/bin/sh
case "$2" in
  -encoders) echo ' V....D libx264              libx264 H.264' ;;
  -filters) echo ' ... zscale V->V Z'; echo ' ... tonemap V->V T' ;;
  -h) echo '-readrate speed  read'; echo '-fps_mode  mode'; echo '-readrate_initial_burst  s' ;;
esac
)");
  write(older, R"(#!/bin/sh
case "$2" in
  -encoders) echo ' V....D libopenh264          OpenH264' ;;
  -h) echo '-vsync  mode' ;;
esac
)");
  for (const auto& p : {newer, older}) fs::permissions(p, fs::perms::owner_all);
  make();
  const Abilities a = run(streams->abilities(newer));
  const Abilities b = run(streams->abilities(older));
  EXPECT_EQ(a.debug(),
            "Abilities { encoder: Some(X264), tone_map: true, readrate: true, initial_burst: true, "
            "fps_mode: true }");
  EXPECT_EQ(b.debug(),
            "Abilities { encoder: Some(OpenH264), tone_map: false, readrate: false, "
            "initial_burst: false, fps_mode: false }");
  EXPECT_EQ(run(streams->abilities(newer)), a);
}

TEST(CpuStreamRun, FolderHelpers) {
  core::testing::TempDir d("keel-run-");
  for (const char* n : {"0.m4s", "3.m4s", "4.m4s", "7.m4s", "+9.m4s", "12.m4s.tmp", "init.mp4",
                        "run.m3u8", "x.m4s", "4294967296.m4s"}) {
    write(d.path() / n, "x");
  }
  write(d.path() / "ffmpeg.log", "one\r\ntwo\nthree\nfour\n\n");
  cpu_stream::Run run(ProcessorSource{}, d.path(), 0, 0, std::nullopt);
  EXPECT_EQ(run.last_made(), 9u);
  EXPECT_EQ(run.log_tail(), "four | three | two");
  EXPECT_FALSE(run.alive());
  run.drop_before(20);
  EXPECT_FALSE(fs::exists(d.path() / "0.m4s"));
  EXPECT_FALSE(fs::exists(d.path() / "3.m4s"));
  EXPECT_TRUE(fs::exists(d.path() / "4.m4s"));
  EXPECT_TRUE(fs::exists(d.path() / "7.m4s"));

  core::testing::TempDir empty("keel-run-");
  cpu_stream::Run none(ProcessorSource{}, empty.path(), 0, 0, std::nullopt);
  EXPECT_EQ(none.last_made(), std::nullopt);
  EXPECT_EQ(none.log_tail(), "");

  // A log past 1 MiB is cut back to its tail.
  write(d.path() / "ffmpeg.log", std::string(2 * 1024 * 1024, 'a') + "\nlast line\n");
  run.bound_log();
  EXPECT_LE(fs::file_size(d.path() / "ffmpeg.log"), 64u * 1024);
  EXPECT_EQ(run.log_tail().substr(0, 9), "last line");

  fs::create_directories(d.path() / "root/0");
  fs::create_directories(d.path() / "root/1/deep");
  write(d.path() / "root/stray", "x");
  sweep(d.path() / "root", {d.path() / "root/1"});
  EXPECT_FALSE(fs::exists(d.path() / "root/0"));
  EXPECT_FALSE(fs::exists(d.path() / "root/stray"));
  EXPECT_TRUE(fs::exists(d.path() / "root/1/deep"));
  sweep(d.path() / "missing", {});
}

// The read heads that match a run to the screens reading it.
TEST(CpuStreamRun, ReadHeads) {
  cpu_stream::Run run(ProcessorSource{}, "/nowhere", 0, 0, std::nullopt);
  constexpr std::int64_t kQuiet = 12'000;
  EXPECT_FALSE(run.read(0, kQuiet));
  EXPECT_FALSE(run.only_continued_by(3, 0, kQuiet));
  run.follow(2, 1'000, kQuiet);
  run.follow(3, 5'000, kQuiet);   // the same screen, a segment on
  run.follow(20, 6'000, kQuiet);  // another screen, a minute on
  EXPECT_TRUE(run.read(6'000, kQuiet));
  EXPECT_EQ(run.lowest_head(6'000, kQuiet), 3u);
  struct Case {
    std::uint32_t n;
    bool continued;
  };
  // 3 is continued from 0 (a rung switch from what it plays) up to 7; 20 from 12 to 24.
  for (const Case c : {Case{0, true}, Case{7, true}, Case{8, false}, Case{11, false},
                       Case{12, true}, Case{24, true}, Case{25, false}}) {
    EXPECT_EQ(run.continued_by(c.n, 6'000, kQuiet), c.continued) << c.n;
    EXPECT_FALSE(run.only_continued_by(c.n, 6'000, kQuiet)) << c.n;
  }
  // The first screen went quiet (it seeked away): only the other one reads the run now.
  EXPECT_EQ(run.lowest_head(17'000, kQuiet), 20u);
  EXPECT_TRUE(run.only_continued_by(21, 17'000, kQuiet));
  EXPECT_FALSE(run.read(18'000, kQuiet));
}

}  // namespace
}  // namespace keel::server::platform::cpu_stream
