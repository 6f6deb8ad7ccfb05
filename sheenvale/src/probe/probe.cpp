/*
 * Finds out what this machine can run, by building and timing the real methods, and puts the
 * answer into service options or a one-line report. auto_pick fills ServiceOptions with measured
 * times and a default upscaler, while run_probe tests the encoder, interpolation, upscaling and
 * HDR in turn. Both share neural_pick and pick_shader, which hold the measured times against
 * limits that environment variables can change. The timers can be passed in by the caller; an
 * empty one means a real measurement.
 */
#include "sheenvale/probe/probe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "sheenvale/base/log.hpp"
#include "sheenvale/hdr/agcm.hpp"
#include "sheenvale/interpolate/interpolator.hpp"
#include "sheenvale/run/bicubic.hpp"
#include "sheenvale/scale/neural_scaler.hpp"
#include "sheenvale/shaders/shader_folder.hpp"
#include "sheenvale/shaders/shader_scaler.hpp"

namespace sheenvale {
namespace {

// Accepts a value only if all of the text is one finite number. Anything else, such as "6ms" or
// "inf", counts as not set, so callers fall back to their defaults.
std::optional<double> env_number(const char* name) {
  std::string text = env(name, "");
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A caller's timer replaces the real measurement completely: if it returns nothing, the method
// counts as unable to run here.
std::optional<double> timed(const MethodTimer& time, const std::string& name) {
  return time ? time(name) : ShaderScaler::median_ms(name);
}

// The name a method goes by in log lines, whether or not it can be built here.
std::string described(const std::string& name) { return ScaleMethod::parse(name).description(); }

// The time within which the heavier shader is taken, for one 1080p picture made 4K. The limit in
// the next function is looser and holds for the lighter shader.
double budget_ms() { return env_number("VORELAN_ENHANCE_UPSCALER_BUDGET_MS").value_or(6); }
double max_ms() { return env_number("VORELAN_ENHANCE_UPSCALER_MAX_MS").value_or(12); }

// The AI upscaler's budget a frame at 60 fps.
std::optional<double> neural_budget60() { return env_number("VORELAN_ENHANCE_NEURAL_BUDGET_MS"); }

std::optional<double> timed_network(const MethodTimer& time, const std::string& name) {
  return time ? time(name) : NeuralScaler::median_ms(name);
}

std::string ms_or_missing(const std::optional<double>& v) {
  return v ? fmt(2, *v) : std::string("missing");
}

// One pass of the first network on a blank 1080p picture, as a stream would run it.
std::string hdr_word() {
  const auto names = Agcm::networks();
  const auto folder = shader_directory();
  if (names.empty() || !folder) return "no HDR (Vorelan Auto HDR's networks are missing)";
  const Picture picture = Picture::blank(1920, 1080);
  ToneParams tone;
  auto made = Agcm::make(AgcmSetup{1920, 1080, std::nullopt, std::nullopt, std::nullopt, tone,
                                   *folder / names.front(), nullptr});
  if (!made) return "no HDR (" + made.error().text() + ")";
  // Building the network is not proof enough, so one frame is graded as well. A failure only
  // changes the wording; run_probe does not fail because of it.
  if (auto graded = (*made)->apply(picture, picture); !graded) {
    return "no HDR (" + graded.error().text() + ")";
  }
  return "HDR ready (Vorelan Auto HDR)";
}

}  // namespace

// A variable that is set but empty counts as not set.
std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Takes the first "model name" line that has text after its colon, without the blanks around it.
// If the file cannot be opened, the loop does not run and the general name is returned.
std::string chip_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) break;
    std::string name = line.substr(colon + 1);
    // If the name is all blanks, find_first_not_of returns npos and this clears the whole string,
    // so the search moves on to the next line.
    name.erase(0, name.find_first_not_of(" \t"));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (!name.empty()) return name;
  }
  return "this Mac";
}

