/*
 * Scales pictures of 16-bit luma and interleaved chroma on the GPU, by plain resampling or by a
 * hook shader on the luma. A call to scale copies the planes into a slot's upload buffer, records
 * and submits the work; collect later waits for it and copies the result into the output picture.
 * With pipelined_ set, scale returns before that copy, and the picture is filled only when its
 * slot comes round again or drain runs, so its planes must not be read earlier. Without it, scale
 * finishes everything outstanding first and waits for its own result.
 */
#include "sheenvale/shaders/shader_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "sheenvale/base/log.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t luma_bytes(int w, int h) { return static_cast<std::size_t>(w) * h * 2; }
// A chroma position covers 2x2 pixels and holds two 16-bit samples, hence 4 bytes. For 1920x1080
// that is 2,073,600 bytes beside 4,147,200 of luma.
std::size_t chroma_bytes(int w, int h) { return static_cast<std::size_t>(w / 2) * (h / 2) * 4; }

// Far over any budget a stream could give an upscale.
constexpr double kHopelessMs = 100;

// Even sides make the halved chroma size exact, and the minimum of 2 leaves at least one chroma
// position.
bool fits(int w, int h) {
  return w >= 2 && h >= 2 && w <= 16384 && h <= 16384 && w % 2 == 0 && h % 2 == 0;
}

}  // namespace

tl::expected<std::unique_ptr<ShaderScaler>, EnhanceError> ShaderScaler::make(
    ScaleMethod method, int in_width, int in_height, int out_width, int out_height) {
  if (method.kind == ScaleMethod::Kind::Neural) {
    return tl::make_unexpected(
        EnhanceError(method.description() + " runs in NeuralScaler, not as a shader."));
  }
  if (!fits(in_width, in_height) || !fits(out_width, out_height)) {
    return tl::make_unexpected(EnhanceError("No " + std::to_string(out_width) + "x" +
                                            std::to_string(out_height) + " pixel buffer pool."));
  }
  auto device = gpu::Device::shared();
  if (!device) {
    logf("upscaler: " + device.error().description);
    return tl::make_unexpected(EnhanceError("No Metal device."));
  }
  std::unique_ptr<ShaderScaler> s(new ShaderScaler());
  s->method_ = std::move(method);
  s->in_width_ = in_width;
  s->in_height_ = in_height;
  s->out_width_ = out_width;
  s->out_height_ = out_height;
  s->device_ = *device;
  auto resample = Resampler::make(s->device_);
  if (!resample) return tl::make_unexpected(resample.error());
  s->resample_ = std::move(*resample);
  if (s->method_.kind == ScaleMethod::Kind::Hook) {
    auto folder = shader_directory();
    if (!folder) {
      return tl::make_unexpected(
          EnhanceError("The upscaling shaders are missing (VORELAN_SHADER_DIR)."));
    }
    auto hook = HookShader::load(s->device_, *folder, s->method_.name);
    if (!hook) return tl::make_unexpected(hook.error());
    // scale hands the hook only the luma plane, so a shader made for another plane is refused here
    // and not run on the wrong data.
    if ((*hook)->hooked() != "LUMA") {
      return tl::make_unexpected(EnhanceError("Shader " + s->method_.name + " hooks " +
                                              (*hook)->hooked() + "; only LUMA shaders are run."));
    }
    s->hook_ = std::move(*hook);
  }
  return s;
}

// The GPU may still be using the slots' buffers and images, so the wait must end before the
// members are destroyed. Results still in flight are not copied out; pictures handed out for them
// stay unfilled.
ShaderScaler::~ShaderScaler() {
  for (Slot& slot : slots_) {
    if (slot.commands) (void)slot.commands->wait();
  }
}

std::optional<std::string> ShaderScaler::license() const {
  if (!hook_) return std::nullopt;
  return hook_->license();
}

const std::string& ShaderScaler::device_name() const { return device_->name(); }

