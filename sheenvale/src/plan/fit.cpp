/*
 * Turns a request and what is known about the stream and the machine into a plan written back into
 * StreamInfo. fit_plan works out the output size, gets a ladder of methods from upscalers, gathers
 * the cost of each part of a frame and lets choose settle on a rung, HDR and interpolation.
 * Measured times are for 1080p pictures, so they are scaled by picture area before they are
 * compared. Along the way both functions add to one list of notes, which ends up as the
 * explanation in info.why. fit_rung is separate: it shrinks a stream to a height limit and does no
 * cost planning.
 */
#include "sheenvale/plan/fit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

// A rung's time when its method has none: far too slow for any frame.
constexpr double kUnmeasuredMs = -1;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a byte above 127 must go
  // through unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

long round_away(double v) { return std::lround(v); }

// Trims a number for a message: 30.500000 becomes 30.5. The point is dropped after the zeros, so a
// whole number does not end in one.
std::string shortest(double v) {
  std::string s = fmt(6, v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string join(const std::vector<std::string>& parts, const std::string& by) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += by;
    out += p;
  }
  return out;
}

}  // namespace

const char* hdr_network_description(std::string_view name) {
  return name == "salutu" ? "the spatial-aware tables + U-Net" : "the bank of tables";
}

int eye_count(std::string_view layout) {
  return layout.rfind("sbs", 0) == 0 || layout.rfind("ou", 0) == 0 ? 2 : 1;
}

// Bits a pixel from which a stream gets the neural-hb networks instead of the low-bitrate ones.
// The whole name is compared, in any case. An empty codec counts as H.264, and a name not listed
// here needs the most bits, 0.4.
double neural_hb_bpp(std::string_view codec) {
  std::string c = lower(codec);
  if (c.empty() || c == "h264" || c == "avc" || c == "avc1") return 0.2;
  if (c == "hevc" || c == "h265" || c == "hvc1" || c == "hev1" || c == "av1" || c == "vp9") {
    return 0.15;
  }
  return 0.4;
}

std::vector<Rung> upscalers(const PlanAsk& ask, const StreamInfo& info,
                            const ServiceOptions& options, std::vector<std::string>& notes,
                            const PlanTools& tools) {
  std::string name = ask.up;
  if (name == "1" || name == "anime") name = options.upscaler;
  const int w = info.width;
  const int h = info.height;
  // Picture area in units of 1080p. A method measured at 9 ms counts as 4 ms for 1280x720, where
  // this is 0.444, as long as cost_scale is 1.
  double mp = static_cast<double>(w) * h / 2073600.0;
  auto shader = [&](const std::string& method) {
    // Start-up times these methods wherever they can run: one without a time cannot run here
    // and counts as far too slow. Other names are used as asked.
    const bool timed_here = method == "fsrcnnx8" || method == "ravu-lite" || method == "bicubic";
    std::optional<double> measured;
    if (method == "fsrcnnx8") measured = options.fsrcnnx_ms;
    if (method == "ravu-lite") measured = options.ravu_ms;
    if (method == "bicubic") measured = options.bicubic_ms;
    const double ms = measured     ? mp * options.cost_scale * *measured
                      : timed_here ? kUnmeasuredMs
                                   : 0.0;
    return Rung{0, false, false, method, ms, false};
  };
  if (name.empty()) {
    notes.push_back("no upscaling (this GPU is too slow for it: the screen scales the title)");
    return {};
  }
  if (name == "neural") {
    double px = static_cast<double>(w) * h;
    // An H.264 stream of 5 Mbit/s at 1920x1080 and 24 fps has about 0.10 bits a pixel, under 0.2,
    // and gets neural-low; at 12 Mbit/s it has 0.24 and gets neural-hb. An unknown bit rate gives
    // 0 and so lands on the low side of those thresholds.
    double bpp = info.bit_rate > 0 ? info.bit_rate / (info.source_fps * px) : 0;
    double threshold = options.neural_hb_bpp.value_or(neural_hb_bpp(info.codec));
    std::string base = bpp < threshold ? "neural-low" : "neural-hb";
    std::string family = bpp < threshold ? "neural" : "neural-hb";
    notes.push_back(bpp <= 0 ? "bitrate unknown" : fmt(3, bpp) + " bits a pixel");
    // A network works on its model's size (the Neural Engine) or on the picture padded to
    // whole tiles (the GPU); a picture no model holds never fits.
    auto network = [&](const std::string& method, double ms) {
      const bool engine = tools.on_engine && tools.on_engine(method);
      std::optional<std::pair<int, int>> size{{w, h}};
      if (tools.model_size) size = tools.model_size(w, h);
      // An infinite time keeps the rung in the ladder, so the order stays the same, but no frame
      // budget can hold it.
      if (!size) return Rung{0, false, false, method, INFINITY, engine};
      // On the GPU both sides are rounded up to a multiple of 32, so 1080 lines become 1088.
      // 1920x1088 is 2088960 pixels, the divisor below, which makes the factor for a 1080p picture
      // exactly 1.
      const auto [ww, wh] = engine ? *size : std::pair{(w + 31) / 32 * 32, (h + 31) / 32 * 32};
      const double area = static_cast<double>(ww) * wh / 2088960.0 * options.cost_scale;
      return Rung{0, false, false, method, ms * area, engine};
    };
    std::vector<Rung> ladder;
    // The order of these pushes is the order of preference, because choose takes the first rung
    // that fits. Tiers without a measured time are left out, except the base network.
    if (options.high_ms) ladder.push_back(network(family + "-high", *options.high_ms));
    if (options.medium_ms) ladder.push_back(network(family + "-medium", *options.medium_ms));
    // Only a network asked for by name goes untimed: it is planned as asked, and one that
    // cannot be made here is struck from the ladder when the run starts.
    ladder.push_back(network(base, options.neural_ms.value_or(0)));
    if (options.student_ms) ladder.push_back(network(base + "-student", *options.student_ms));
    ladder.push_back(shader("fsrcnnx8"));
    ladder.push_back(shader("ravu-lite"));
    // The processor's upscaler runs wherever the GPU's do not keep up.
    ladder.push_back(shader("bicubic"));
    return ladder;
  }
  if (name == "fsrcnnx8") return {shader("fsrcnnx8"), shader("ravu-lite")};
  return {shader(name)};
}

