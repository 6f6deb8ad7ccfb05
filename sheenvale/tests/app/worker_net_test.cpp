#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/http/http_client.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"
#include "support/pgs.hpp"

namespace sheenvale {
namespace {

using namespace std::chrono_literals;
using keel::core::testing::make_fixture;
using keel::core::testing::run_tool;
using keel::core::testing::TempDir;
using sheenvale::testing::Companion;
using sheenvale::testing::read_file;

// The worker program started as the server starts it, its first output line read back.
class Worker {
 public:
  Worker(const std::vector<std::string>& args, const TempDir& dir) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("VORELAN_ENHANCE_LOG", (dir / "enhancer.log").c_str(), 1);
      setenv("VORELAN_HOME", dir.path().c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(SHEENVALE_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SHEENVALE_EXE, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') text += c;
    close(out[0]);
    line = text;
  }
  ~Worker() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, waiting up to `limit`; -1 when it is still running.
  int wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string base() const {
    auto at = line.find("http://");
    auto end = line.find("/v1/enhanced/");
    return line.substr(at, end - at);
  }
  std::string line;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class WorkerNet : public ::testing::Test {
 protected:
  void SetUp() override {
    make_fixture({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24:duration=3", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", (dir_ / "a.mp4").string()});
    companion_.serve("/v1/media/a", read_file(dir_ / "a.mp4"));
    companion_.serve("/v1/items/i_a",
                     R"({"video":{"width":160,"height":96,"fps":24,"codec":"h264"},
      "parts":[{"id":"p","file_name":"a.mp4","media_path":"/v1/media/a","duration_sec":3,
                "playable":{"mode":"direct"}}]})");
  }
  std::vector<std::string> serve_args(pid_t parent) {
    return {"--bind",      "127.0.0.1",       "--port",       "0",
            "--companion", companion_.base(), "--parent-pid", std::to_string(parent)};
  }
  nlohmann::json status(const Worker& w) {
    auto got = http_get(w.base() + "/v1/enhanced/status", 5);
    EXPECT_TRUE(got);
    return got ? nlohmann::json::parse(got->first) : nlohmann::json{};
  }
  TempDir dir_;
  Companion companion_;
};

TEST_F(WorkerNet, ProbeLinePassesTheServersChecks) {
  // The TV road is named only when both tools are found; here once without them on PATH.
  struct Case {
    std::vector<std::string> env;
    std::string tv;
  } cases[] = {
      {{}, " PGS burn-in\n"},
      {{"-u", "VORELAN_FFMPEG", "PATH=" + (dir_ / "no-tools").string()}, "; no TV streams\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {SHEENVALE_EXE, "--port", "1", "--probe", "--bogus"});
    auto r = run_tool(argv, {keel::core::testing::StderrMode::Discard});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("probe ok: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" VideoToolbox HEVC Main10 ready no frame interpolation"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("SHADER upscale available (bicubic (Catmull-Rom))"), std::string::npos);
    EXPECT_EQ(r.out.find("RIFE available"), std::string::npos);
    EXPECT_EQ(r.out.find("HDR ready"), std::string::npos);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.tv.size())), c.tv);
  }
}

TEST_F(WorkerNet, StreamsATitleThatFfmpegDecodesToTheEnd) {
  Worker w(serve_args(getpid()), dir_);
  ASSERT_EQ(w.line.rfind("Vorelan live enhancer: http://127.0.0.1:", 0), 0u) << w.line;
  std::string url = w.base() + "/v1/enhanced/i_a/index.m3u8?up=1&q=3";
  auto probe = run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                         "stream=codec_name,width,nb_read_frames", "-of", "json", url});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto stream = nlohmann::json::parse(probe.out)["streams"][0];
  EXPECT_EQ(stream["codec_name"], "hevc");
  EXPECT_EQ(stream["width"], 320);
  EXPECT_EQ(stream["nb_read_frames"], "72");
  auto decode = run_tool({"ffmpeg", "-v", "error", "-i", url, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(decode.err, "");

  auto j = status(w);
  EXPECT_EQ(j.size(), 40u);
  EXPECT_EQ(j["item"], "i_a");
  EXPECT_TRUE(j["sound"].is_null());
  EXPECT_EQ(j["q"], 3);
  EXPECT_EQ(j["upscaler"], "bicubic (Catmull-Rom)");
  EXPECT_EQ(j["out_width"], 320);
  EXPECT_EQ(j["width"], 160);
  EXPECT_TRUE(j["encoding_fps"].is_number());
  EXPECT_TRUE(j["init_ready"]);
  EXPECT_FALSE(j["why"].get<std::string>().empty());

  // A seek: the playlist's start places the run, and the segment there is served.
  auto list = http_get(w.base() + "/v1/enhanced/i_a/index.m3u8?up=1&q=3&start=2.5", 5);
  ASSERT_TRUE(list);
  EXPECT_NE(list->first.find("#EXT-X-START:TIME-OFFSET=2.500,PRECISE=YES"), std::string::npos);
  // A media segment alone is not a stream; its arrival and the run's position are checked.
  auto seek = http_get(w.base() + "/v1/enhanced/i_a/seg/2.m4s?q=3&hdr=0&up=1", 20);
  ASSERT_TRUE(seek);
  EXPECT_EQ(seek->second, 200);
  EXPECT_NE(seek->first.find("moof"), std::string::npos);
  // Segment 2 was held already: the run that made it is kept.
  j = status(w);
  EXPECT_EQ(j["requested"], 2);
  EXPECT_EQ(j["start_segment"], 0);
  EXPECT_GE(j["startup_ms"].get<double>(), 0);

  std::string log = read_file(dir_ / "enhancer.log");
  EXPECT_NE(log.find(" main: Vorelan live enhancer for macOS on "), std::string::npos);
  EXPECT_NE(log.find(" main: this build runs on Linux: "), std::string::npos);
}

// A flat MKV title for a TV: H.264 pictures, AAC sound and a PGS caption (a white box at
// (100,150), 120×40, from 0.5 s to 2.5 s) from a hand-built .sup stream, as ffmpeg cannot
// encode PGS. The caption is asked for burn-in.
TEST_F(WorkerNet, ATvTitleCarriesItsSoundAndItsBurntInCaption) {
  std::ofstream(dir_ / "caption.sup", std::ios::binary)
      << sheenvale::testing::pgs_sup(320, 240, 100, 150, 120, 40, 0.5, 2.5);
  // The input times are kept, so the caption starts at 0.5 s and not at the start of its input.
  make_fixture({"-copyts",
                "-f",
                "lavfi",
                "-i",
                "color=black:s=320x240:r=25:d=3",
                "-f",
                "lavfi",
                "-i",
                "sine=f=440:r=48000:d=3",
                "-i",
                (dir_ / "caption.sup").string(),
                "-map",
                "0",
                "-map",
                "1",
                "-map",
                "2",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-c:s",
                "copy",
                (dir_ / "film.mkv").string()});
  companion_.serve("/v1/items/i_tv",
                   std::string(R"({"video":{"width":320,"height":240,"fps":25,"codec":"h264"},
      "parts":[{"id":"p","file_name":"film.mkv","media_path":"/v1/media/tv","local_path":")") +
                       (dir_ / "film.mkv").string() + R"(","duration_sec":3,
                "playable":{"mode":"direct"}}]})");
  Worker w(serve_args(getpid()), dir_);
  ASSERT_EQ(w.line.rfind("Vorelan live enhancer: http://127.0.0.1:", 0), 0u) << w.line;
  std::string url = w.base() + "/v1/enhanced/i_tv/index.m3u8?tv=1&pgs=0&snd=aac";

  auto probe =
      run_tool({"ffprobe", "-v", "error", "-show_entries",
                "stream=codec_type,codec_name,profile,pix_fmt,width,height", "-of", "json", url});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto streams = nlohmann::json::parse(probe.out)["streams"];
  ASSERT_EQ(streams.size(), 2u) << probe.out;
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(streams[0]["codec_name"], "hevc");
  EXPECT_EQ(streams[0]["profile"], "Main 10");
  EXPECT_EQ(streams[0]["pix_fmt"], "yuv420p10le");
  EXPECT_EQ(streams[0]["width"], 320);
  EXPECT_EQ(streams[1]["codec_type"], "audio");
  EXPECT_EQ(streams[1]["codec_name"], "aac");

  // The whole stream decodes, pictures and sound, without a word from the decoder.
  auto decode = run_tool({"ffmpeg", "-v", "error", "-i", url, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(decode.err, "");
  auto counted = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                           "-show_entries", "stream=nb_read_frames", "-of", "json", url});
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  EXPECT_EQ(nlohmann::json::parse(counted.out)["streams"][0]["nb_read_frames"], "75");

  // The picture at 1.56 s (the 40th) shows the caption; outside it the picture stays black.
  auto frames = run_tool({"ffmpeg", "-v", "error", "-i", url, "-map", "0:v:0", "-frames:v", "40",
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  ASSERT_EQ(frames.exit_code, 0) << frames.err;
  constexpr std::size_t kFrame = 320 * 240;
  ASSERT_EQ(frames.out.size(), 40 * kFrame);
  auto luma = [&](std::size_t frame, int x, int y) {
    return static_cast<unsigned char>(frames.out[frame * kFrame + y * 320 + x]);
  };
  EXPECT_GT(luma(39, 160, 170), 200);  // inside the caption
  EXPECT_LT(luma(39, 20, 20), 40);     // black around it
  EXPECT_LT(luma(0, 160, 170), 40);    // not yet shown at 0 s

  auto j = status(w);
  EXPECT_EQ(j["tv"], true);
  EXPECT_EQ(j["sound"], "aac 1 ch at 48000 Hz, copied");
  auto why = j["why"].get<std::string>();
  EXPECT_NE(why.find("; sound: aac 1 ch at 48000 Hz, copied"), std::string::npos) << why;
  EXPECT_NE(why.find("; PGS stream 0 burnt in (canvas 320x240)"), std::string::npos) << why;
}

// "hh:mm:ss.mmm" (or "mm:ss.mmm") in seconds.
double clock_seconds(std::string_view text) {
  double value = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto colon = text.find(':', at);
    value = value * 60 + std::stod(std::string(text.substr(at, colon - at)));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return value;
}

// The time of the first picture of a file or address, as ffprobe reads it.
double first_picture_time(const std::string& input) {
  auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "packet=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0", input});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? std::stod(r.out) : -1;
}

// The sound packets of a file: their times by the MD5 of their bytes, so that one packet is
// found again in another file.
std::map<std::string, double> sound_packets(const std::string& input) {
  auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_data_hash", "md5",
                     "-show_entries", "packet=pts_time,data_hash", "-of", "csv=p=0", input});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.emplace(line.substr(comma + 1), std::stod(line.substr(0, comma)));
  }
  return out;
}

