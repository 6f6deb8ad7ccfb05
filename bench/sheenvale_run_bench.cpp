// A whole run of the worker program, decode and encode, against ffmpeg's libx265 with the same
// settings, on the same cores:
//   worker: the sheenvale program started as the server starts it, a 1080p H.264 title read
//           through its loopback HTTP API (playlist, init.mp4, every segment) with no upscaler
//           or HDR; the TV road ("tv": its ffmpeg reader child decodes) and the MP4 road
//           ("mp4": its own decoder)
//   ffmpeg: -c:v libx265 -preset ultrafast -tune zerolatency with the worker's x265
//           parameters (CRF 23, Main 10, a key picture every segment), -f null
//   sheenvale_run_bench [seconds=10] [pairs=3] [cpus=0-3] [roads=tv,mp4] [worker=the built one]
//   (FFMPEG_OWN_FRAME_THREADS=1: ffmpeg's side without the worker's frame-threads parameter)
// x265 sizes its thread pool by the machine's processors, not by the affinity mask, so both
// sides run inside a cpuset cgroup made for the bench (cgroup v1 /sys/fs/cgroup/cpuset or v2
// /sys/fs/cgroup); where none can be made they fall back to an affinity mask on both sides and
// the bench says so. Every process a side starts (the worker's ffmpeg child too) is inside.
// Ours is timed from the playlist request to the last segment (the worker is already running,
// as it is for players), ffmpeg's from process start to exit. Pairs are interleaved (the side
// that goes first alternates). Prints each pair with the processor seconds both sides used,
// then the median ratio (ours / ffmpeg's rate) and its spread per road.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "pairs.hpp"
#include "sheenvale/encoder/encoder.hpp"
#include "sheenvale/http/http_client.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = keel::jobs::process;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 24;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// The cores both sides are held to: a cpuset cgroup when one can be made, else an affinity
// mask (which x265's pool does not follow).
class Cores {
 public:
  explicit Cores(std::string cpus) : cpus_(std::move(cpus)) {
    const std::string name = "sheenvale-run-bench-" + std::to_string(::getpid());
    if (fs::exists("/sys/fs/cgroup/cpuset/cpuset.cpus")) {
      make(fs::path("/sys/fs/cgroup/cpuset") / name, "cpuset.cpus", "cpuset.mems", "tasks",
           "/sys/fs/cgroup/cpuset/cpuset.mems");
    } else if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
      make(fs::path("/sys/fs/cgroup") / name, "cpuset.cpus", "cpuset.mems", "cgroup.procs",
           "/sys/fs/cgroup/cpuset.mems.effective");
    }
  }
  ~Cores() {
    std::error_code ec;
    if (!group_.empty()) fs::remove(group_, ec);
  }
  std::string how() const {
    return group_.empty() ? "affinity mask " + cpus_ + " (no cpuset cgroup could be made)"
                          : "cpuset cgroup " + group_.string() + " on cores " + cpus_;
  }
  // In a forked child before exec: joins the group (or takes the mask).
  void enter() const {
    if (!group_.empty()) {
      std::string pid = std::to_string(::getpid());
      int fd = ::open((group_ / tasks_).c_str(), O_WRONLY);
      if (fd >= 0 && ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size())) {
        ::close(fd);
        return;
      }
      if (fd >= 0) ::close(fd);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : list()) CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  int count() const { return static_cast<int>(list().size()); }

 private:
  void make(const fs::path& dir, const char* cpus_file, const char* mems_file, const char* tasks,
            const fs::path& parent_mems) {
    std::error_code ec;
    // cgroup v2 hands the cpuset controller down only when the parent is told to.
    if (auto control = dir.parent_path() / "cgroup.subtree_control"; fs::exists(control)) {
      write_text(control, "+cpuset");
    }
    if (!fs::create_directory(dir, ec)) return;
    std::string mems = read_text(parent_mems);
    if (mems.empty()) mems = "0";
    if (!write_text(dir / cpus_file, cpus_) || !write_text(dir / mems_file, mems) ||
        read_text(dir / cpus_file).empty()) {
      fs::remove(dir, ec);
      return;
    }
    group_ = dir;
    tasks_ = tasks;
  }
  std::vector<int> list() const {
    std::vector<int> out;
    std::stringstream s(cpus_);
    std::string piece;
    while (std::getline(s, piece, ',')) {
      auto dash = piece.find('-');
      int a = std::atoi(piece.substr(0, dash).c_str());
      int b = dash == std::string::npos ? a : std::atoi(piece.substr(dash + 1).c_str());
      for (int c = a; c <= b; ++c) out.push_back(c);
    }
    return out;
  }

  std::string cpus_;
  fs::path group_;
  std::string tasks_;
};

// A program started inside the cores, in a process group of its own.
struct Started {
  pid_t pid = -1;
  int out = -1;
};

