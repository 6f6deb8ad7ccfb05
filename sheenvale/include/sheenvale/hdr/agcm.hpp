#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/hdr/agcm_kernels.hpp"
#include "sheenvale/hdr/agcm_model.hpp"
#include "sheenvale/hdr/tone_params.hpp"
#include "sheenvale/nets/compute.hpp"
#include "sheenvale/nets/tensor_net.hpp"

namespace sheenvale {

/// What `Agcm::make` builds the stage for.
struct AgcmSetup {
  /// The output picture size (what `apply` writes).
  int width = 0;
  int height = 0;
  /// The size the networks read; the output size when absent.
  std::optional<int> source_width;
  std::optional<int> source_height;
  /// When given, the first half reads the output picture, shrunk by this whole factor when
  /// it is 2 or more.
  std::optional<int> shrink_from;
  ToneParams params;
  /// The model folder.
  std::filesystem::path dir;
  /// The process's device when absent.
  std::shared_ptr<gpu::Device> device;
};

/// "Vorelan Auto HDR" for one stream: turns SDR pictures (BT.709 or BT.601, 10-bit video
/// range 4:2:0) into HDR10 pictures (BT.2020, PQ) with a colour grading worked out afresh for
/// every picture. `begin` submits the first half (the networks on the first-half picture)
/// without waiting; `apply` grades an output-size picture with it. Used by one thread at a
/// time; a failed call leaves it usable.
class Agcm {
 public:
  /// Fails with an EnhanceError (see the model folder's texts, "No Metal device.", the
  /// kernels' compile errors, the buffers that cannot be made).
  static tl::expected<std::unique_ptr<Agcm>, EnhanceError> make(AgcmSetup setup);
  ~Agcm();
  Agcm(const Agcm&) = delete;
  Agcm& operator=(const Agcm&) = delete;

  /// The network the user chose (VORELAN_HDR_MODEL, else the "hdr-model" file), if any.
  static std::optional<std::string> model();
  /// The usable networks in the shader folder, in order of preference.
  static std::vector<std::string> networks();

  /// Submits the first half for `source`; an earlier pending one is dropped.
  tl::expected<void, EnhanceError> begin(const Picture& source);
  /// A new HDR picture of the output size from `picture`, graded with the first half of
  /// `source` (run here when none is pending for that very picture).
  tl::expected<std::shared_ptr<Picture>, EnhanceError> apply(const Picture& picture,
                                                             const Picture& source);

  /// New picture controls from the next picture on; refused (the old ones stay) when a
  /// control is not a finite number.
  tl::expected<void, EnhanceError> set_params(const ToneParams& params);

  hdr::PassParams pass_params() const;
  Shaping shaping() const { return params_.shaping(); }

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int source_width() const noexcept { return source_width_; }
  int source_height() const noexcept { return source_height_; }
  bool from_output() const noexcept { return from_output_; }
  int shrink() const noexcept { return shrink_; }
  bool salutu() const noexcept { return family_ == hdr::AgcmFamily::Salutu; }
  bool lutg() const noexcept { return family_ == hdr::AgcmFamily::Lutg; }
  bool has_unet() const noexcept { return unet_ != nullptr; }
  const std::string& folder() const noexcept { return folder_; }
  const ToneParams& params() const noexcept { return params_; }

  /// Device milliseconds of both halves summed over the pictures done, and their count.
  double gpu_ms() const noexcept { return gpu_ms_; }
  int calls() const noexcept { return calls_; }
  /// The mean ms a picture (0 without pictures) and a new period.
  double take_ms();

 private:
  Agcm() = default;
  struct Bound {
    std::uint32_t slot;
    const nets::NetBuffer* buffer;
  };
  tl::expected<void, EnhanceError> pass(nets::Recorder& rec, hdr::AgcmKernel kernel,
                                        const hdr::PassParams& p,
                                        std::initializer_list<Bound> bound, std::uint32_t x,
                                        std::uint32_t y, std::uint32_t z);
  tl::expected<void, EnhanceError> record_first_half();
  /// Where a per-picture array starts; 0 when the model lacks it.
  std::uint32_t offset(const std::string& name) const;

  int width_ = 0, height_ = 0, source_width_ = 0, source_height_ = 0;
  bool from_output_ = false;
  int shrink_ = 1;
  ToneParams params_;
  std::string folder_;
  hdr::AgcmFamily family_ = hdr::AgcmFamily::Lutg;
  std::map<std::string, std::uint32_t> offsets_;
  int lw_ = 0, lh_ = 0;

  std::shared_ptr<gpu::Device> device_;
  std::map<hdr::AgcmKernel, std::unique_ptr<nets::Kernel>> kernels_;
  std::unique_ptr<nets::TensorNet> unet_;
  std::unique_ptr<nets::Recorder> first_, second_;
  std::unique_ptr<nets::NetBuffer> weights_, acts0_, acts1_, scratch_, stats_, folded_, table_,
      bank_, tables_, maps_, mixed_, residual_, shrunk_y_, shrunk_c_, half_y_, half_c_, in_y_,
      in_c_, out_y_, out_c_, blank_;
  PicturePool pool_{6};

  /// The first-half picture the submitted first half was made for (compared by identity).
  const Picture* pending_ = nullptr;
  double gpu_ms_ = 0;
  int calls_ = 0;
};

}  // namespace sheenvale
