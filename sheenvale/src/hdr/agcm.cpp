/*
 * Converts a picture with colour tables that networks work out from a source picture, in two GPU
 * halves. begin() copies the source into a mapped buffer and submits the first half, which makes a
 * thumbnail, runs the networks and leaves either table_ or tables_ with mixed_, plus residual_
 * when a U-Net is present. apply() waits for that half, runs the second on the picture to convert
 * and copies the result out. make() prepares the kernels and buffers that both halves share. No
 * lock is taken here, so calls on one object must not overlap.
 */
#include "sheenvale/hdr/agcm.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "sheenvale/base/log.hpp"
#include "sheenvale/nets/half.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale {
namespace {

using hdr::AgcmKernel;
using hdr::PassParams;

constexpr std::uint32_t kThumbW = 240, kThumbH = 135;
// Equal to the first block's output, 120 x 68 cells of 16 channels at 4 bytes, the largest content
// acts0_ or acts1_ receives. The 240 x 135 thumbnail with 3 channels needs 388800.
constexpr std::size_t kActBytes = 522240;
constexpr std::size_t kBankPoints = 33 * 33 * 33;
constexpr std::size_t kGridPoints = 65 * 65 * 65;
constexpr std::size_t kMapCells = 30 * 16;
constexpr std::uint64_t kSalutuTableBytes = 6ull * 3 * kBankPoints * 4;
constexpr int kMaxSide = 16384;

tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

std::uint32_t u32(int v) { return static_cast<std::uint32_t>(v); }

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// Luma has one value per pixel and chroma half as many in total: 1920x1080 needs 2073600 and
// 1036800. The memcpy calls in begin() and apply() rely on this check for their lengths.
bool planes_fit(const Picture& p) {
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  return p.width > 0 && p.height > 0 && p.luma.size() == n && p.chroma.size() == n / 2;
}

bool even_size(int w, int h) {
  return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && w <= kMaxSide && h <= kMaxSide;
}

}  // namespace

std::optional<std::string> Agcm::model() { return hdr::chosen_model(); }

std::vector<std::string> Agcm::networks() {
  return hdr::usable_networks(shader_directory(), model());
}

Agcm::~Agcm() {
  // A pending first half still runs on buffers about to go.
  if (first_) (void)first_->wait();
}

