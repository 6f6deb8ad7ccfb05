/*
 * Decides whether a title is enhanced for a screen and with which settings, or which reason is
 * given for playing it as it is. plan() runs the title, the screen and the server's level through
 * a fixed chain of refusals, gathers what survives in a Decided, and has recipe_of() and
 * label_of() write the result. The outcome holds a recipe, a Why, or a plain marker for a missing
 * file or the wrong screen. reason() turns the unenhanced cases into a sentence, and
 * fit_connection() may afterwards replace the outcome with a ladder recipe.
 */
#include "keel/server/enhancer/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "keel/server/platform/ladder.hpp"

namespace keel::server::enhancer {

using platform::DeviceClass;
using platform::DeviceProfile;
using platform::TitleFacts;
using platform::VideoFacts;

namespace {

// Indexed by the numeric value of Why::Kind in Why::debug(), so the order has to follow the enum
// exactly. A new kind needs a name at the matching position here and a sentence in Why::text().
constexpr std::array<std::string_view, 11> kWhyNames{
    "UnknownPicture", "AlreadyHdr", "Format",   "Interlaced", "ColourUnknown", "NoRtx",
    "HeadsetOnly",    "HdrOnly",    "FullSize", "GpuBusy",    "TurnedOff"};

std::string_view shown(bool b) { return b ? "true" : "false"; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The bounds sit below the nominal heights, so a slightly short picture keeps its usual name: 2000
// lines already read as 4K and 1000 as 1080p.
std::string_view target_label(std::uint32_t height) {
  if (height > 1999) return "4K";
  if (height > 1399) return "1440p";
  if (height > 999) return "1080p";
  if (height > 699) return "720p";
  if (height > 559) return "576p";
  return "480p";
}

std::int32_t clamped(std::int32_t v, std::int32_t lo, std::int32_t hi) {
  return std::clamp(v, lo, hi);
}

// Leaves the label empty, so a label goes with an enhanced plan and not with a refusal.
PlanOutcome direct(Why why) {
  return PlanOutcome{std::nullopt, Plan{Plan::Direct{std::move(why)}}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string Why::text() const {
  switch (kind_) {
    case Kind::UnknownPicture:
      return "The picture size of this title is not known yet.";
    case Kind::AlreadyHdr:
      return "This title is already HDR.";
    case Kind::Format:
      return "Vorelan cannot enhance this video format yet.";
    case Kind::Interlaced:
      return "Vorelan cannot enhance interlaced video yet.";
    case Kind::ColourUnknown:
      return "This title does not say whether it is HDR, so Vorelan does not enhance it.";
    case Kind::NoRtx:
      return "This computer cannot enhance video.";
    case Kind::HeadsetOnly:
      return "This computer enhances video for headsets only, so this title plays as it is.";
    case Kind::HdrOnly:
      return "This computer can only add HDR, which this screen does not use, so this title "
             "plays as it is.";
    case Kind::FullSize:
      return "This title is already as sharp as this computer can make it.";
    case Kind::GpuBusy:
      return "This computer is enhancing for " + holder_ + ".";
    // Leaves the switch for the final return, which would also answer for a kind added without a
    // case.
    case Kind::TurnedOff:
      break;
  }
  return "PC enhancement is off on this screen.";
}

std::string Why::debug() const {
  const std::string_view name = kWhyNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::GpuBusy) return fmt::format("{}({:?})", name, holder_);
  return std::string(name);
}

// Takes the slower of two stages, not their sum, and holds it to the frame time at a rate 15
// percent above the title's. At 24 fps that is 1000 / 27.6, about 36.2 ms. A 3840x2160 output has
// 8.29 megapixels, so at the unmeasured 12 ms per megapixel the encoder needs 99.5 ms and the
// answer is no.
bool EnhanceLevel::upscale_keeps_up(std::optional<double> fps, double width, double height,
                                    double out_width, double out_height) const {
  // Without a usable rate there is no frame time to compare with, so the upscale is let through.
  // Written as !(fps > 0), the test catches NaN too.
  if (!fps || !(*fps > 0)) return true;
  // The worker's own figures for what it has not measured yet.
  constexpr double kOtherMs = 8;
  constexpr double kUnmeasuredEncoderMsPerMp = 12;
  constexpr double k1080pPixels = 1920.0 * 1080.0;
  const double other = kOtherMs * costs.other_factor.value_or(1);
  // The upscaler's cost grows with the input pixels and the encoder's with the output pixels. An
  // unmeasured upscaler counts as free.
  const double upscaler = costs.upscaler_ms_1080p.value_or(0) * width * height / k1080pPixels;
  const double encoder =
      costs.encoder_ms_per_mp.value_or(kUnmeasuredEncoderMsPerMp) * out_width * out_height / 1e6;
  return std::max(other + upscaler, encoder) <= 1000 / (*fps * 1.15);
}

std::string EnhanceLevel::debug() const {
  switch (kind) {
    case Kind::Off:
      return "Off";
    case Kind::Rtx:
      return "Rtx";
    case Kind::Shader:
      break;
  }
  return fmt::format("Shader {{ tv: {}, hdr: {}, upscale: {}, neural: {}, interpolate: {} }}",
                     shown(shader.tv), shown(shader.hdr), shown(shader.upscale),
                     shown(shader.neural), shown(shader.interpolate));
}

// The pointer refers into the variant, so it must not be kept once the plan is replaced, as
// fit_connection() does.
const Recipe* Plan::recipe() const noexcept {
  const auto* e = std::get_if<Enhanced>(&value);
  return e ? &e->recipe : nullptr;
}

Recipe* Plan::recipe() noexcept {
  auto* e = std::get_if<Enhanced>(&value);
  return e ? &e->recipe : nullptr;
}

const Why* Plan::why() const noexcept {
  const auto* d = std::get_if<Direct>(&value);
  return d ? &d->why : nullptr;
}

std::string Plan::debug() const {
  if (const Recipe* r = recipe()) return "Enhanced(" + r->debug() + ")";
  if (const Why* w = why()) return "Direct(" + w->debug() + ")";
  if (std::holds_alternative<NotOnThisScreen>(value)) return "NotOnThisScreen";
  return "NoFile";
}

// ---------------------------------------------------------------------------------------------

tl::expected<void, Why> takes(const VideoFacts& video, bool broadcast, bool av1) {
  using K = Why::Kind;
  // Tested first, so an HDR title in an unsupported codec is reported as AlreadyHdr and not as
  // Format.
  if (video.hdr != platform::HdrKind::Sdr) return tl::unexpected(Why(K::AlreadyHdr));
  const std::string& codec = video.codec;
  const bool h264 = codec == "h264";
  const bool known =
      h264 || codec == "hevc" || (codec == "mpeg2video" && broadcast) || (codec == "av1" && av1);
  if (!known) return tl::unexpected(Why(K::Format));
  if (video.interlaced && !broadcast) return tl::unexpected(Why(K::Interlaced));

  // A missing profile, depth or chroma passes, since these tests apply to stated values. Words are
  // matched as substrings: "high 10" refuses plain H.264 through "10", but passes for broadcast
  // H.264, as "main 10" does for HEVC.
  if (video.profile) {
    const std::string_view p = *video.profile;
    bool refused = false;
    if (h264) {
      refused = broadcast ? contains_any(p, {"12", "4:2:2", "4:4:4"})
                          : contains_any(p, {"10", "12", "4:2:2", "4:4:4"});
    } else if (codec == "av1") {
      refused = contains_any(p, {"high", "professional"});
    } else {
      refused = contains_any(p, {"12", "4:2:2", "4:4:4", "rext", "range extension"});
    }
    if (refused) return tl::unexpected(Why(K::Format));
  }

  const std::uint8_t depth_limit = (h264 && !broadcast) ? 8 : 10;
  if (video.bit_depth && *video.bit_depth > depth_limit) return tl::unexpected(Why(K::Format));
  if (video.chroma && *video.chroma != "4:2:0") return tl::unexpected(Why(K::Format));

  // Judges size by the larger of the real height and the 16:9 height for that width, so a wide
  // film is not taken for a small picture: 3840x1600 counts as 2160 and 1920x800 as 1080. Widening
  // to 64 bits first keeps width * 9 from wrapping.
  const std::uint64_t h169 =
      std::max<std::uint64_t>(video.height, std::uint64_t{video.width} * 9 / 16);
  // Unstated colour is accepted for 8-bit video or below 1600 lines. A 10-bit 3840x1600 title
  // without colour facts is refused.
  const bool colour_ok =
      video.colour_known || (video.bit_depth && *video.bit_depth == 8) || h169 < 1600;
  if (!colour_ok) return tl::unexpected(Why(K::ColourUnknown));
  return {};
}

// Finds the smallest frame multiplier, in tenths from 2.0 to 2.5, whose output rate divides the
// display's rate to within half a percent. 24 fps at 60 Hz fails at 20 (60 / 48 = 1.25) and lands
// on 25 (60 / 60 = 1); 25 fps gives 24, and 30 fps stays at 20. An unknown display or rate, or no
// match, gives plain doubling.
std::uint8_t interpolation_tenths(bool display_known, double fps, double hz) {
  if (!display_known || !(fps > 0.0) || !(hz > 0.0)) return 20;
  for (std::uint8_t k = 20; k <= 25; ++k) {
    const double r = hz / (fps * k / 10.0);
    // std::round rounds halves away from zero.
    if (r >= 0.995 && std::abs(r - std::round(r)) <= r * 0.005) return k;
  }
  return 20;
}

namespace {

// The formats the chosen level can take in: broadcast MPEG-2 and interlacing, and AV1.
struct Formats {
  bool broadcast = false;
  bool av1 = false;
};

// On a headset, RTX takes the broadcast path for MPEG-2 alone, so interlaced H.264 is refused
// there but accepted on a flat screen. A shader level never sets broadcast, which leaves out
// MPEG-2 and interlaced titles. With the level off both flags stay false, so takes() refuses AV1
// before plan() gets to NoRtx.
Formats formats_for(const EnhanceLevel& level, bool headset, const VideoFacts& video) {
  Formats out;
  if (level.is_rtx()) {
    out.broadcast = !headset || video.codec == "mpeg2video";
    out.av1 = true;
  } else if (level.is_shader()) {
    out.av1 = level.shader.tv && !headset;
  }
  return out;
}

// The screen's own choices, falling back to the server's settings.
struct Wishes {
  core::PictureLook look;
  bool hdr = false;
  bool blacks = false;
  bool dolby_vision = false;
  bool interpolate = false;
};

// value_or() tests for presence and not for zero, so a screen that sets saturation to 0 or HDR to
// false still overrides the server. The look is filled by position, and its ranges are not
// enforced until recipe_of().
Wishes wishes_of(const platform::ScreenPrefs& prefs, const core::EnhanceSettings& settings) {
  return Wishes{
      core::PictureLook{prefs.saturation.value_or(settings.saturation),
                        prefs.contrast.value_or(settings.contrast),
                        prefs.brightness.value_or(settings.brightness),
                        prefs.peak.value_or(settings.peak), prefs.hue.value_or(settings.hue),
                        prefs.gamut.value_or(settings.gamut),
                        prefs.strength.value_or(settings.strength)},
      prefs.rtx_hdr.value_or(settings.rtx_hdr),
      prefs.deepen_blacks.value_or(settings.deepen_blacks),
      prefs.dolby_vision.value_or(settings.dolby_vision),
      prefs.interpolate.value_or(settings.interpolate)};
}

// The tallest picture the screen is sent.
std::uint32_t height_cap(const TitleFacts& facts, const DeviceProfile& profile, bool headset) {
  // Only 3D on a headset outside the browser may go past 2160. A browser gets 2160 on whatever
  // device it runs.
  if (headset) return (facts.three_d && !profile.prefs.browser) ? 4096 : 2160;
  if (profile.device_class == DeviceClass::Tv || profile.prefs.browser) return 2160;
  return 1440;
}

// What the plan settled on, from which the recipe and its label are written.
struct Decided {
  bool headset = false;
  Formats formats;
  Wishes wishes;
  bool interpolate = false;
  bool upscale = false;
  bool hdr = false;
  bool dolby_vision = false;
  std::uint32_t max_height = 0;
};

// Dereferences facts.video without a test, so plan() must have ruled out a missing one first.
Recipe recipe_of(const TitleFacts& facts, const DeviceProfile& profile, const EnhanceLevel& level,
                 const Decided& d, std::uint64_t audio) {
  const platform::ScreenPrefs& prefs = profile.prefs;
  const VideoFacts& video = *facts.video;
  const bool headset = d.headset;
  const core::PictureLook& look = d.wishes.look;
  Recipe r;
  r.tv = headset ? !facts.three_d : true;
  r.quality = 4;
  r.shader = level.is_shader();
  r.upscale = d.upscale;
  r.neural = level.is_shader() && level.shader.neural;
  r.hdr = d.hdr;
  r.dolby_vision = d.dolby_vision;
  r.deepen_blacks = d.wishes.blacks;
  r.max_height = d.max_height;
  r.audio = audio;
  r.lossless_audio = !headset && prefs.lossless_audio;
  r.aac_audio = !headset && prefs.aac_audio;
  r.audio_passthrough = headset ? 0 : prefs.passthrough;
  // wishes_of() passes the numbers on as they are, so they are forced into range here: a peak of
  // 2000 becomes 1400 and a brightness of 0 becomes 10.
  r.look = core::PictureLook{clamped(look.saturation, 0, 200),  clamped(look.contrast, 0, 200),
                             clamped(look.brightness, 10, 100), clamped(look.peak, 400, 1400),
                             clamped(look.hue, -30, 30),        clamped(look.gamut, 0, 100),
                             clamped(look.strength, 0, 100)};
  r.interpolate = d.interpolate;
  r.interpolate_insist = d.interpolate && prefs.interpolate_insist;
  // display_mhz counts thousandths of a hertz, so 59940 becomes 59.94. A missing value makes
  // interpolation_tenths() answer 20.
  r.interpolate_tenths =
      d.interpolate ? interpolation_tenths(prefs.display_mhz.has_value(), video.fps.value_or(0.0),
                                           prefs.display_mhz.value_or(0) / 1000.0)
                    : 20;
  // Meant for interlaced broadcast at up to 31 frames a second: 25 and 29.97 qualify, 50 does not.
  r.field_rate = d.formats.broadcast && video.interlaced && video.fps && *video.fps > 1.0 &&
                 *video.fps <= 31.0;
  r.burn_subtitle = std::nullopt;
  r.two_views = headset && facts.three_d && facts.frame_packed && prefs.two_views;
  r.hdr_network_first = true;
  r.slot = 0;
  // HDR output also needs a client that plays AV1 in HDR10, and AV1 gives way when Dolby Vision is
  // wished for and the screen supports it.
  r.av1 = level.is_rtx() && !headset && profile.av1 && (!d.hdr || profile.av1_hdr10) &&
          !(d.hdr && d.wishes.dolby_vision && profile.dolby_vision);
  r.client_upscale = std::nullopt;
  // Requires that the server adds no HDR itself, so the two never both claim the job.
  r.client_lift = profile.device_class == DeviceClass::Handheld && !prefs.browser &&
                  profile.hdr10 && d.wishes.hdr && !d.hdr;
  return r;
}

// "1080p → 4K", "4K cleanup", with the shader's kind of upscale.
std::string label_of(const VideoFacts& video, const EnhanceLevel& level, const Decided& d,
                     bool neural) {
  const std::string_view source_label = video.label();
  if (!d.upscale) return std::string(source_label);
  // A shader at most doubles the height, so the label names what is reached and not the cap: 720
  // lines under a cap of 2160 give 1440p, where RTX gives 4K. The 64-bit product, held to
  // UINT32_MAX, keeps the doubling from wrapping.
  const std::uint32_t target =
      level.is_shader()
          ? std::min<std::uint32_t>({d.max_height,
                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                         std::uint64_t{video.height} * 2, UINT32_MAX)),
                                     2160})
          : d.max_height;
  std::string label = video.height < d.max_height
                          ? fmt::format("{} → {}", source_label, target_label(target))
                          : fmt::format("{} cleanup", source_label);
  if (level.is_shader()) label += neural ? " · AI upscale" : " · Shader upscale";
  return label;
}

}  // namespace

// The order of the refusals decides which reason the viewer sees. Code after the UnknownPicture
// test may read video freely, so checks that need it cannot move above that line.
PlanOutcome plan(const TitleFacts& facts, const DeviceProfile& profile,
                 const core::EnhanceSettings& settings, const EnhanceLevel& level,
                 const std::optional<std::string>& busy_holder, std::uint64_t audio) {
  using K = Why::Kind;
  Decided d;
  d.headset = profile.device_class == DeviceClass::Immersive;
  const platform::ScreenPrefs& prefs = profile.prefs;

  if (!facts.has_file) return PlanOutcome{std::nullopt, Plan{Plan::NoFile{}}};
  if (facts.three_d && !d.headset) {
    return PlanOutcome{std::nullopt, Plan{Plan::NotOnThisScreen{}}};
  }
  if (!facts.video) return direct(K::UnknownPicture);
  const VideoFacts& video = *facts.video;

  d.formats = formats_for(level, d.headset, video);
  // A refused format says so even when nothing could be enhanced.
  if (auto taken = takes(video, d.formats.broadcast, d.formats.av1); !taken) {
    return direct(taken.error());
  }
  if (level.is_off()) return direct(K::NoRtx);
  if (prefs.off) return direct(K::TurnedOff);
  // Comes after the format and off tests, so a title refused by those is never reported as waiting
  // for the GPU.
  if (busy_holder) return direct(Why::gpu_busy(*busy_holder));

  d.wishes = wishes_of(prefs, settings);
  const std::uint32_t cap = height_cap(facts, profile, d.headset);
  // Without tv support a shader level serves 3D on a headset and nothing else; a flat title is
  // turned away even on a headset.
  if (level.is_shader() && !level.shader.tv && !(facts.three_d && d.headset)) {
    return direct(K::HeadsetOnly);
  }

  // TVs never interpolate flat titles; the interpolate wish counts only for 3D and VR.
  const bool wanted = facts.three_d
                          ? d.wishes.interpolate
                          : (prefs.interpolate_2d && profile.device_class != DeviceClass::Tv);
  d.interpolate = wanted && video.fps && *video.fps > 1.0 && *video.fps <= 30.5;
  // Interpolation counts as work only if the level can do it. That lets a shader plan go on when
  // it has nothing else to add.
  const bool interpolating = d.interpolate && (!level.is_shader() || level.shader.interpolate);

  d.upscale = true;
  if (level.is_shader()) {
    if (!level.shader.upscale) {
      d.upscale = false;
    } else {
      const double w = video.width;
      const double h = video.height;
      const double room = std::min<double>(cap, 2160);
      // The upscale must be able to gain a quarter in both directions. A room of 2160 admits
      // sources up to 3072x1728, and a room of 1440 stops at 1152 lines.
      d.upscale = w * 1.25 <= 3840.0 && h * 1.25 <= room;
      // The worker upscales only where its measured costs keep up at the title's rate: a
      // label that promises more than that would be untrue.
      const double s = std::min({2.0, 3840.0 / w, room / h});
      // The cost is tested at the size really produced: 1920x1080 with a room of 1440 gives s =
      // 1.333, so 2560x1440.
      if (d.upscale && !level.upscale_keeps_up(video.fps, w, h, s * w, s * h)) d.upscale = false;
      if (!d.upscale && !interpolating) return direct(K::FullSize);
    }
  }

  d.hdr = profile.hdr10 && d.wishes.hdr && (level.is_rtx() || level.shader.hdr);
  d.dolby_vision = d.hdr && level.is_rtx() && !d.headset && !prefs.browser && d.wishes.dolby_vision;
  // Concerns shader levels that have no upscale at all; one that has it but cannot use it has
  // already returned FullSize above.
  if (level.is_shader() && !d.upscale && !d.hdr && !interpolating) return direct(K::HdrOnly);
  d.max_height = d.upscale ? cap : video.height;

  Recipe r = recipe_of(facts, profile, level, d, audio);
  // Must come before r is moved into the plan, as it reads the neural flag from it.
  std::string label = label_of(video, level, d, r.neural);
  return PlanOutcome{std::move(label), Plan{Plan::Enhanced{std::move(r)}}};
}

// Gives nothing for an enhanced plan. The source matters only in the last case, a title without a
// file.
std::optional<std::string> reason(const PlanOutcome& outcome, platform::TitleSource source) {
  const Plan& p = outcome.plan;
  if (p.recipe()) return std::nullopt;
  if (const Why* w = p.why()) return w->text();
  if (std::holds_alternative<Plan::NotOnThisScreen>(p.value)) {
    return "3D and VR titles play on a headset.";
  }
  switch (source) {
    case platform::TitleSource::Plex:
      return "Plex has no file for this title.";
    case platform::TitleSource::Jellyfin:
      return "Jellyfin has no file for this title.";
    case platform::TitleSource::Folders:
      break;
  }
  return "This title has no file.";
}

// Replaces the outcome when the ladder finds rungs for this link, and otherwise leaves it
// untouched. A Direct plan can become Enhanced this way, whatever its Why, so this has to run
// after plan().
void fit_connection(PlanOutcome& outcome, const TitleFacts& facts, std::uint64_t link_bps,
                    const EnhanceLevel& level, std::optional<std::uint32_t> client_upscale,
                    std::uint64_t audio, bool cpu, bool one_rung) {
  const Plan& p = outcome.plan;
  if (std::holds_alternative<Plan::NotOnThisScreen>(p.value) ||
      std::holds_alternative<Plan::NoFile>(p.value)) {
    return;
  }
  const std::uint32_t limit = (cpu || (level.is_shader() && !level.shader.upscale)) ? 1080 : 2160;
  const auto choice =
      platform::ladder::decide(facts, p.recipe() != nullptr, link_bps, limit, one_rung && !cpu);
  if (!choice || choice->rungs.empty()) return;

  // Starts from a fresh Recipe, so the look, HDR and interpolation chosen by plan() do not carry
  // over.
  Recipe r;
  r.ladder = choice->rungs;
  r.client_upscale = client_upscale;
  r.audio = audio;
  r.max_height = choice->rungs.front().height;
  r.look = core::PictureLook{100, 100, 50, 1000, 0, 0, 100};
  r.first_kbps = choice->first_kbps;
  r.source_pq = choice->hdr;
  r.cpu = cpu;
  r.tv = true;
  r.quality = 0;
  r.audio_passthrough = 0;
  r.interpolate_tenths = 20;
  r.slot = 0;
  r.burn_subtitle = std::nullopt;
  outcome.label = "Adapting to your connection";
  // p is a reference to outcome.plan, so the p.recipe() test above has to happen before this
  // assignment.
  outcome.plan = Plan{Plan::Enhanced{std::move(r)}};
}

}  // namespace keel::server::enhancer