// An MKV as ffmpeg makes it from pictures and AAC sound (noise, so that every packet is its
// own): the AAC priming puts the sound at 0 and the pictures 21 ms after it; a text subtitle
// from 0.5 s and an ASS one from 1 s. The worker's stream keeps the distances of the source:
// its sound, its WebVTT cues and its live ASS events against its pictures.
TEST_F(WorkerNet, SoundAndCuesKeepTheirDistanceToThePicturesOfALateStartingTitle) {
  std::ofstream(dir_ / "a.srt") << "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n";
  std::ofstream(dir_ / "a.ass")
      << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
         "Style: Default,Arial,16\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Styled\n";
  make_fixture({"-f",
                "lavfi",
                "-i",
                "testsrc2=size=160x96:rate=24:duration=3",
                "-f",
                "lavfi",
                "-i",
                "anoisesrc=r=48000:d=3:a=0.2:seed=7",
                "-i",
                (dir_ / "a.srt").string(),
                "-i",
                (dir_ / "a.ass").string(),
                "-map",
                "0",
                "-map",
                "1",
                "-map",
                "2",
                "-map",
                "3",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-g",
                "24",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-c:s:0",
                "srt",
                "-c:s:1",
                "ass",
                (dir_ / "film.mkv").string()});
  const auto film = (dir_ / "film.mkv").string();
  auto cue_packet = run_tool({"ffprobe", "-v", "error", "-select_streams", "s:0", "-show_entries",
                              "packet=pts_time", "-of", "csv=p=0", film});
  ASSERT_EQ(cue_packet.exit_code, 0) << cue_packet.err;
  auto event_packet = run_tool({"ffprobe", "-v", "error", "-select_streams", "s:1", "-show_entries",
                                "packet=pts_time", "-of", "csv=p=0", film});
  ASSERT_EQ(event_packet.exit_code, 0) << event_packet.err;
  const double source_first = first_picture_time(film);
  const auto source_sound = sound_packets(film);
  ASSERT_GT(source_first, 0.015);  // the fixture really starts late
  const double source_distance = std::stod(cue_packet.out) - source_first;

  companion_.serve("/v1/items/i_late",
                   std::string(R"({"video":{"width":160,"height":96,"fps":24,"codec":"h264"},
      "parts":[{"id":"p","file_name":"film.mkv","media_path":"/v1/media/late","local_path":")") +
                       film + R"(","duration_sec":3,"playable":{"mode":"direct"}}]})");
  Worker w(serve_args(getpid()), dir_);
  ASSERT_EQ(w.line.rfind("Vorelan live enhancer: http://127.0.0.1:", 0), 0u) << w.line;
  const std::string base = w.base() + "/v1/enhanced/i_late/";
  const std::string query = "?q=2&hdr=0&tv=1&audio=0&maxh=2160";

  // The stream's first picture and sound, from its initialisation and first media segment.
  auto init = http_get(base + "init.mp4" + query, 60);
  auto seg = http_get(base + "seg/0.m4s" + query, 60);
  ASSERT_TRUE(init && seg);
  ASSERT_EQ(init->second, 200) << init->first;
  ASSERT_EQ(seg->second, 200) << seg->first;
  std::ofstream(dir_ / "stream.mp4", std::ios::binary) << init->first << seg->first;
  const double stream_first = first_picture_time((dir_ / "stream.mp4").string());
  // Each sound packet of the stream lies as far from the first picture as it does in the source
  // (the source's times are whole milliseconds).
  const auto stream_sound = sound_packets((dir_ / "stream.mp4").string());
  ASSERT_GT(stream_sound.size(), 10u);
  int found = 0;
  for (const auto& [hash, at] : stream_sound) {
    auto in_source = source_sound.find(hash);
    if (in_source == source_sound.end()) continue;
    ++found;
    EXPECT_NEAR(at - stream_first, in_source->second - source_first, 0.0015) << "packet at " << at;
  }
  EXPECT_GT(found, 10);

  auto vtt = http_get(base + "subs/0/0.vtt" + query, 30);
  ASSERT_TRUE(vtt);
  ASSERT_EQ(vtt->second, 200) << vtt->first;
  const std::string& text = vtt->first;
  const std::string map = "X-TIMESTAMP-MAP=MPEGTS:";
  auto at = text.find(map);
  ASSERT_NE(at, std::string::npos) << text;
  auto comma = text.find(",LOCAL:", at);
  auto line_end = text.find('\n', comma);
  ASSERT_NE(comma, std::string::npos) << text;
  const double mpegts = std::stod(text.substr(at + map.size(), comma - at - map.size()));
  const double local = clock_seconds(text.substr(comma + 7, line_end - comma - 7));
  auto arrow = text.find(" --> ");
  ASSERT_NE(arrow, std::string::npos) << text;
  auto cue_line = text.rfind('\n', arrow) + 1;
  const double cue = clock_seconds(text.substr(cue_line, arrow - cue_line));
  // A player puts a cue at its time less LOCAL plus MPEGTS on the stream's media time line.
  const double stream_distance = cue - local + mpegts / 90000 - stream_first;
  EXPECT_NEAR(stream_distance, source_distance, 0.002) << text << "first picture " << stream_first;

  // The live ASS events too (their times are in whole centiseconds).
  auto events = http_get(base + "subs/1/events" + query + "&from=0&to=10", 30);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->second, 200) << events->first;
  auto line = events->first.find('\n');
  ASSERT_NE(line, std::string::npos) << events->first;
  const double event_ms = std::stod(events->first.substr(line + 1));
  EXPECT_NEAR(event_ms / 1000 - stream_first, std::stod(event_packet.out) - source_first, 0.006)
      << events->first;
}

TEST_F(WorkerNet, EndsWithItsParentAndRefusesAnAddressInUse) {
  pid_t parent = fork();
  if (parent == 0) {
    pause();
    _exit(0);
  }
  {
    Worker w(serve_args(parent), dir_);
    ASSERT_EQ(w.line.rfind("Vorelan live enhancer", 0), 0u);
    auto port = w.base().substr(w.base().rfind(':') + 1);
    Worker second({"--port", port}, dir_);
    EXPECT_EQ(second.line, "Port " + port + " on 127.0.0.1 is not available");
    EXPECT_EQ(second.wait_exit(10s), 2);
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    EXPECT_EQ(w.wait_exit(10s), 0);
  }
  // A parent that is already gone: no port, status 0.
  Worker gone(serve_args(parent), dir_);
  EXPECT_EQ(gone.line, "");
  EXPECT_EQ(gone.wait_exit(10s), 0);
  EXPECT_NE(read_file(dir_ / "enhancer.log").find("is already gone, exiting"), std::string::npos);
}

}  // namespace
}  // namespace sheenvale