tl::expected<std::unique_ptr<Agcm>, EnhanceError> Agcm::make(AgcmSetup setup) {
  std::unique_ptr<Agcm> a(new Agcm());
  a->width_ = setup.width;
  a->height_ = setup.height;
  a->source_width_ = setup.source_width.value_or(setup.width);
  a->source_height_ = setup.source_height.value_or(setup.height);
  // Without shrink_from, begin() expects a source-size picture. With it, begin() expects the
  // output-size picture, and a shrink_ of 2 or more adds the Shrink pass that brings it to source
  // size.
  a->from_output_ = setup.shrink_from.has_value();
  a->shrink_ = setup.shrink_from.value_or(1);
  a->params_ = setup.params;
  a->folder_ = setup.dir.filename().string();
  if (auto ok = a->params_.check(); !ok) return tl::make_unexpected(ok.error());
  if (!even_size(a->width_, a->height_) || !even_size(a->source_width_, a->source_height_) ||
      a->shrink_ < 1 || a->shrink_ > 16) {
    return fail("Vorelan Auto HDR takes even sizes up to 16384, not " +
                size_text(a->width_, a->height_) + " from " +
                size_text(a->source_width_, a->source_height_) + ".");
  }
  // Read unshrunk, the output picture is the networks' picture.
  if (a->from_output_ && a->shrink_ < 2 &&
      (a->source_width_ != a->width_ || a->source_height_ != a->height_)) {
    return fail("Vorelan Auto HDR reads the " + size_text(a->width_, a->height_) +
                " output picture unshrunk, not as " +
                size_text(a->source_width_, a->source_height_) + ".");
  }
  if (setup.device) {
    a->device_ = setup.device;
  } else {
    auto device = gpu::Device::shared();
    if (!device) {
      logf("agcm: no GPU for Vorelan Auto HDR: " + device.error().text());
      return fail("No Metal device.");
    }
    a->device_ = *device;
  }
  auto first = nets::Recorder::make(a->device_);
  auto second = nets::Recorder::make(a->device_);
  if (!first || !second) return fail("No Metal device.");
  a->first_ = std::move(*first);
  a->second_ = std::move(*second);

  auto model = hdr::AgcmModel::read(setup.dir);
  if (!model) return tl::make_unexpected(model.error());
  a->family_ = model->family;
  a->offsets_ = model->offsets;
  if (!model->folder.empty()) a->folder_ = model->folder;
  // Half the source size, rounded up to a multiple of 16: 1920x1080 gives 60 * 16 = 960 by 34 * 16
  // = 544.
  a->lw_ = static_cast<int>(ceil_div(u32(a->source_width_), 32) * 16);
  a->lh_ = static_cast<int>(ceil_div(u32(a->source_height_), 32) * 16);

  // The U-Net's buffers decide how its kernels store values; without it any choice does.
  const bool wanted_unet =
      model->has_unet() &&
      (a->device_->kind() != gpu::DeviceKind::Cpu ||
       static_cast<double>(a->source_width_) * a->source_height_ / 2073600.0 <= 1.01);
  // On a processor device the U-Net is tried up to about one 1920x1080 frame: that size gives 1.0
  // and passes, 2560x1440 gives 1.78 and does not.
  if (wanted_unet) {
    const std::vector<int> widths = {8, 16, 16, 32, 32};
    auto net = nets::TensorNet::make_agcm(a->device_, model->arrays, model->weights, widths, a->lw_,
                                          a->lh_);
    if (net && ((*net)->in_channels() != 32 || (*net)->out_channels() != 16)) {
      net = tl::make_unexpected(EnhanceError(
          "The U-Net takes " + std::to_string((*net)->in_channels()) + " channels and gives " +
          std::to_string((*net)->out_channels()) + "; Vorelan Auto HDR packs 32 and reads 16."));
    }
    // A U-Net that cannot run is not an error. unet_ stays null, and that null later decides the
    // kernels, the raw flag and the passes recorded.
    if (net) {
      a->unet_ = std::move(*net);
    } else {
      logf("agcm: the U-Net does not run here (" + net.error().text() + "); the tables alone");
    }
  }
  const nets::Precision unet_precision = a->unet_ ? a->unet_->precision() : nets::Precision::Single;

  // pass() looks kernels up with at(), which throws on a missing key, so this list has to cover
  // what record_first_half() and apply() dispatch under the same conditions.
  std::vector<AgcmKernel> kernels = {AgcmKernel::Means, AgcmKernel::Thumb, AgcmKernel::Pool9,
                                     AgcmKernel::Block, AgcmKernel::Stats};
  if (a->lutg()) {
    kernels.insert(kernels.end(), {AgcmKernel::Fold, AgcmKernel::Table, AgcmKernel::LutgMix});
  } else {
    kernels.insert(kernels.end(), {AgcmKernel::SalutuConv, AgcmKernel::SalutuMix});
  }
  kernels.push_back(AgcmKernel::Apply);
  if (a->shrink_ >= 2) kernels.push_back(AgcmKernel::Shrink);
  if (a->unet_) {
    kernels.insert(kernels.end(),
                   {AgcmKernel::UnetPack, AgcmKernel::UnetResidual, AgcmKernel::UnetApply});
  }
  for (AgcmKernel k : kernels) {
    auto made = hdr::make_agcm_kernel(a->device_, k, model->definitions, unet_precision);
    if (!made) return tl::make_unexpected(made.error());
    a->kernels_[k] = std::move(*made);
  }

  auto buffer = [&](std::unique_ptr<nets::NetBuffer>& to, std::size_t bytes,
                    nets::Storage storage) -> bool {
    auto b = nets::NetBuffer::make(a->device_, bytes, storage);
    if (!b) return false;
    to = std::move(*b);
    return true;
  };
  const std::size_t sw = u32(a->source_width_), sh = u32(a->source_height_);
  if (a->shrink_ >= 2 && !(buffer(a->shrunk_y_, sw * sh * 2, nets::Storage::Private) &&
                           buffer(a->shrunk_c_, sw * sh, nets::Storage::Private))) {
    return fail("No shrunk picture for the network.");
  }
  if (!buffer(a->weights_, std::max<std::size_t>(model->weights.size(), 4),
              nets::Storage::Shared)) {
    return fail("No weights buffer.");
  }
  std::memcpy(a->weights_->data(), model->weights.data(), model->weights.size());
  // scratch_ serves several passes and takes the larger need: 130560 values for the blocks, or
  // three per 8 x 8 source cell for Means. 1920x1080 needs 240 * 135 * 3 = 97200 and gets 130560;
  // 3840x2160 gets 388800.
  const std::size_t scratch = std::max<std::size_t>(
      130560, 3 * ceil_div(u32(a->source_width_), 8) *
                  static_cast<std::size_t>(ceil_div(u32(a->source_height_), 8)));
  // Must agree with the size begin() checks for, since begin() copies without a further bound.
  const int half_w = a->from_output_ ? a->width_ : a->source_width_;
  const int half_h = a->from_output_ ? a->height_ : a->source_height_;
  const std::size_t half_px = static_cast<std::size_t>(half_w) * half_h;
  const std::size_t out_px = static_cast<std::size_t>(a->width_) * a->height_;
  // Samples are two bytes, so luma takes 2 bytes per pixel and chroma, with half as many samples,
  // takes 1. The Shared buffers here are the ones the processor copies into or out of.
  if (!(buffer(a->acts0_, kActBytes, nets::Storage::Private) &&
        buffer(a->acts1_, kActBytes, nets::Storage::Private) &&
        buffer(a->stats_, 1024, nets::Storage::Private) &&
        buffer(a->folded_, 64, nets::Storage::Private) &&
        buffer(a->table_, kGridPoints * 16, nets::Storage::Private) &&
        buffer(a->scratch_, scratch * 4, nets::Storage::Private) &&
        buffer(a->blank_, 16, nets::Storage::Private) &&
        buffer(a->half_y_, half_px * 2, nets::Storage::Shared) &&
        buffer(a->half_c_, half_px, nets::Storage::Shared) &&
        buffer(a->in_y_, out_px * 2, nets::Storage::Shared) &&
        buffer(a->in_c_, out_px, nets::Storage::Shared) &&
        buffer(a->out_y_, out_px * 2, nets::Storage::Shared) &&
        buffer(a->out_c_, out_px, nets::Storage::Shared) &&
        (!a->lutg() || buffer(a->bank_, kBankPoints * 16, nets::Storage::Private)))) {
    return fail("No AGCM buffers.");
  }
  if (a->unet_ && !buffer(a->residual_, sw * sh * 16, nets::Storage::Private)) {
    return fail("No AGCM buffers.");
  }
  if (a->salutu()) {
    // The offset counts 4-byte values, hence the factor 4. The size test has to come before the
    // loop below, which reads kSalutuTableBytes from that point.
    auto it = a->offsets_.find("tables");
    if (it == a->offsets_.end() ||
        model->weights.size() < static_cast<std::uint64_t>(it->second) * 4 + kSalutuTableBytes) {
      return fail("agcm.json has no tables.");
    }
    // Table k's value for channel c at (R' r, G' g, B' b) goes to channel c of texel
    // (33k + r, g, b) of one 198 x 33 x 33 volume.
    std::vector<float> volume(6 * kBankPoints * 4, 0.0f);
    const std::byte* base = model->weights.data() + static_cast<std::size_t>(it->second) * 4;
    // Example: k 1, c 2, i 34 splits into r 1, g 1, b 0, reads value 5 * 35937 + 34 = 179719 and
    // writes (198 + 33 + 1) * 4 + 2 = 930. The fourth channel keeps its zero.
    for (std::size_t k = 0; k < 6; ++k) {
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < kBankPoints; ++i) {
          const std::size_t r = i % 33, g = (i / 33) % 33, b = i / (33 * 33);
          float v = 0;
          std::memcpy(&v, base + ((k * 3 + c) * kBankPoints + i) * 4, 4);
          volume[((b * 33 + g) * 198 + 33 * k + r) * 4 + c] = v;
        }
      }
    }
    if (!buffer(a->tables_, volume.size() * 4, nets::Storage::Private)) {
      return fail("No tables texture.");
    }
    if (!nets::write_buffer(a->device_, *a->tables_, std::as_bytes(std::span(volume)))) {
      return fail("No tables texture.");
    }
    if (!(buffer(a->maps_, kMapCells * 6 * 4, nets::Storage::Private) &&
          buffer(a->mixed_, kMapCells * 2 * 16, nets::Storage::Private))) {
      return fail("No weight maps.");
    }
  }
  if (a->unet_) {
    // Channels 24 to 31 of the U-Net's input are never written: they stay zero.
    if (auto b = a->first_->begin(); !b) return tl::make_unexpected(b.error());
    a->first_->zero(*a->unet_->input().buffer);
    if (auto r = a->first_->run(); !r) return tl::make_unexpected(r.error());
  }
  return a;
}

