// The Sheenvale worker: serves enhanced streams to Vorelan Server over loopback HTTP.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sheenvale/api/service.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/bench/benchmark.hpp"
#include "sheenvale/bench/lift_bench.hpp"
#include "sheenvale/bench/upscaler_bench.hpp"
#include "sheenvale/ffmpeg/tools.hpp"
#include "sheenvale/http/http_server.hpp"
#include "sheenvale/interpolate/interpolate_check.hpp"
#include "sheenvale/interpolate/interpolator.hpp"
#include "sheenvale/plan/fit.hpp"
#include "sheenvale/plan/frame_costs.hpp"
#include "sheenvale/probe/probe.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sv = sheenvale;

namespace {

// Succeeds only when the whole text is one number that fits T: "80x", "+80", " 80" and "" all
// fail. The result goes through v so that a failure leaves out as it was, which lets callers put
// their default there first.
template <typename T>
bool parse_int(const std::string& text, T& out) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

// Gives the fallback when the variable is empty, has text after the number ("8M"), or reads as
// infinity or NaN, so a caller gets a non-finite value only by passing one as the fallback.
double env_double(const char* name, double fallback) {
  std::string text = sv::env(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(v) ? v : fallback;
}

// The flush matters when stdout is a pipe or a file: it is then fully buffered, and a reader would
// not see the line while the process runs on.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Ends this process when `pid` does. The pidfd is opened before the first check, so a reused
// pid can never be mistaken for the parent; the death signal backs it up when the parent is
// the one that started us.
void watch_parent(pid_t pid) {
  // The kernel sends this signal on the death of the real parent only, so it is no use for any
  // other pid.
  if (pid == getppid()) prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{fd, POLLIN, 0};
  // A pidfd turns readable once its process has exited, and the zero timeout makes this a check
  // without waiting.
  if (fd < 0 || poll(&p, 1, 0) > 0) {
    sv::logf("main: parent process " + std::to_string(pid) + " is already gone, exiting");
    std::_Exit(0);
  }
  std::thread([fd, pid] {
    pollfd w{fd, POLLIN, 0};
    // With no timeout, poll comes back negative when a signal interrupts it; the loop then waits
    // again instead of taking that for the parent's exit.
    while (poll(&w, 1, -1) < 0) {
    }
    sv::logf("main: parent process " + std::to_string(pid) + " exited, stopping enhancer");
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the other end has closed then fails with an error instead of killing
  // the whole process.
  signal(SIGPIPE, SIG_IGN);
  int port = 47910;
  std::string bind = "127.0.0.1";
  std::string companion;
  pid_t parent = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i past the value, so the loop does not read it as an option as well. A flag that
    // stands last has no value.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--port") {
      // A missing or malformed value keeps the default, while 70000 parses and is refused by the
      // range check before the server starts.
      if (auto v = next()) parse_int(*v, port);
    } else if (a == "--bind") {
      if (auto v = next()) bind = *v;
    } else if (a == "--companion") {
      if (auto v = next()) companion = *v;
    } else if (a == "--parent-pid") {
      auto v = next();
      // Zero means no parent to watch; a bad value also cancels a pid given earlier on the line.
      if (!v || !parse_int(*v, parent)) parent = 0;
    } else if (a == "--probe") {
      // This mode and those below return from inside the loop: later arguments are not looked at,
      // and neither the parent watch nor the server starts.
      auto result = sv::run_probe(sv::probe_encoder(), sv::chip_name(), [] {
        return sv::ffmpeg_tool("ffmpeg").has_value() && sv::ffmpeg_tool("ffprobe").has_value();
      });
      print_line(result.line);
      return result.status;
    } else if (a == "--benchmark") {
      return sv::benchmark_mode(stdout, stderr);
    } else if (a == "--bench") {
      // The mode's words are the command line's from the third on, wherever the flag stands.
      return sv::upscaler_bench(std::vector<std::string>(args.begin() + 1, args.end()), stdout,
                                stderr);
    } else if (a == "--lift-bench") {
      // The mode's words are the command line's from the third on, wherever the flag stands.
      return sv::lift_bench(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
    } else if (a == "--interpolate-file") {
      return sv::interpolate::interpolate_check(
          std::vector<std::string>(args.begin() + 1, args.end()), stdout);
    }
  }
  // Comes before the measurements below, so a parent that exits during them still ends this
  // process.
  if (parent != 0) watch_parent(parent);

  sv::ServiceOptions options;
  options.companion =
      !companion.empty() ? companion : sv::env("VORELAN_COMPANION", "http://127.0.0.1:47800");
  options.mbps = env_double("VORELAN_ENHANCE_MBPS", 0);
  int ahead = 5;
  parse_int(sv::env("VORELAN_ENHANCE_AHEAD", "5"), ahead);
  options.ahead = ahead;
  double seg = env_double("VORELAN_ENHANCE_SEG_SEC", 1);
  // Keeps the length within 0.5 to 4: 0.2 becomes 0.5 and 10 becomes 4.
  options.seg_sec = seg <= 0.5 ? 0.5 : seg > 4 ? 4 : seg;
  options.upscaler = sv::env("VORELAN_ENHANCE_UPSCALER", "auto");
  if (std::string hb = sv::env("VORELAN_ENHANCE_NEURAL_HB_BPP", ""); !hb.empty()) {
    // NAN can only be the fallback here, so it marks unreadable text, and the option then keeps
    // its own default.
    double v = env_double("VORELAN_ENHANCE_NEURAL_HB_BPP", NAN);
    if (!std::isnan(v)) options.neural_hb_bpp = v;
  }
  options.cost_scale = env_double("VORELAN_ENHANCE_COST_SCALE", 1);
  if (options.upscaler == "auto") {
    sv::auto_pick(options);
  } else if (!options.upscaler.empty()) {
    sv::measure_shader_rungs(options);
  }
  if (!options.upscaler.empty()) options.bicubic_ms = sv::bicubic_ms();
  options.fi_ms = sv::interpolate::Interpolator::median_ms();
  if (options.fi_ms) {
    sv::logf("main: an in-between frame takes " + sv::fmt(2, *options.fi_ms) +
             " ms an eye here (RIFE on the GPU)");
  }
  const auto shaders = sv::shader_directory();

  std::string chip = sv::chip_name();
  std::string rate = options.mbps > 0 ? sv::fmt(0, options.mbps) + " Mbit/s" : "automatic bitrate";
  sv::logf(
      "main: Vorelan live enhancer for macOS on " + chip + ", companion " + options.companion +
      ", " + rate + ", " + std::to_string(options.ahead) + " segments ahead, frame interpolation " +
      (sv::interpolate::Interpolator::supported() ? "supported" : "NOT supported (model missing)") +
      ", up=1 upscaler " +
      (options.upscaler == "neural"
           ? std::string("AI (neural-low / neural-hb, medium tiers where they fit)")
           : sv::method_description(options.upscaler).value_or(options.upscaler)) +
      ", shaders in " + (shaders ? shaders->string() : std::string("(missing)")));
  sv::logf(
      "main: this build runs on Linux: x265 encodes on the processor, ffmpeg's libraries "
      "decode, and TV titles are read through the ffmpeg and ffprobe programs");

  sv::ServiceParts parts;
  parts.chip = chip;
  parts.costs_file = sv::frame_costs_file();
  // The server weighs the default upscaler by this before it promises upscaling.
  if (auto up_ms = sv::lightest_upscaler_ms(options)) {
    sv::note_upscaler(parts.costs_file, chip, *up_ms);
  }
  // Declared before the server, whose handler holds a reference to it, so it is destroyed after
  // the server.
  sv::Service service(options, parts);
  sv::HTTPServer server;
  // The range is checked before the cast, which would otherwise wrap 70000 to 4464.
  bool started =
      port >= 0 && port <= 65535 &&
      server.start(bind, static_cast<std::uint16_t>(port), [&service](const sv::HTTPRequest& r) {
        auto t = std::chrono::steady_clock::now();
        sv::HTTPResponse response = service.handle(r);
        // Requests for the status stay out of the log. The size test comes first because a path
        // shorter than the seven characters of "/status" would make the subtraction wrap and
        // compare throw.
        if (!(r.path.size() >= 7 && r.path.compare(r.path.size() - 7, 7, "/status") == 0)) {
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - t)
                        .count();
          sv::logf("http: " + r.peer + " " + r.method + " " + r.path + " -> " +
                   std::to_string(response.status) + ", " + std::to_string(response.body.size()) +
                   " bytes in " + std::to_string(ns / 1000000) + " ms");
        }
        return response;
      });
  if (!started) {
    print_line("Port " + std::to_string(port) + " on " + bind + " is not available");
    sv::logf("main: port " + std::to_string(port) + " on " + bind + " is not available");
    // _Exit runs no destructors and need not flush stdio, so the message has to be flushed before
    // this.
    std::_Exit(2);
  }
  std::string where = bind + ":" + std::to_string(server.port());
  sv::logf("main: serving http://" + where + "/v1/enhanced/{item}/index.m3u8?fi=0|1&up=0|1|" +
           (options.upscaler.empty() ? std::string("bicubic") : options.upscaler));
  print_line("Vorelan live enhancer: http://" + where +
             "/v1/enhanced/{item}/index.m3u8?fi=1 (status: /v1/enhanced/status)");
  // Returning from main would destroy the server and the service, so this thread just sleeps while
  // requests are handled on others.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