Started start(const Cores& cores, const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env, bool capture_out) {
  int pipe_fds[2] = {-1, -1};
  if (capture_out && ::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    cores.enter();
    if (capture_out) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    if (!capture_out) ::dup2(null, 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (capture_out) ::close(pipe_fds[1]);
  return {pid, capture_out ? pipe_fds[0] : -1};
}

// Waits for the program; its processor seconds (its reaped children included), or -1 when it
// failed.
double reap(pid_t pid, bool must_succeed) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (must_succeed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return -1;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Processor seconds of a running process so far (its reaped children included).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream s(text.substr(close + 2));
  std::vector<std::string> f;
  std::string w;
  while (s >> w) f.push_back(w);
  // utime, stime, cutime, cstime are fields 14-17 (index 11-14 after the name).
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::atof(f[static_cast<std::size_t>(i)].c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor seconds of the direct children of `pid` still running (the worker's ffmpeg).
double children_cpu(pid_t pid) {
  double total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream s(text.substr(close + 2));
    std::string state, ppid;
    s >> state >> ppid;
    if (std::atoi(ppid.c_str()) == pid) total += cpu_seconds(std::atoi(name.c_str()));
  }
  return total;
}

std::string line_of(int fd) {
  std::string text;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text;
}

struct Figures {
  double seconds = -1;
  double cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string cpus = argc > 3 ? argv[3] : "0-3";
  std::string roads_text = argc > 4 ? argv[4] : "tv,mp4";
  const std::string worker = argc > 5 ? argv[5] : SHEENVALE_EXE;
  if (seconds < 2 || pairs < 1) return 2;
  std::vector<std::string> roads;
  {
    std::stringstream s(roads_text);
    std::string r;
    while (std::getline(s, r, ',')) {
      if (r != "tv" && r != "mp4") return 2;
      roads.push_back(r);
    }
  }

  auto folder = fs::temp_directory_path() / ("sheenvale-run-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto clip = folder / "clip.mp4";
  auto make =
      process::capture(process::Command{"ffmpeg",
                                        {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=1920x1080:rate=" + std::to_string(kFps) +
                                             ":duration=" + std::to_string(seconds),
                                         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                                         "yuv420p", clip.string()},
                                        std::nullopt,
                                        std::nullopt},
                       {});
  if (!make || !make->status.success()) return 1;
  const double frames = static_cast<double>(kFps) * seconds;

  sheenvale::testing::Companion companion;
  companion.serve("/v1/media/c", sheenvale::testing::read_file(clip));
  companion.serve("/v1/items/i_c",
                  "{\"video\":{\"width\":1920,\"height\":1080,\"fps\":" + std::to_string(kFps) +
                      ",\"codec\":\"h264\"},\"parts\":[{\"id\":\"p\",\"file_name\":\"c.mp4\","
                      "\"media_path\":\"/v1/media/c\",\"local_path\":\"" +
                      clip.string() + "\",\"duration_sec\":" + std::to_string(seconds) +
                      ",\"playable\":{\"mode\":\"direct\"}}]}");

  Cores cores(cpus);
  std::printf("title: 1920x1080 H.264, %d s at %d fps (%d frames), 1 s segments; %s\n", seconds,
              kFps, static_cast<int>(frames), cores.how().c_str());

  // The worker's encoder settings for this title, given to ffmpeg the same way.
  sheenvale::EncoderConfig config;
  config.width = 1920;
  config.height = 1080;
  config.fps_num = kFps;
  config.fps_den = 1;
  config.quality = sheenvale::EncoderConfig::default_quality();
  // FFMPEG_OWN_FRAME_THREADS=1 leaves ffmpeg's libx265 its own choice of frame threads (3 on a
  // machine of many cores) whatever the worker asks for, as users run it.
  const char* own_threads = std::getenv("FFMPEG_OWN_FRAME_THREADS");
  const bool ffmpeg_picks_threads = own_threads && std::string(own_threads) == "1";
  std::string params;
  for (const auto& [name, value] : sheenvale::x265_params(config)) {
    if (ffmpeg_picks_threads && name == "frame-threads") continue;
    params += (params.empty() ? "" : ":") + name + "=" + (name == "keyint" ? "24" : value);
  }
  params += ":min-keyint=24:log-level=error";

  std::string worker_text;
  auto ours = [&](const std::string& road) -> Figures {
    auto home = folder / "home";
    fs::remove_all(home);
    fs::create_directories(home);
    Started w = start(cores,
                      {worker, "--bind", "127.0.0.1", "--port", "0", "--companion",
                       companion.base(), "--parent-pid", std::to_string(::getpid())},
                      {{"VORELAN_HOME", home.string()},
                       {"VORELAN_ENHANCE_LOG", (folder / ("enhancer-" + road + ".log")).string()}},
                      true);
    if (w.pid < 0) return {};
    std::string line = line_of(w.out);
    ::close(w.out);
    Figures f;
    auto at = line.find("http://");
    auto end = line.find("/v1/enhanced/");
    if (at != std::string::npos && end != std::string::npos) {
      const std::string base = line.substr(at, end - at) + "/v1/enhanced/i_c/";
      const std::string query = road == "tv" ? "?tv=1&audio=0" : "";
      const double cpu0 = cpu_seconds(w.pid);
      auto t0 = Clock::now();
      auto list = sheenvale::http_get(base + "index.m3u8" + query, 120);
      bool ok = list && list->second == 200;
      std::vector<std::string> uris;
      if (ok) {
        std::stringstream s(list->first);
        std::string l;
        while (std::getline(s, l)) {
          if (auto m = l.find("URI=\""); l.rfind("#EXT-X-MAP", 0) == 0 && m != std::string::npos) {
            uris.push_back(l.substr(m + 5, l.find('"', m + 5) - m - 5));
          } else if (!l.empty() && l[0] != '#') {
            uris.push_back(l);
          }
        }
      }
      for (const auto& uri : uris) {
        auto got = sheenvale::http_get(base + uri, 120);
        ok = ok && got && got->second == 200 && !got->first.empty();
        if (!ok) break;
      }
      if (ok && uris.size() >= 2) {
        f.seconds = since(t0);
        f.cpu = cpu_seconds(w.pid) + children_cpu(w.pid) - cpu0;
        auto status = sheenvale::http_get(base.substr(0, base.size() - 4) + "status", 10);
        if (status && status->second == 200) {
          auto j = nlohmann::json::parse(status->first, nullptr, false);
          if (j.is_object()) {
            worker_text = std::to_string(j.value("out_width", 0)) + "x" +
                          std::to_string(j.value("out_height", 0)) + ", upscaler " +
                          j["upscaler"].dump() + ", " + std::to_string(uris.size() - 1) +
                          " segments";
          }
        }
      }
    }
    ::kill(-w.pid, SIGKILL);
    reap(w.pid, false);
    return f;
  };
  auto theirs = [&]() -> Figures {
    auto t0 = Clock::now();
    Started ff =
        start(cores, {"ffmpeg",       "-nostdin", "-v",        "error",       "-i",
                      clip.string(),  "-map",     "0:v:0",     "-an",         "-c:v",
                      "libx265",      "-preset",  "ultrafast", "-tune",       "zerolatency",
                      "-x265-params", params,     "-pix_fmt",  "yuv420p10le", "-f",
                      "null",         "-"},
              {}, false);
    if (ff.pid < 0) return {};
    Figures f;
    f.cpu = reap(ff.pid, true);
    if (f.cpu >= 0) f.seconds = since(t0);
    return f;
  };

  bool all_ok = true;
  for (const auto& road : roads) {
    std::printf("\nroad %s (%s)\n", road.c_str(),
                road == "tv" ? "the worker's ffmpeg reader child decodes"
                             : "the worker's own decoder reads the MP4 over HTTP");
    keel::bench::PairFigures fps, cpu;
    Figures our_last, their_last;
    const bool ok = keel::bench::interleave(
        pairs,
        [&] {
          our_last = ours(road);
          return our_last.seconds;
        },
        [&] {
          their_last = theirs();
          return their_last.seconds;
        },
        [&](int pair, bool ours_first, double s, double f) {
          fps.add(frames / s, frames / f);
          cpu.add(our_last.cpu * 1000 / frames, their_last.cpu * 1000 / frames);
          std::printf(
              "pair %d (%s first): worker %.1f fps, %.1f processor ms a frame (%s); ffmpeg "
              "%.1f fps, %.1f processor ms a frame\n",
              pair + 1, ours_first ? "ours" : "ffmpeg", fps.ours.back(), cpu.ours.back(),
              worker_text.c_str(), fps.theirs.back(), cpu.theirs.back());
        });
    if (!ok) {
      std::printf("a run failed (log: %s)\n", (folder / ("enhancer-" + road + ".log")).c_str());
      all_ok = false;
      continue;
    }
    std::printf("whole run (%s, %d cores): median worker %.1f fps, ffmpeg %.1f fps; %s\n",
                road.c_str(), cores.count(), fps.median_ours(), fps.median_theirs(),
                fps.ratio_text().c_str());
    std::printf("processor time a frame: median worker %.1f ms, ffmpeg %.1f ms\n",
                cpu.median_ours(), cpu.median_theirs());
  }
  // VORELAN_BENCH_KEEP keeps the worker's logs.
  if (all_ok && !std::getenv("VORELAN_BENCH_KEEP")) fs::remove_all(folder);
  return all_ok ? 0 : 1;
}