// An unknown name gives 0, which is also a possible position, so the names built in
// record_first_half() must match the model's spelling.
std::uint32_t Agcm::offset(const std::string& name) const {
  auto it = offsets_.find(name);
  return it == offsets_.end() ? 0 : it->second;
}

// Rejected parameters leave the old ones in place. Each half reads params_ when it is recorded, so
// a change between begin() and apply() reaches the second half alone.
tl::expected<void, EnhanceError> Agcm::set_params(const ToneParams& params) {
  if (auto ok = params.check(); !ok) return ok;
  params_ = params;
  return {};
}

// The common base for both halves; passes that need their own sizes and offsets fill them into a
// copy. raw is 1 exactly when apply() will use UnetApply.
PassParams Agcm::pass_params() const {
  PassParams p;
  p.w = u32(source_width_);
  p.h = u32(source_height_);
  p.tw = kThumbW;
  p.th = kThumbH;
  p.bt601 = params_.bt601 ? 1 : 0;
  const Shaping s = params_.shaping();
  p.strength = s.strength;
  p.contrast = s.contrast;
  p.white = 203;
  p.raw = unet_ ? 1 : 0;
  p.lw = u32(lw_);
  p.lh = u32(lh_);
  return p;
}

// Mean GPU time of both halves per successful apply() since the last call, followed by a reset:
// two calls of 4 and 6 ms give 5, and asking again at once gives 0.
double Agcm::take_ms() {
  const double mean = calls_ > 0 ? gpu_ms_ / calls_ : 0;
  gpu_ms_ = 0;
  calls_ = 0;
  return mean;
}