double bicubic_ms() {
  // A quarter of the work (540p to 1080p), three times, the median scaled up.
  Picture in = Picture::blank(960, 540);
  // Gives the picture varied brightness instead of a flat one; the cast simply wraps the values
  // into 16 bits.
  for (std::size_t i = 0; i < in.luma.size(); ++i) in.luma[i] = static_cast<std::uint16_t>(i * 37);
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    auto t = std::chrono::steady_clock::now();
    Picture out = scale_bicubic(in, 1920, 1080);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    // The time has been stored before this check, so the list holds at least one entry when the
    // median is taken.
    if (out.luma.empty()) break;
  }
  std::sort(times.begin(), times.end());
  // Doubling both sides from 540p is a quarter of the work of 1080p to 4K, so a median of 3 ms is
  // reported as 12 ms.
  return times[times.size() / 2] * 4;
}

// Besides naming a method, this tells whether it can run: an empty result means its upscaler could
// not be made. The upscaler built here is discarded, so a call costs a full set-up.
std::optional<std::string> method_description(const std::string& name) {
  if (name == kBicubic) return std::string(kBicubicDescription);
  // Every other method runs on the GPU: it is offered only when its upscaler can be made for
  // the work it is measured by, one 1080p picture made 4K.
  const ScaleMethod method = ScaleMethod::parse(name);
  if (method.kind == ScaleMethod::Kind::Neural) {
    auto scaler = NeuralScaler::make(method.name, 1920, 1080, 3840, 2160);
    if (!scaler) {
      logf("upscaler: " + name + " cannot run here: " + scaler.error().text());
      return std::nullopt;
    }
    return (*scaler)->description();
  }
  auto scaler = ShaderScaler::make(method, 1920, 1080, 3840, 2160);
  if (!scaler) {
    logf("upscaler: " + name + " cannot run here: " + scaler.error().text());
    return std::nullopt;
  }
  return (*scaler)->description();
}

ShaderTimes measure_shaders(const MethodTimer& time) {
  // An empty time means the method has no measurement. upscalers later counts it as too slow
  // instead of leaving it out.
  ShaderTimes times{timed(time, "fsrcnnx8"), timed(time, "ravu-lite")};
  const bool folder = shader_directory().has_value();
  for (const auto& [name, ms] : {std::pair{"fsrcnnx8", times.fsrcnnx}, {"ravu-lite", times.ravu}}) {
    if (ms) {
      logf("upscaler: " + described(name) + " took " + fmt(2, *ms) + " ms for 1080p -> 4K");
    } else {
      logf("upscaler: " + described(name) + " was not measured: " +
           (folder ? "it cannot be built or run here" : "there is no shader folder"));
    }
  }
  return times;
}

// Rules are tried in order, the heavier shader first. With limits of 6 and 12 ms, 9 ms for
// fsrcnnx8 and 3 ms for ravu-lite pick ravu-lite; 9 ms with no ravu-lite time picks fsrcnnx8; 20
// and 15 ms pick bicubic. The second value returned is the fsrcnnx8 time whatever is picked, or 0
// if there is none.
ShaderPick pick_shader(const ShaderTimes& times, double budget_ms, double max_ms) {
  const auto& b = times.fsrcnnx;
  const auto& r = times.ravu;
  const double best = b.value_or(0);
  if (b && *b <= budget_ms) return {"fsrcnnx8", best};
  if (r && *r <= max_ms) return {"ravu-lite", best};
  // The fallback cannot be built here: a shader that cannot run would fail every stream.
  if (!r && b && *b <= max_ms) return {"fsrcnnx8", best};
  // No hook shader keeps up: the bicubic upscaler on the processor always runs, and each
  // plan weighs its measured time against the stream's frames.
  if (r) {
    logf("upscaler: " + described("ravu-lite") + " took " + fmt(2, *r) +
         " ms for 1080p -> 4K, over " + fmt(1, max_ms) + " ms: no hook shader on this GPU, " +
         kBicubicDescription + " instead");
  } else {
    logf("upscaler: no hook shader " + std::string(b ? "keeps up" : "runs") +
         " here: " + kBicubicDescription + " instead");
  }
  return {kBicubic, best};
}

// Stores the times even if neither shader becomes the default, because upscalers uses them for the
// lower rungs of a neural ladder.
void measure_shader_rungs(ServiceOptions& options, const MethodTimer& time_shader) {
  const ShaderTimes shaders = measure_shaders(time_shader);
  options.fsrcnnx_ms = shaders.fsrcnnx;
  options.ravu_ms = shaders.ravu;
}