// Finds by bisection the input at which the curve times its scale reaches 203, then encodes it
// with a 2.2 gamma. This relies on the curve rising between 0 and 1. If the curve never gets that
// high, hi stays at 1 and the result is 1.
double lifted_white(const ToneCurve& curve) {
  const auto f = [&](double x) {
    return std::pow(x, curve.c) / (curve.b + curve.a * std::pow(x, 1.3 * curve.c));
  };
  double lo = 0;
  double hi = 1;
  for (int step = 0; step < 40; ++step) {
    const double mid = (lo + hi) / 2;
    if (f(mid) < 203 / curve.scale) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return std::pow(hi, 1 / 2.2);
}

// Runs the default ladder for a 1080p picture and keeps the smallest time. Negative times mark
// methods that were not measured and must be skipped, or they would win. The result is empty when
// no rung has a usable time.
std::optional<double> lightest_upscaler_ms(const ServiceOptions& options) {
  PlanAsk ask;
  ask.up = "1";
  StreamInfo info;
  info.width = 1920;
  info.height = 1080;
  std::vector<std::string> notes;
  std::optional<double> lightest;
  for (const Rung& r : upscalers(ask, info, options, notes)) {
    if (r.ms >= 0 && (!lightest || r.ms < *lightest)) lightest = r.ms;
  }
  return lightest;
}

void fit_rung(const PlanAsk& ask, StreamInfo& info) {
  double h = ask.max_height;
  // The height limit stands for a 16:9 box, so a wide picture can be held back by its width. The
  // 1.0 keeps a smaller picture from being enlarged.
  double s = std::min({1.0, h * 16 / 9 / info.width, h / info.height});
  int width = static_cast<int>(2 * round_away(s * info.width / 2));
  // The width is cut down to a multiple of 8 and the height only kept even. 1920x1080 at a limit
  // of 480 gives 854, then 848, by 480.
  width -= width % 8;
  int height = static_cast<int>(2 * round_away(s * info.height / 2));
  info.width = width;
  info.height = height;
  info.lay_out(ask.seg);
  info.rung_kbps = ask.abr;
  info.source_pq = ask.src_pq;
  if (info.sound) info.sound->small = true;
  logf("service: " + ask.item + ": a rung of " + std::to_string(ask.abr) + " kbit/s, " +
       std::to_string(width) + "x" + std::to_string(height) + (ask.src_pq ? ", PQ kept" : ""));
}

void fit_plan(const PlanAsk& ask, StreamInfo& info, const ServiceOptions& options,
              const Learned& known, const PlanTools& tools) {
  const int w = info.width;
  const int h = info.height;
  std::vector<std::string> notes;
  // Clears what an earlier plan may have left in info, since the branches below set these fields
  // only when the feature is chosen.
  info.interpolate = false;
  info.upscaler.clear();
  info.hdr_network.clear();
  info.out_width = w;
  info.out_height = h;
  int out_w = w;
  int out_h = h;
  std::vector<Rung> ladder;
  if (!ask.up.empty()) {
    int cap = ask.tv ? std::min(options.up_max_height, ask.max_height) : options.up_max_height;
    // Enlarges at most twice, within the configured limits. With limits of 3840x2160, 2560x1440
    // grows 1.5 times, while 3200x1800 could grow only 1.2 times and is left as it is.
    double s = std::min(
        {2.0, static_cast<double>(options.up_max_width) / w, static_cast<double>(cap) / h});
    if (s < 1.25) {
      notes.push_back("no upscaling at " + std::to_string(w) + "x" + std::to_string(h) +
                      " (already near " + std::to_string(options.up_max_width) + "x" +
                      std::to_string(cap) + ")");
    } else {
      out_w = static_cast<int>(round_away(s * w)) & ~1;
      out_h = static_cast<int>(round_away(s * h)) & ~1;
      ladder = upscalers(ask, info, options, notes, tools);
    }
  }
  // The last rung does no upscaling. It also keeps the ladder from being empty, which the lookup
  // of the picked rung below depends on.
  ladder.push_back(Rung{});

  bool want_fi = false;
  int fx = ask.fx;
  if (!ask.fi) {
    notes.push_back("no frame interpolation asked");
  } else if (info.source_fps > 30.5) {
    notes.push_back("no frame interpolation at " + fmt(3, info.source_fps) + " fps (only up to " +
                    shortest(30.5) + ")");
  } else if (!tools.fi_supported || !options.fi_ms) {
    notes.push_back("no frame interpolation (its model, rife-lite, is missing or did not run)");
  } else {
    want_fi = true;
    // fx is the rate factor in tenths, so 25 means 2.5 times. Anything but 20 needs frames at
    // other moments than half-way, which this model cannot make.
    if (fx != 20 && tools.model_takes_time == false) {
      notes.push_back("twice the rate, not " + fmt(1, fx / 10.0) +
                      "x: this rife-lite makes only the half-way frame "
                      "(shaders/rife/build_coreml.sh)");
      fx = 20;
    }
  }

  auto [factor, encoder_per_mp] = known;
  // The rest of a frame is taken as 8 ms until a measured factor corrects it: a factor of 1.25
  // makes it 10 ms.
  double other = 8 * factor.value_or(1);

  const std::vector<std::string> networks =
      ask.hdr ? tools.hdr_networks : std::vector<std::string>{};
  // A small source is graded after the upscaler, at a size near 1080p.
  const bool after = out_w > w && std::max(w / 1920.0, h / 1080.0) < 0.8;
  int net_w = w;
  int net_h = h;
  if (after) {
    // Divides the enlarged picture by a whole number to come near 1080p. 1440x810 enlarged to
    // 2880x1620 is 1.5 times 1080p, which rounds to 2, so the network works at 1440x810.
    const long f = std::max(1L, round_away(std::max(out_w / 1920.0, out_h / 1080.0)));
    net_w = static_cast<int>(out_w / f) & ~1;
    net_h = static_cast<int>(out_h / f) & ~1;
  }
  const double net_mp = static_cast<double>(net_w) * net_h / 2073600.0;
  const double out_mp = static_cast<double>(out_w) * out_h / 2073600.0;
  const bool accelerated = tools.tensor_accelerated;
  auto unet_runs = [&](const std::string& n) {
    // Without tensor acceleration the U-Net runs only up to about 1080p, which is 1.0 here; the
    // extra 0.01 leaves a little slack.
    return n == "salutu" && (accelerated || net_mp <= 1.01);
  };
  // Estimated milliseconds for one graded frame. For a 1080p network size and 4K output, out_mp is
  // 4, so salutu with its U-Net takes 2.4 + 10 + 1.8 = 14.2 ms, or 6.7 ms when accelerated;
  // without the U-Net it takes 4.2 ms.
  auto hdr_ms = [&](const std::string& n) {
    if (unet_runs(n)) return 2.4 + net_mp * (accelerated ? 2.5 : 10) + out_mp * 0.45;
    if (n == "salutu") return 2.4 + out_mp * 0.45;
    return 2.4 + out_mp * 0.05;
  };
  // Share of the grading counted beside the other work: 0.6 of the network's time, where 1.44 is
  // 0.6 of the fixed 2.4 ms. It is zero when grading waits for the upscaler.
  auto beside_ms = [&](const std::string& n) {
    if (after) return 0.0;
    if (unet_runs(n)) return (net_mp * (accelerated ? 2.5 : 10) + 2.4) * 0.6;
    return 1.44;
  };
  if (ask.hdr && networks.empty()) {
    notes.push_back("no HDR: Vorelan Auto HDR's networks are missing from the shaders' folder");
  }
  // Pictures that hold two eyes take the interpolation time twice. The -1 is how choose learns
  // that there is no interpolation, so it must stay negative.
  double between = want_fi ? options.fi_ms.value_or(0) * eye_count(info.layout) : -1;
  // Until this machine has measured its encoder, assume a slow one: a plan that starts too
  // heavy makes every segment late.
  double per_mp = encoder_per_mp.value_or(kUnmeasuredEncoderMsPerMp);
  double fi_fps = info.source_fps * fx / 10;
  double share = between_share(info.source_fps, fi_fps);
  // These values go in by position and must follow the order of the struct's fields. The encoder's
  // megapixel is a plain million pixels, unlike the 1080p units used above.
  FrameCosts costs{other, 0, between, per_mp * out_w * out_h / 1000000.0, share, 0};
  Choice choice;
  std::string network;
  if (!networks.empty()) {
    for (std::size_t i = 0; i < networks.size() && network.empty(); ++i) {
      FrameCosts with = costs;
      with.hdr = hdr_ms(networks[i]);
      with.beside = beside_ms(networks[i]);
      Choice c = choose(ladder, with, info.source_fps, true, want_fi, ask.fi_first, fi_fps);
      // The first network's choice is kept as the fallback, so a plan without HDR still has a
      // rung, costs and a reason. A later network replaces it only if it brings HDR, and the loop
      // then ends.
      if (i == 0) {
        choice = c;
        costs = with;
      }
      if (c.hdr) {
        choice = c;
        costs = with;
        network = networks[i];
        if (i > 0) {
          notes.push_back(std::string("HDR by ") + hdr_network_description(networks[i]) + ": " +
                          hdr_network_description(networks[0]) + " did not fit");
        }
      }
    }
    // With a single network the reason given by choose already says why there is no HDR.
    if (network.empty() && networks.size() >= 2) {
      std::vector<std::string> names;
      for (const auto& n : networks) names.emplace_back(hdr_network_description(n));
      notes.push_back("neither " + join(names, " nor ") + " fits");
    }
  } else {
    choice = choose(ladder, costs, info.source_fps, false, want_fi, ask.fi_first, fi_fps);
  }

  const Rung& picked = ladder[static_cast<std::size_t>(choice.rung)];
  bool upscales = !(picked.quality <= 0 && picked.shader.empty());
  if (!upscales) {
    info.ladder = {picked};
    info.rung = 0;
  } else {
    info.upscaler = picked.shader;
    info.out_width = out_w;
    info.out_height = out_h;
    // Drops the plain rung at the end. The picked index stays valid because that rung is not the
    // picked one in this branch.
    info.ladder.assign(ladder.begin(), ladder.end() - 1);
    info.rung = choice.rung;
  }
  info.costs = costs;
  info.hdr = choice.hdr && !network.empty();
  if (info.hdr) info.hdr_network = network;
  info.repeat_frames = false;
  info.fi_tenths = 20;
  if (choice.interpolate) {
    // Works on the exact fraction so that no rounding creeps into the rate: 24000/1001 at 2.5
    // times is 600000/10010, reduced to 60000/1001. The product is taken in 64 bits because it can
    // outgrow 32.
    const std::uint64_t num =
        static_cast<std::uint64_t>(info.fps_num) * static_cast<std::uint64_t>(fx);
    const std::uint64_t den = static_cast<std::uint64_t>(info.fps_den) * 10;
    const std::uint64_t g = std::gcd(num, den);
    info.fps_num = static_cast<std::uint32_t>(num / g);
    info.fps_den = static_cast<std::uint32_t>(den / g);
    info.fi_tenths = fx;
    // Called after the new rate is stored, so that the layout is made for the interpolated stream.
    info.lay_out(options.seg_sec);
    info.interpolate = true;
  }
  if (factor) notes.push_back("the rest of a frame as this Mac's runs measured it");
  if (encoder_per_mp) {
    notes.push_back("the encoder as measured");
  } else {
    notes.push_back("the encoder at an assumed " + fmt(1, kUnmeasuredEncoderMsPerMp) +
                    " ms a megapixel until measured");
  }
  // The verdict from choose is known last but has to open the explanation.
  notes.insert(notes.begin(), choice.why);
  info.why = join(notes, "; ");
  if (upscales) {
    info.why += "; upscaled " + std::to_string(w) + "x" + std::to_string(h) + " -> " +
                std::to_string(out_w) + "x" + std::to_string(out_h);
  }
  logf("service: " + ask.item + ": " + info.why + "; " + std::to_string(info.frames) +
       " frames in " + std::to_string(info.segments) + " segments of " + std::to_string(info.gop) +
       " frames");
}

}  // namespace sheenvale