// Makes a slot's GPU objects on first use, so a scaler that is not pipelined pays for one slot
// only. slot.commands marks a complete slot: everything is built in locals and moved in at the
// end, so a failure halfway leaves the slot empty and the next call tries again.
tl::expected<void, EnhanceError> ShaderScaler::ready(Slot& slot) {
  if (slot.commands) return {};
  auto commands = gpu::Commands::make(device_);
  if (!commands) return tl::make_unexpected(commands.error());
  auto up = gpu::Buffer::make(
      device_, luma_bytes(in_width_, in_height_) + chroma_bytes(in_width_, in_height_));
  if (!up) return tl::make_unexpected(up.error());
  auto down = gpu::Buffer::make(
      device_, luma_bytes(out_width_, out_height_) + chroma_bytes(out_width_, out_height_));
  if (!down) return tl::make_unexpected(down.error());
  using gpu::PixelFormat;
  auto in_luma = gpu::Image::make(device_, PixelFormat::R16Unorm, in_width_, in_height_);
  if (!in_luma) return tl::make_unexpected(in_luma.error());
  auto in_chroma = gpu::Image::make(device_, PixelFormat::RG16Unorm, in_width_ / 2, in_height_ / 2);
  if (!in_chroma) return tl::make_unexpected(in_chroma.error());
  auto out_luma = gpu::Image::make(device_, PixelFormat::R16Unorm, out_width_, out_height_);
  if (!out_luma) return tl::make_unexpected(out_luma.error());
  auto out_chroma =
      gpu::Image::make(device_, PixelFormat::RG16Unorm, out_width_ / 2, out_height_ / 2);
  if (!out_chroma) return tl::make_unexpected(out_chroma.error());
  slot.commands = std::move(*commands);
  slot.up = std::move(*up);
  slot.down = std::move(*down);
  slot.in_luma = std::move(*in_luma);
  slot.in_chroma = std::move(*in_chroma);
  slot.out_luma = std::move(*out_luma);
  slot.out_chroma = std::move(*out_chroma);
  return {};
}

ScaledPicture ShaderScaler::scale(const Picture& in) {
  // The copies below take their lengths from these sizes, so the planes are checked as well as the
  // stated width and height. Samples are two bytes each, hence the doubling.
  if (in.width != in_width_ || in.height != in_height_ ||
      in.luma.size() * 2 != luma_bytes(in_width_, in_height_) ||
      in.chroma.size() * 2 != chroma_bytes(in_width_, in_height_)) {
    return tl::make_unexpected(EnhanceError(
        "The upscaler takes " + std::to_string(in_width_) + "x" + std::to_string(in_height_) +
        " pictures, not " + std::to_string(in.width) + "x" + std::to_string(in.height) + "."));
  }
  Slot* slot = &slots_[0];
  // A slot that still owes a picture must be collected before its buffers are filled again, or the
  // old result would be lost. The other branch drains all slots, so that work left from pipelined
  // calls is finished before slot 0 is reused.
  if (pipelined_) {
    slot = &slots_[next_slot_];
    next_slot_ = (next_slot_ + 1) % slots_.size();
    if (slot->out) {
      if (auto done = collect(*slot, false); !done) return tl::make_unexpected(done.error());
    }
  } else if (auto drained = drain(); !drained) {
    return tl::make_unexpected(drained.error());
  }
  if (auto made = ready(*slot); !made) return tl::make_unexpected(made.error());
  gpu::Commands& commands = *slot->commands;
  const std::size_t luma_in = luma_bytes(in_width_, in_height_);
  std::memcpy(slot->up->data(), in.luma.data(), luma_in);
  // Chroma follows luma directly in the one buffer; the upload below uses the same offset, and the
  // download side is laid out alike.
  std::memcpy(slot->up->data() + luma_in, in.chroma.data(), in.chroma.size() * 2);
  if (auto began = commands.begin(); !began) return tl::make_unexpected(began.error());
  commands.upload(*slot->up, 0, *slot->in_luma);
  commands.upload(*slot->up, luma_in, *slot->in_chroma);

  using Mode = Resampler::Mode;
  // True for the bicubic method only, so with a hook shader the chroma is scaled bilinearly.
  const bool bicubic = method_.kind == ScaleMethod::Kind::Bicubic;
  tl::expected<void, EnhanceError> luma;
  if (hook_) {
    auto result = hook_->encode(commands, *slot->in_luma, {out_width_, out_height_});
    if (!result) return tl::make_unexpected(result.error());
    // The hook's passes choose their own sizes and float formats, so its result still has to be
    // brought to the output's size and format.
    luma = resample_->record(commands, **result, *slot->out_luma, Mode::Bicubic);
  } else {
    luma = resample_->record(commands, *slot->in_luma, *slot->out_luma,
                             bicubic ? Mode::Bicubic : Mode::Bilinear);
  }
  if (!luma) return tl::make_unexpected(luma.error());
  if (auto chroma = resample_->record(commands, *slot->in_chroma, *slot->out_chroma,
                                      bicubic ? Mode::Bicubic : Mode::Bilinear);
      !chroma) {
    return tl::make_unexpected(chroma.error());
  }
  commands.download(*slot->out_luma, *slot->down, 0);
  commands.download(*slot->out_chroma, *slot->down, luma_bytes(out_width_, out_height_));
  slot->submitted = Clock::now();
  if (auto sent = commands.submit(); !sent) return tl::make_unexpected(sent.error());
  // Set only once the work was submitted: a non-null `out` is what tells the later calls that this
  // slot has a result to collect.
  slot->out = pool_.take(out_width_, out_height_);
  std::shared_ptr<Picture> out = slot->out;
  if (pipelined_) return out;
  if (auto done = collect(*slot, true); !done) return tl::make_unexpected(done.error());
  return out;
}