// x, y and z are grid sizes, rounded up to whole groups: 120 in groups of 8 makes 15, 121 makes
// 16, and 0 counts as 1. The dispatch may therefore reach past the grid asked for. The caller must
// have begun rec.
tl::expected<void, EnhanceError> Agcm::pass(nets::Recorder& rec, AgcmKernel kernel,
                                            const PassParams& p, std::initializer_list<Bound> bound,
                                            std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  std::array<const nets::NetBuffer*, hdr::kAgcmSlots> slots;
  // Slots not named, or bound with a null pointer, get blank_, so callers can list buffers that
  // this model family or an absent U-Net left unallocated.
  slots.fill(blank_.get());
  for (const Bound& b : bound) {
    if (b.buffer) slots[b.slot] = b.buffer;
  }
  const auto g = hdr::group_size(kernel);
  return rec.dispatch(*kernels_.at(kernel), slots, std::as_bytes(std::span(&p, 1)),
                      ceil_div(std::max(x, 1u), g[0]), ceil_div(std::max(y, 1u), g[1]),
                      ceil_div(std::max(z, 1u), g[2]));
}

// The order of passes matters throughout: they hand results on through scratch_, acts0_ and
// acts1_, which are overwritten several times. Nothing is begun or submitted here; begin() does
// both.
tl::expected<void, EnhanceError> Agcm::record_first_half() {
  nets::Recorder& rec = *first_;
  const PassParams base = pass_params();
  const std::uint32_t sw = base.w, sh = base.h;
  const nets::NetBuffer* luma = half_y_.get();
  const nets::NetBuffer* chroma = half_c_.get();
  const nets::NetBuffer* w = weights_.get();
  if (shrink_ >= 2) {
    PassParams p = base;
    p.ks = u32(shrink_);
    p.iw = u32(width_);
    p.ih = u32(height_);
    if (auto r = pass(rec, AgcmKernel::Shrink, p,
                      {{0, luma}, {1, chroma}, {2, shrunk_y_.get()}, {3, shrunk_c_.get()}}, sw / 2,
                      sh / 2, 1);
        !r) {
      return r;
    }
    luma = shrunk_y_.get();
    chroma = shrunk_c_.get();
  }
  PassParams p = base;
  // Means works on a grid of 8 x 8 cells, and Thumb turns that into the fixed 240 x 135 picture
  // whatever the source size. For 1920x1080 the grid is already 240 x 135.
  p.iw = ceil_div(sw, 8);
  p.ih = ceil_div(sh, 8);
  if (auto r = pass(rec, AgcmKernel::Means, p, {{0, luma}, {1, chroma}, {2, scratch_.get()}}, p.iw,
                    p.ih, 1);
      !r) {
    return r;
  }
  if (auto r = pass(rec, AgcmKernel::Thumb, p, {{0, scratch_.get()}, {1, acts0_.get()}}, kThumbW,
                    kThumbH, 1);
      !r) {
    return r;
  }
  if (salutu()) {
    struct Layer {
      std::uint32_t ci, co;
      bool pool;
      std::uint32_t ks;
      const nets::NetBuffer* in;
      const nets::NetBuffer* out;
    };
    // This chain may write scratch_ and acts1_ but not acts0_, whose thumbnail is read again by
    // the first block further down. Sizes run 240 x 135, 120 x 67, 60 x 33, 30 x 16 and then stay,
    // which gives the kMapCells that maps_ is sized for.
    const Layer layers[5] = {{3, 16, true, 3, acts0_.get(), scratch_.get()},
                             {16, 32, true, 3, scratch_.get(), acts1_.get()},
                             {32, 32, true, 3, acts1_.get(), scratch_.get()},
                             {32, 32, false, 3, scratch_.get(), acts1_.get()},
                             {32, 6, false, 1, acts1_.get(), maps_.get()}};
    std::uint32_t iw = kThumbW, ih = kThumbH;
    for (int i = 0; i < 5; ++i) {
      const Layer& l = layers[i];
      PassParams q = base;
      q.ci = l.ci;
      q.co = l.co;
      q.pool = l.pool ? 1 : 0;
      q.ks = l.ks;
      q.iw = iw;
      q.ih = ih;
      q.ow = l.pool ? iw / 2 : iw;
      q.oh = l.pool ? ih / 2 : ih;
      const std::string s = "spatial" + std::to_string(i);
      q.off_w = offset(s + ".weight");
      q.off_b = offset(s + ".bias");
      if (auto r = pass(rec, AgcmKernel::SalutuConv, q, {{0, l.in}, {1, l.out}, {2, w}}, q.ow, q.oh,
                        q.co);
          !r) {
        return r;
      }
      iw = q.ow;
      ih = q.oh;
    }
  }
  const std::uint32_t channels[6] = {3, 16, 32, 64, 128, 128};
  std::uint32_t iw = kThumbW, ih = kThumbH;
  const nets::NetBuffer* acts[2] = {acts0_.get(), acts1_.get()};
  // Declared outside the loop because the passes after it use the last block's values, 128
  // channels at 8 x 5. Halving rounds up here, unlike in the spatial layers: 135, 68, 34, 17, 9,
  // 5.
  PassParams q = base;
  for (int i = 0; i < 5; ++i) {
    q = base;
    q.ci = channels[i];
    q.co = channels[i + 1];
    q.iw = iw;
    q.ih = ih;
    q.ow = ceil_div(iw, 2);
    q.oh = ceil_div(ih, 2);
    const std::string b = "cond" + std::to_string(i);
    q.off_w = offset(b + ".weight");
    q.off_b = offset(b + ".bias");
    // From the second block on, Pool9 uses the stats_ taken from the previous block's output, so
    // norm0 goes with cond1.
    if (i >= 1) {
      const std::string n = "norm" + std::to_string(i - 1);
      q.norm_in = 1;
      q.off_g = offset(n + ".weight");
      q.off_beta = offset(n + ".bias");
    }
    // acts0_ and acts1_ swap roles from block to block. The fifth block, i = 4, reads acts0_ and
    // writes acts1_, which is why last is acts[1]; an even number of blocks would end in acts0_.
    const nets::NetBuffer* in = acts[i % 2];
    const nets::NetBuffer* out = acts[(i + 1) % 2];
    if (auto r = pass(rec, AgcmKernel::Pool9, q,
                      {{0, in}, {1, scratch_.get()}, {2, stats_.get()}, {3, w}}, q.ow, q.oh, q.ci);
        !r) {
      return r;
    }
    if (auto r = pass(rec, AgcmKernel::Block, q, {{0, scratch_.get()}, {1, out}, {2, w}}, q.ow,
                      q.oh, q.co);
        !r) {
      return r;
    }
    // No block follows the fifth, so its statistics are not taken.
    if (i < 4) {
      if (auto r = pass(rec, AgcmKernel::Stats, q, {{0, out}, {1, stats_.get()}}, q.co * 256, 1, 1);
          !r) {
        return r;
      }
    }
    iw = q.ow;
    ih = q.oh;
  }
  const nets::NetBuffer* last = acts[1];
  if (salutu()) {
    // Replaces the U-Net size from pass_params() with the 30 x 16 size of maps_.
    PassParams m = q;
    m.lw = 30;
    m.lh = 16;
    if (auto r = pass(rec, AgcmKernel::SalutuMix, m,
                      {{0, last}, {1, w}, {2, maps_.get()}, {3, mixed_.get()}}, 256, 1, 1);
        !r) {
      return r;
    }
  } else {
    if (auto r = pass(rec, AgcmKernel::Fold, q, {{0, last}, {1, w}, {2, folded_.get()}}, 256, 1, 1);
        !r) {
      return r;
    }
    // 141 * 256 = 36096 is the first multiple of 256 to cover the 35937 points of bank_. In the
    // next pass 1073 * 256 = 274688 does the same for the 274625 points of table_.
    if (auto r = pass(rec, AgcmKernel::LutgMix, base,
                      {{0, folded_.get()}, {1, w}, {2, bank_.get()}}, 141 * 256, 1, 1);
        !r) {
      return r;
    }
    if (auto r = pass(rec, AgcmKernel::Table, base, {{0, bank_.get()}, {1, table_.get()}},
                      1073 * 256, 1, 1);
        !r) {
      return r;
    }
  }
  // Has to follow the table passes, as UnetPack is bound to their results. The buffers of the
  // other model family are null here or not filled by this run.
  if (unet_) {
    if (auto r = pass(rec, AgcmKernel::UnetPack, base,
                      {{0, luma},
                       {1, chroma},
                       {4, table_.get()},
                       {5, tables_.get()},
                       {6, mixed_.get()},
                       {7, unet_->input().buffer.get()}},
                      base.lw, base.lh, 1);
        !r) {
      return r;
    }
    if (auto r = unet_->encode(rec); !r) return r;
    if (auto r = pass(rec, AgcmKernel::UnetResidual, base,
                      {{0, unet_->output().buffer.get()}, {1, residual_.get()}}, sw, sh, 1);
        !r) {
      return r;
    }
  }
  return {};
}

