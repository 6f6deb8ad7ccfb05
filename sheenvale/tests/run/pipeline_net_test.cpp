#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <time.h>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/decode/decoder.hpp"
#include "sheenvale/run/pipeline.hpp"
#include "support/adts_sound.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"

namespace sheenvale {
namespace {

using namespace std::chrono_literals;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;
using sheenvale::testing::Companion;
using sheenvale::testing::read_file;

// A two-part title (H.264, then HEVC 10-bit; 2 s each at 24 fps) and its sound, served by a
// fake companion.
class PipelineNet : public ::testing::Test {
 protected:
  // The clips are made once for all tests of the suite.
  static void SetUpTestSuite() {
    clips_ = new TempDir;
    make_fixture({"-f", "lavfi", "-i", kSource, "-c:v", "libx264", "-bf", "2", "-pix_fmt",
                  "yuv420p", (*clips_ / "a.mp4").string()});
    make_fixture({"-f", "lavfi", "-i", kSource, "-c:v", "libx265", "-x265-params",
                  "log-level=error", "-pix_fmt", "yuv420p10le", (*clips_ / "b.mp4").string()});
    make_fixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=4:sample_rate=48000", "-ac",
                  "2", "-c:a", "aac", "-f", "adts", (*clips_ / "sound.aac").string()});
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }

  void SetUp() override {
    auto a = *clips_ / "a.mp4";
    auto b = *clips_ / "b.mp4";
    auto sound = *clips_ / "sound.aac";
    companion_.serve("/v1/media/a", read_file(a));
    companion_.serve("/v1/media/b", read_file(b));
    companion_.serve("/v1/items/i_t", R"({"video":{"width":160,"height":96,"fps":24,"codec":"h264"},
      "parts":[{"id":"p_a","file_name":"a.mp4","media_path":"/v1/media/a","duration_sec":2,
                "playable":{"mode":"direct"}},
               {"id":"p_b","file_name":"b.mp4","media_path":"/v1/media/b","duration_sec":2,
                "playable":{"mode":"direct"}}]})");
    frames_ = sheenvale::testing::adts_frames(read_file(sound));
    ASSERT_FALSE(frames_.empty());
    auto info = load_stream_info(companion_.base(), "i_t", 1, false);
    ASSERT_TRUE(info) << info.error().text();
    info_ = *info;
  }

  MediaSources sound_sources() {
    MediaSources s;
    s.sound_entry = [](const StreamInfo&) -> tl::expected<std::string, EnhanceError> {
      return sheenvale::testing::mp4a_entry();
    };
    auto frames = frames_;
    s.sound = [frames](const StreamInfo&, double) {
      return std::make_unique<sheenvale::testing::AdtsSound>(frames);
    };
    return s;
  }

  static constexpr const char* kSource = "testsrc2=size=160x96:rate=24:duration=2";
  static inline TempDir* clips_ = nullptr;
  TempDir dir_;
  Companion companion_;
  std::vector<SoundSample> frames_;
  StreamInfo info_;
};