// Waits for a slot's work and copies both planes out. `timed` is set only when scale waits at
// once; a pipelined slot is collected at some later call, and the time until then would say
// nothing about the work.
tl::expected<void, EnhanceError> ShaderScaler::collect(Slot& slot, bool timed) {
  // Cleared before the wait, so a failed slot no longer counts as pending and is not collected a
  // second time.
  std::shared_ptr<Picture> out = std::move(slot.out);
  slot.out.reset();
  auto waited = slot.commands->wait();
  // The clock is read before the copy to the picture, so wall_ms covers submission and GPU work
  // but not the memcpy.
  if (timed) {
    timing_.wall_ms +=
        std::chrono::duration<double, std::milli>(Clock::now() - slot.submitted).count();
  }
  if (!waited) {
    return tl::make_unexpected(
        EnhanceError("The upscaler's GPU work failed: " + waited.error().description));
  }
  const std::size_t luma_out = luma_bytes(out_width_, out_height_);
  std::memcpy(out->luma.data(), slot.down->data(), luma_out);
  std::memcpy(out->chroma.data(), slot.down->data() + luma_out, out->chroma.size() * 2);
  if (timed) {
    timing_.gpu_ms += slot.commands->gpu_ms();
    timing_.calls += 1;
  }
  return {};
}

tl::expected<void, EnhanceError> ShaderScaler::drain() {
  // Oldest first: the slot after the last one used was submitted before it.
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    // With next_slot_ at 1 and three slots, the order is 1, 2, 0.
    Slot& slot = slots_[(next_slot_ + k) % slots_.size()];
    if (!slot.out) continue;
    if (auto done = collect(slot, false); !done) return done;
  }
  return {};
}

// Times one method on a synthetic picture and gives nothing if the scaler cannot be made or a run
// fails. Of the 25 runs the first five are dropped as warm-up, and of the 20 sorted times the one
// at index 10 is returned, the upper of the middle two.
std::optional<double> ShaderScaler::median_ms_at(const std::string& name, int in_width,
                                                 int in_height, int out_width, int out_height) {
  auto scaler = make(ScaleMethod::parse(name), in_width, in_height, out_width, out_height);
  if (!scaler) return std::nullopt;
  Picture ramp = Picture::blank(in_width, in_height);
  auto fill = [](std::vector<std::uint16_t>& plane, int n) {
    for (std::size_t i = 0; i < plane.size(); ++i) {
      const auto g = static_cast<int>(i % static_cast<std::size_t>(n));
      // A ramp that repeats every n samples: for n = 1920 it climbs from 64 * 64 = 4096 to 939 *
      // 64 = 60096, which fits in 16 bits.
      plane[i] = static_cast<std::uint16_t>((64 + 876 * g / n) * 64);
    }
  };
  // A chroma row holds as many samples as a luma row: Cb and Cr of half as many positions.
  fill(ramp.luma, in_width);
  fill(ramp.chroma, in_width);
  std::vector<double> kept;
  double hopeless = INFINITY;
  int hopeless_runs = 0;
  for (int run = 0; run < 25; ++run) {
    if (!(*scaler)->scale(ramp)) return std::nullopt;
    const double ms = (*scaler)->take_ms(false);
    // A hopeless method is not timed two dozen times: past its first picture, which makes
    // the scaler's buffers, two runs far over every budget give the answer (two, so that
    // one stall of a busy machine does not decide it).
    if (run >= 1 && ms > kHopelessMs) {
      // The two slow runs need not follow each other, and the faster of them is returned.
      hopeless = std::min(hopeless, ms);
      if (++hopeless_runs == 2) return hopeless;
    }
    if (run >= 5) kept.push_back(ms);
  }
  std::sort(kept.begin(), kept.end());
  return kept[kept.size() / 2];
}

std::optional<double> ShaderScaler::median_ms(const std::string& name) {
  return median_ms_at(name, 1920, 1080, 3840, 2160);
}

}  // namespace sheenvale