// Returns once the work is submitted, without waiting for it. pending_ is cleared first, so a
// failure at a later step leaves no first half for apply() to pick up.
tl::expected<void, EnhanceError> Agcm::begin(const Picture& source) {
  pending_ = nullptr;
  const int ew = from_output_ ? width_ : source_width_;
  const int eh = from_output_ ? height_ : source_height_;
  if (source.width != ew || source.height != eh || !planes_fit(source)) {
    return fail("Vorelan Auto HDR was made for a " + size_text(ew, eh) +
                " first-half picture, not " + size_text(source.width, source.height) + ".");
  }
  // Waits for the work of a dropped first half before its buffers are written again.
  if (auto b = first_->begin(); !b) return fail("No command buffer.");
  std::memcpy(half_y_->data(), source.luma.data(), source.luma.size() * 2);
  std::memcpy(half_c_->data(), source.chroma.data(), source.chroma.size() * 2);
  if (auto r = record_first_half(); !r) {
    (void)first_->run();
    return fail("Vorelan Auto HDR failed: " + r.error().text());
  }
  if (auto s = first_->submit(); !s) return fail("Vorelan Auto HDR failed: " + s.error().text());
  // Only the address is kept, as a mark for apply(). The pixels were copied above, so changing the
  // source afterwards has no effect on this half.
  pending_ = &source;
  return {};
}

