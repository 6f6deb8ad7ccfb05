#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/compute.hpp"

namespace sheenvale::hdr {

/// The kernels of the automatic HDR stage. Each is compiled from the one fixed source with the
/// model's definitions in front of it.
enum class AgcmKernel {
  Means,
  Shrink,
  Thumb,
  Pool9,
  Block,
  Stats,
  Fold,
  LutgMix,
  Table,
  SalutuConv,
  SalutuMix,
  Apply,
  UnetPack,
  UnetResidual,
  UnetApply,
};

/// The pass parameters every kernel reads (push constants). Picture buffers carry no size,
/// so the shrink pass takes the picture it shrinks in `iw` × `ih` and the apply passes the
/// output size in `ow` × `oh`.
struct PassParams {
  std::uint32_t w = 0, h = 0, tw = 240, th = 135;
  std::uint32_t ci = 0, co = 0, ih = 0, iw = 0, oh = 0, ow = 0;
  std::uint32_t off_w = 0, off_b = 0, off_g = 0, off_beta = 0, norm_in = 0, bt601 = 0;
  float strength = 1, white = 203, contrast = 1;
  std::uint32_t raw = 0, lw = 0, lh = 0, pool = 0, ks = 0;
};
static_assert(sizeof(PassParams) == 96);

/// Every kernel binds eight storage buffers; the ones a kernel reads and writes, by slot:
/// means: 0 luma, 1 chroma, 2 means · shrink: 0 luma, 1 chroma, 2 shrunk luma, 3 shrunk chroma
/// · thumb: 0 means, 1 thumbnail · pool9: 0 input, 1 pooled, 2 statistics, 3 weights · block:
/// 0 pooled, 1 output, 2 weights · stats: 0 block output, 1 statistics · fold: 0 block output,
/// 1 weights, 2 folded · lutg_mix: 0 folded, 1 weights, 2 mixed bank · table: 0 mixed bank,
/// 1 table · salutu_conv: 0 input, 1 output, 2 weights · salutu_mix: 0 block output,
/// 1 weights, 2 spatial maps, 3 mixed maps · apply and U-Net apply: 0 luma, 1 chroma, 2 luma
/// out, 3 chroma out, 4 table, 5 tables, 6 mixed maps, 7 residual · U-Net pack: 0 luma,
/// 1 chroma, 4 table, 5 tables, 6 mixed maps, 7 the U-Net's input · U-Net residual: 0 the
/// U-Net's output, 1 residual. Luma planes are 16-bit samples two to a word, chroma one Cb,
/// Cr pair a word; tables, maps and the residual are vec4s.
inline constexpr std::uint32_t kAgcmSlots = 8;

const char* kernel_name(AgcmKernel kernel) noexcept;
/// The threads of one group.
std::array<std::uint32_t, 3> group_size(AgcmKernel kernel) noexcept;
/// The GLSL text of `kernel`: the version line, the kernel's selector, `definitions`, the
/// fixed source. `unet` is how the U-Net's buffers store values.
std::string agcm_source(AgcmKernel kernel, const std::string& definitions, nets::Precision unet);
/// The kernel compiled and made into a pipeline; a compile error fails with its text.
tl::expected<std::unique_ptr<nets::Kernel>, EnhanceError> make_agcm_kernel(
    std::shared_ptr<gpu::Device> device, AgcmKernel kernel, const std::string& definitions,
    nets::Precision unet);

}  // namespace sheenvale::hdr