nlohmann::json probe(const std::filesystem::path& file, const std::string& stream,
                     const std::string& entries, bool count = false) {
  std::vector<std::string> args{"ffprobe", "-v", "error", "-select_streams", stream};
  if (count) args.push_back("-count_frames");
  args.insert(args.end(), {"-show_entries", entries, "-of", "json", file.string()});
  auto r = run_tool(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

TEST_F(PipelineNet, RunMakesSegmentsThatPlayAsOneStreamWithSound) {
  Pipeline pipeline(PipelineOptions{1, 3, 0, "ultrafast"}, sound_sources());
  // A TV stream carries the sound its plan names.
  info_.tv = true;
  info_.sound = SoundPlan{0, "aac", 2, 48000, false, false};
  pipeline.use(RunKey{"i_t"}, info_);
  pipeline.start(0);
  pipeline.want(3);
  auto init = pipeline.init_segment(20s);
  ASSERT_TRUE(init) << pipeline.status().last_error;
  std::string stream = *init;
  ASSERT_EQ(info_.segments, 4);
  for (int n = 0; n < info_.segments; ++n) {
    auto seg = pipeline.segment(n, 20s);
    ASSERT_TRUE(seg) << n << " " << pipeline.status().run_error;
    stream += *seg;
  }
  auto file = dir_ / "out.mp4";
  std::ofstream(file, std::ios::binary) << stream;

  auto video = probe(file, "v:0", "stream=codec_name,nb_read_frames", true);
  EXPECT_EQ(video["streams"][0]["codec_name"], "hevc");
  EXPECT_EQ(video["streams"][0]["nb_read_frames"], "96");
  auto audio = probe(file, "a:0", "stream=codec_name");
  ASSERT_EQ(audio["streams"].size(), 1u);
  EXPECT_EQ(audio["streams"][0]["codec_name"], "aac");
  auto packets = probe(file, "v:0", "packet=pts_time");
  double last = -1;
  int count = 0;
  for (const auto& p : packets["packets"]) {
    double t = std::stod(p["pts_time"].get<std::string>());
    EXPECT_GT(t, last) << count;
    last = t;
    ++count;
  }
  EXPECT_EQ(count, 96);
  EXPECT_NEAR(last, 95.0 / 24, 1e-3);
  EXPECT_FALSE(pipeline.status().running);
}

class PipelinePacing : public PipelineNet,
                       public ::testing::WithParamInterface<std::pair<int, int>> {};

// One segment ahead: by the look-ahead option, or because a live rate is in force.
TEST_P(PipelinePacing, RunStaysAheadOfThePlayerOnly) {
  auto [ahead, live_kbps] = GetParam();
  Pipeline pipeline(PipelineOptions{1, ahead, 0, "ultrafast"});
  pipeline.set_live_kbps(live_kbps);
  pipeline.use(RunKey{"i_t"}, info_);
  pipeline.start(0);
  ASSERT_TRUE(pipeline.segment(0, 20s));
  // Segment 1 is one ahead of segment 0 and is made, but segment 2 waits for the player, and
  // a segment is cut when the next one begins.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pipeline.status().next_frame < 48 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(pipeline.segment(1, 200ms));
  EXPECT_EQ(pipeline.status().next_frame, 48);
  pipeline.want(1);
  auto seg = pipeline.segment(1, 20s);
  ASSERT_TRUE(seg);
  auto file = dir_ / "late.mp4";
  std::ofstream(file, std::ios::binary) << *pipeline.init_segment(0ms) << *seg;
  auto packets = probe(file, "v:0", "packet=pts_time");
  ASSERT_EQ(packets["packets"].size(), 24u);
  EXPECT_NEAR(std::stod(packets["packets"][0]["pts_time"].get<std::string>()), 1.0, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(AheadOrLive, PipelinePacing,
                         ::testing::Values(std::pair{1, 0}, std::pair{5, 3000}));

TEST_F(PipelineNet, RestartAndKeyChangeStopTheOldRun) {
  Pipeline pipeline(PipelineOptions{1, 1, 0, "ultrafast"});
  pipeline.use(RunKey{"i_t"}, info_);
  pipeline.start(0);
  ASSERT_TRUE(pipeline.segment(0, 20s));
  // A restart from segment 3 (a seek) drops the waiting run.
  pipeline.start(3);
  ASSERT_TRUE(pipeline.segment(3, 20s));
  EXPECT_EQ(pipeline.status().run_error, "");

  pipeline.start(10);
  EXPECT_FALSE(pipeline.segment(10, 20s));
  EXPECT_EQ(pipeline.status().run_error, "The title ended before this segment.");

  RunKey other{"i_t"};
  other.hdr = true;
  StreamInfo hdr = info_;
  hdr.hdr = true;
  pipeline.use(other, hdr);
  ASSERT_TRUE(pipeline.init_segment(20s));
  EXPECT_NE(pipeline.status().why.find("; no HDR: Vorelan Auto HDR's network did not load"),
            std::string::npos);
}

// The decoder's pictures, each one late by `delay`: a reader slower than the encoder.
class SlowSource final : public PictureSource {
 public:
  SlowSource(std::unique_ptr<PictureSource> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  tl::expected<void, EnhanceError> seek(double seconds) override { return inner_->seek(seconds); }
  tl::expected<std::optional<DecodedFrame>, EnhanceError> read() override {
    std::this_thread::sleep_for(delay_);
    return inner_->read();
  }
  SourceColor source_color() override { return inner_->source_color(); }

 private:
  std::unique_ptr<PictureSource> inner_;
  std::chrono::milliseconds delay_;
};

TEST_F(PipelineNet, CostsAreLearnedFromTheEncodersTimeNotFromASlowReader) {
  const double mp = 160.0 * 96 / 1000000;
  // What encoding the title's pictures costs here, measured on its own: every picture is
  // handed over at once, by an encoder of the run's own settings, and its cost read as the run
  // reads it, and the processor time the whole process spent on it. Handed over at once,
  // x265's calls block while its frame threads work, a wall time that a busy machine stretches
  // tenfold and more; behind a slow reader the run reads the frame threads' processor time
  // spread over the rows they encode at once (at most one a core), which load does not
  // stretch. So the learned cost is held above the processor time over the cores (not next to
  // nothing) and below the blocking figure. Measured before and after the run, as a busy
  // machine's load can change in between.
  const PipelineOptions run_options{1, 8, 0, "ultrafast"};
  std::vector<std::shared_ptr<const Picture>> pictures;
  {
    Decoder decoder(info_.parts, info_.part_offsets);
    ASSERT_TRUE(decoder.seek(0));
    while (pictures.size() < 48) {
      auto f = decoder.read();
      ASSERT_TRUE(f && *f);
      pictures.push_back((*f)->picture);
    }
  }
  struct Cost {
    double read;       // as the run reads it, ms/MP
    double processor;  // the process's processor time, ms/MP
  };
  auto process_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  auto measure = [&]() -> std::optional<Cost> {
    const double began = process_ms();
    auto encoder = Encoder::make(encoder_config(info_, {}, 1000, run_options));
    if (!encoder || !(*encoder)->prime()) return std::nullopt;
    (void)(*encoder)->take_busy();
    for (std::size_t n = 0; n < pictures.size(); ++n) {
      auto sent =
          (*encoder)->encode(*pictures[n], n % 24 == 0, [](std::optional<EncodedPicture>) {});
      if (!sent) return std::nullopt;
    }
    if (!(*encoder)->complete_frames()) return std::nullopt;
    double ms = std::chrono::duration<double, std::milli>((*encoder)->take_busy()).count();
    const double per = static_cast<double>(pictures.size()) * mp;
    return Cost{ms / per, (process_ms() - began) / per};
  };
  // One run behind a reader slower than the encoder; empty when the figures agree, else what
  // was measured. Learning from the wall clock fails every attempt; a load that changed
  // tenfold within one attempt (seen at the start of the full suite) does not last three.
  auto attempt = [&]() -> std::string {
    const auto before = measure();
    if (!before) return "the encoder failed";
    // The reader's delay stays far above what a picture costs the encoder, also on a machine
    // so busy that encoding takes tens of milliseconds.
    const auto delay = std::max(
        60ms, std::chrono::milliseconds(static_cast<long long>(std::ceil(before->read * mp * 12))));
    std::mutex mu;
    std::vector<std::optional<double>> noted;
    PipelineOptions options = run_options;
    options.window = 250ms;
    options.note_costs = [&](std::optional<double> other, std::optional<double> encoder) {
      std::lock_guard lock(mu);
      noted.push_back(encoder);
      return std::pair{other, encoder};
    };
    MediaSources slow;
    slow.pictures = [delay](const StreamInfo& info) {
      return std::make_unique<SlowSource>(std::make_unique<Decoder>(info.parts, info.part_offsets),
                                          delay);
    };
    Pipeline pipeline(options, slow);
    pipeline.use(RunKey{"i_t"}, info_);
    pipeline.start(0);
    pipeline.want(info_.segments - 1);
    if (!pipeline.segment(info_.segments - 1, 48 * delay + 60s)) {
      return "the run failed: " + pipeline.status().run_error;
    }
    const auto after = measure();
    if (!after) return "the encoder failed";
    std::lock_guard lock(mu);
    if (noted.size() != 1) {  // once a run, after its sixth window
      return "costs noted " + std::to_string(noted.size()) + " times";
    }
    if (!noted[0]) return "no encoder cost noted";
    const double learned = *noted[0];
    const double wall_ms_per_mp = static_cast<double>(delay.count()) / mp;
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    const double low = std::min(before->processor, after->processor) / cores;
    const double high = std::max(before->read, after->read);
    // The wall clock of this run says at least the reader's delay a picture; the encoder's
    // own time stays near what encoding costs, measured just before and after.
    if (learned < wall_ms_per_mp / 3 && learned > low / 8 && learned < high * 8) return "";
    return "learned " + std::to_string(learned) + " ms/MP, the reader's " +
           std::to_string(wall_ms_per_mp) + ", encoding alone " + std::to_string(before->read) +
           " then " + std::to_string(after->read) + ", its processor time over the cores " +
           std::to_string(before->processor / cores) + " then " +
           std::to_string(after->processor / cores);
  };
  std::vector<std::string> failed;
  for (int n = 0; n < 3; ++n) {
    auto why = attempt();
    if (why.empty()) break;
    failed.push_back(std::move(why));
  }
  EXPECT_LT(failed.size(), 3u) << failed[0] << "\n" << failed[1] << "\n" << failed[2];
}

TEST(EncoderConfigOf, RatesAndColours) {
  StreamInfo info;
  info.out_width = 1920;
  info.out_height = 1080;
  info.fps_num = 24000;
  info.fps_den = 1001;
  info.fps = 24000.0 / 1001;
  PipelineOptions options;
  EXPECT_EQ(encoder_config(info, {}, 1000, options).bitrate, 9943336);
  info.out_width = 3840;
  info.out_height = 2160;
  info.fps_num = 60;
  info.fps_den = 1;
  info.fps = 60;
  EXPECT_EQ(encoder_config(info, {}, 1000, options).bitrate, 99532800);
  info.fps_num = 120;
  info.fps = 120;
  EXPECT_EQ(encoder_config(info, {}, 1000, options).bitrate, 100000000);
  info.out_width = 1280;
  info.out_height = 720;
  info.fps_num = 25;
  info.fps = 25;
  EXPECT_EQ(encoder_config(info, {}, 1000, options).bitrate, 8000000);
  info.rung_kbps = 2500;
  auto rung = encoder_config(info, {}, 1000, options);
  EXPECT_EQ(rung.bitrate, 2500000);
  EXPECT_EQ(rung.peak_bitrate, 2875000);
  EXPECT_EQ(rung.quality, 0);
  info.rung_kbps = 0;
  info.hdr = true;
  auto hdr = encoder_config(info, SourceColor{"ITU_R_709_2", {}, {}}, 406.7, options);
  ASSERT_TRUE(hdr.hdr10);
  EXPECT_EQ(hdr.hdr10->peak_nits, 406);
  EXPECT_EQ(hdr.hdr10->max_fall_nits, 400);
  EXPECT_EQ(hdr.color.transfer, "SMPTE_ST_2084_PQ");
}

}  // namespace
}  // namespace sheenvale