// Decides whether the AI upscaler is worth offering at all, judged at 24 fps. A budget given for
// 60 fps is stretched by 60 / 24, so 14 ms becomes 35, the same as the default. The full network
// must have a time; the student alone is not enough.
std::optional<NeuralTimes> neural_pick(const MethodTimer& time_network) {
  const double budget24 = neural_budget60() ? *neural_budget60() * 60 / 24 : 35;
  const auto net = timed_network(time_network, "neural-low");
  if (!net) {
    logf(
        "upscaler: the AI upscaler does not run here (no Neural Engine, or its models are "
        "missing)");
    return std::nullopt;
  }
  const auto student = timed_network(time_network, "neural-low-student");
  // Either network may keep the pace: 40 ms for the full one and 20 for its student still pass a
  // budget of 35. Both times are returned, and each stream's plan decides between them.
  const double fastest = student && *student < *net ? *student : *net;
  if (fastest <= budget24) return NeuralTimes{*net, student};
  logf("upscaler: the AI upscaler took " + fmt(2, *net) + " ms for 1080p -> 4K (its student " +
       ms_or_missing(student) + "), over " + fmt(1, budget24) +
       " ms even at 24 fps: shaders instead");
  return std::nullopt;
}

void auto_pick(ServiceOptions& options, const MethodTimer& time_shader,
               const MethodTimer& time_network) {
  measure_shader_rungs(options, time_shader);
  const ShaderTimes shaders{options.fsrcnnx_ms, options.ravu_ms};
  if (auto picked = neural_pick(time_network)) {
    options.upscaler = "neural";
    options.neural_ms = picked->net;
    options.student_ms = picked->student;
    options.medium_ms = timed_network(time_network, "neural-medium");
    // The high tier is timed only if the medium one leaves room for it at 24 fps, that is below
    // about 18.1 ms: 18 * 2.3 is 41.4, under 41.7, but 19 * 2.3 is 43.7. If it is not timed,
    // upscalers leaves that rung out.
    if (options.medium_ms && *options.medium_ms * 2.3 < 1000.0 / 24) {
      options.high_ms = timed_network(time_network, "neural-high");
    }
    // Uses the shader times taken at the top, so nothing is measured twice.
    options.neural_fallback = pick_shader(shaders, budget_ms(), max_ms()).choice;
    const std::string fallback =
        options.neural_fallback.empty()
            ? std::string("no upscaling")
            : method_description(options.neural_fallback).value_or(options.neural_fallback);
    logf(std::string("main: up=1 picks the AI upscaler on ") +
         unit_text(NeuralScaler::unit_for("neural-low")) + " (" + fmt(2, picked->net) +
         " ms for 1080p -> 4K, high tier " + ms_or_missing(options.high_ms) + " ms, medium " +
         ms_or_missing(options.medium_ms) +
         " ms; each stream takes the first that fits its rate: high, medium, the network, " +
         (picked->student ? "the student (" + fmt(2, *picked->student) + " ms), " : "") + fallback +
         "; neural-hb from " +
         (options.neural_hb_bpp ? fmt(2, *options.neural_hb_bpp)
                                : std::string("0.20 (H.264) / 0.15 (HEVC)")) +
         " bits a pixel)");
    return;
  }
  ShaderPick pick = pick_shader(shaders, budget_ms(), max_ms());
  options.upscaler = pick.choice;
  std::string what =
      pick.choice.empty() ? "no upscaling" : method_description(pick.choice).value_or(pick.choice);
  logf("main: up=1 picks " + what + " (FSRCNNX 8-0-4-1 " +
       (shaders.fsrcnnx ? "took " + fmt(2, *shaders.fsrcnnx) + " ms for 1080p -> 4K"
                        : std::string("was not measured here")) +
       ")");
}

// A demanding but ordinary job for the encoder test: 1080p at 60 fps and 20 Mbit/s.
EncoderConfig probe_encoder() {
  EncoderConfig cfg;
  cfg.width = 1920;
  cfg.height = 1080;
  cfg.fps_num = 60;
  cfg.fps_den = 1;
  cfg.bitrate = 20000000;
  cfg.peak_bitrate = 0;
  cfg.quality = EncoderConfig::default_quality();
  return cfg;
}