tl::expected<std::shared_ptr<Picture>, EnhanceError> Agcm::apply(const Picture& picture,
                                                                 const Picture& source) {
  // Compares addresses, not pixels. If the pending half is not for this object, it is started
  // here, and this call then waits for all of it.
  if (pending_ != &source) {
    if (auto b = begin(source); !b) return tl::make_unexpected(b.error());
  }
  if (pending_ == nullptr) return fail("Vorelan Auto HDR's first half did not start.");
  // A first half serves one apply(), even if a later step fails; a second call with the same
  // source computes it again.
  pending_ = nullptr;
  if (auto w = first_->wait(); !w) return fail("Vorelan Auto HDR failed: " + w.error().text());
  const double first_ms = first_->gpu_ms();
  if (picture.width != width_ || picture.height != height_ || !planes_fit(picture)) {
    return fail("Vorelan Auto HDR makes " + size_text(width_, height_) + " pictures, not " +
                size_text(picture.width, picture.height) + ".");
  }
  std::memcpy(in_y_->data(), picture.luma.data(), picture.luma.size() * 2);
  std::memcpy(in_c_->data(), picture.chroma.data(), picture.chroma.size() * 2);
  if (auto b = second_->begin(); !b) return fail("No command buffer.");
  PassParams p = pass_params();
  p.ow = u32(width_);
  p.oh = u32(height_);
  const AgcmKernel kernel = unet_ ? AgcmKernel::UnetApply : AgcmKernel::Apply;
  // The list names the buffers of both model families, and pass() puts blank_ where one is null.
  // The grid has one step per 2 x 2 output pixels.
  auto recorded = pass(*second_, kernel, p,
                       {{0, in_y_.get()},
                        {1, in_c_.get()},
                        {2, out_y_.get()},
                        {3, out_c_.get()},
                        {4, table_.get()},
                        {5, tables_.get()},
                        {6, mixed_.get()},
                        {7, residual_.get()}},
                       u32(width_ / 2), u32(height_ / 2), 1);
  if (!recorded) {
    (void)second_->run();
    return fail("Vorelan Auto HDR failed: " + recorded.error().text());
  }
  if (auto r = second_->run(); !r) return fail("Vorelan Auto HDR failed: " + r.error().text());
  std::shared_ptr<Picture> out = pool_.take(width_, height_);
  if (!out) return fail("No HDR pixel buffer.");
  std::memcpy(out->luma.data(), out_y_->data(), out->luma.size() * 2);
  std::memcpy(out->chroma.data(), out_c_->data(), out->chroma.size() * 2);
  // Counted only on success, so calls_ matches the time added.
  gpu_ms_ += first_ms + second_->gpu_ms();
  calls_ += 1;
  return out;
}

}  // namespace sheenvale