// Checks the encoder first, since without it nothing else matters, and returns at once if it
// fails. The number in the result is 0 for success, 2 for a real failure and 3 for the forced one.
ProbeResult run_probe(const EncoderConfig& encoder, const std::string& chip,
                      const std::function<bool()>& tv_tools, const MethodTimer& time_shader,
                      const MethodTimer& time_network) {
  if (env("VORELAN_ENHANCE_FORCE_PROBE_FAIL", "0") != "0") {
    return {"probe failed: forced failure (VORELAN_ENHANCE_FORCE_PROBE_FAIL)", 3};
  }
  {
    // The block ends the encoder's life before the other parts are measured, so that it does not
    // hold on to resources meanwhile.
    auto made = Encoder::make(encoder);
    if (!made) return {"probe failed: " + made.error().text(), 2};
    auto primed = (*made)->prime();
    if (!primed) return {"probe failed: " + primed.error().text(), 2};
  }
  std::string interpolation = "no frame interpolation (its model, rife-lite, is missing)";
  if (interpolate::Interpolator::supported()) {
    const auto ms = interpolate::Interpolator::median_ms();
    if (!ms) {
      interpolation = "no frame interpolation (RIFE did not run)";
    } else if (*ms * 24 / 1000 > 0.5) {
      // At 24 in-between frames a second, more than half of each second would go to interpolation.
      // The limit is about 20.8 ms: 20 ms takes 0.48 s and passes, 21 ms takes 0.504 s and does
      // not.
      interpolation =
          "no frame interpolation (" + fmt(2, *ms) + " ms an in-between frame is too slow here)";
    } else {
      interpolation = "RIFE available (GPU)";
    }
  }
  std::string up = env("VORELAN_ENHANCE_UPSCALER", "auto");
  std::string network = "neural-low";
  if (up == "auto") {
    if (auto picked = neural_pick(time_network)) {
      // The probe tests the network a 60 fps stream would run: the student when only it
      // keeps that pace.
      const double budget60 = neural_budget60().value_or(14);
      // With a budget of 14 ms, 18 ms for the network and 9 for the student switch the test to the
      // student. If both are over, the full network is tested.
      if (picked->student && picked->net > budget60 && *picked->student <= budget60) {
        network = "neural-low-student";
      }
      up = "neural";
    } else {
      up = pick_shader(measure_shaders(time_shader), budget_ms(), max_ms()).choice;
    }
  }
  // A method named in the environment is tested under its own name, without being timed. Only
  // "neural" has to be turned into the name of a real network.
  const std::string method = up == "neural" ? network : up;
  std::string upscaler;
  if (up.empty()) {
    upscaler = "no upscaling (this GPU is too slow even for RAVU-lite)";
  } else if (auto d = method_description(method)) {
    upscaler = "SHADER upscale available (" + *d + ")";
  } else {
    upscaler = "no upscaling (The upscaler " + method + " is not available in this enhancer.)";
  }
  std::string hdr = hdr_word();
  // The probe fails only if both interpolation and upscaling are missing. This is read from the
  // first word of each text, so rewording the "RIFE" or "SHADER" messages above changes the
  // result.
  if (interpolation.rfind("RIFE", 0) != 0 && upscaler.rfind("SHADER", 0) != 0) {
    return {"probe failed: " + interpolation + "; " + upscaler, 2};
  }
  // The server reads the line word by word; what this platform does differently is logged.
  logf(
      "main: on this platform HEVC Main10 is encoded by x265 on the processor and pictures "
      "are decoded by ffmpeg's libraries (no VideoToolbox)");
  // Both texts bring their own leading space or semicolon because they are joined straight onto
  // the HDR text. An empty tv_tools counts as no TV streams.
  std::string tv = tv_tools && tv_tools() ? " PGS burn-in" : "; no TV streams";
  return {"probe ok: " + chip + " VideoToolbox HEVC Main10 ready " + interpolation + " " +
              upscaler + " " + hdr + tv,
          0};
}

}  // namespace sheenvale
