#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/nets/compute.hpp"
#include "sheenvale/nets/rife_tensor.hpp"

namespace sheenvale::interpolate {

/// One eye's rectangle in a picture, luma pixels.
struct EyeRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const EyeRect&) const = default;
};

/// The eyes of a layout: "sbs…" two side by side (each width / 2 rounded down to even), "ou…"
/// two over and under (height / 2 rounded down to even), anything else one eye.
std::vector<EyeRect> eye_rects(int width, int height, std::string_view layout);

/// The work size of an eye of w × h: one of the seven sizes the network is made for.
std::pair<int, int> work_size(int w, int h);

/// (kr, kb) of a colour matrix name: BT.601 and BT.2020 by name, BT.709 otherwise.
std::pair<float, float> coefficients(const std::optional<std::string>& matrix);

/// The synthetic picture of the start-up timing: 24-pixel tiles with fine texture, moved
/// `shift` pixels sideways; neutral chroma.
Picture moving_pattern(int width, int height, int shift);

/// Presentation times of the two pictures of a call.
using Times = std::pair<double, double>;

/// The frame interpolator of one stream set-up: makes in-between pictures of `width` ×
/// `height` pictures with the "rife-lite" network on the GPU, each eye of a stereo layout on
/// its own. Used by one thread at a time; it holds no lock. Its only process-wide state is
/// the cache of networks by work size (under a lock of its own).
class Interpolator {
 public:
  /// Builds everything or fails. `units` "tensor" asks for the GPU network; any other text for
  /// Core ML, which this system does not have; absent: VORELAN_ENHANCE_RIFE_UNITS, then the
  /// engine the start-up timing preferred.
  static tl::expected<std::unique_ptr<Interpolator>, EnhanceError> make(
      int width, int height, std::string layout, std::optional<std::string> units = std::nullopt);
  ~Interpolator();
  Interpolator(const Interpolator&) = delete;
  Interpolator& operator=(const Interpolator&) = delete;

  /// A GPU device exists and the network's weights are found.
  static bool supported();
  /// "rife/rife-lite.mlmodelc" in the shader folder when it exists.
  static std::optional<std::filesystem::path> model_url();
  /// Median ms of one in-between picture of a 1080p eye here; nothing when unsupported or
  /// when the timing fails. Never fails.
  static std::optional<double> median_ms();

  /// The in-between picture at `at` of the way from `a` to `b` (both `width` × `height`,
  /// 10-bit 4:2:0), or nothing after logging why (the caller repeats a picture). `times`
  /// only tells that `a` is the previous call's `b`, whose prepared data is then reused.
  std::shared_ptr<const Picture> between(const std::shared_ptr<const Picture>& a,
                                         const std::shared_ptr<const Picture>& b, double at,
                                         std::optional<Times> times = std::nullopt);
  /// The same with the failure as a value (not logged).
  tl::expected<std::shared_ptr<const Picture>, EnhanceError> try_between(
      const std::shared_ptr<const Picture>& a, const std::shared_ptr<const Picture>& b, double at,
      std::optional<Times> times = std::nullopt);

  /// The per-stage means since the last call ("pack 0.41, head 1.02, ... ms"), then resets
  /// them; empty when nothing was profiled (VORELAN_RIFE_PROFILE "1" or "whole").
  std::string profile();

  /// The colour matrix of the pictures (their YCbCr matrix name), for the network's R'G'B'.
  void set_matrix(std::optional<std::string> matrix) { matrix_ = std::move(matrix); }

  /// Timing of successful calls since the owner last reset them.
  double spent_ms() const noexcept { return spent_ms_; }
  std::int64_t calls() const noexcept { return calls_; }
  /// In-between pictures that found a scene cut in any eye.
  std::int64_t cuts() const noexcept { return cuts_; }
  void reset_spent() noexcept {
    spent_ms_ = 0;
    calls_ = 0;
  }
  void reset_cuts() noexcept { cuts_ = 0; }

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  const std::string& layout() const noexcept { return layout_; }
  int work_width() const noexcept { return work_w_; }
  int work_height() const noexcept { return work_h_; }
  const std::vector<EyeRect>& eyes() const noexcept { return eyes_; }
  /// Whether pictures other than the half-way one can be made (always, on the GPU network).
  bool model_takes_time() const noexcept { return model_takes_time_; }
  bool has_tensor() const noexcept { return tensor_ != nullptr; }

 private:
  Interpolator() = default;
  struct Kept {
    std::shared_ptr<const Picture> buffer;
    std::optional<double> key;
    int slot = 0;
  };
  tl::expected<void, EnhanceError> check(const Picture& p) const;
  void upload(const Picture& p, int slot);
  tl::expected<void, EnhanceError> split(const char* stage);

  int width_ = 0;
  int height_ = 0;
  std::string layout_;
  int work_w_ = 0;
  int work_h_ = 0;
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<nets::RifeTensor> tensor_;
  std::unique_ptr<nets::RifeNet> net_;
  std::unique_ptr<nets::Recorder> recorder_;
  std::unique_ptr<nets::Kernel> picture8_;
  std::unique_ptr<nets::Kernel> luma_;
  std::unique_ptr<nets::Kernel> chroma_;
  std::unique_ptr<PicturePool> pool_;
  std::vector<EyeRect> eyes_;
  /// Flow (4 planes an eye) and mask (1 plane an eye) at the work size, all eyes.
  std::unique_ptr<nets::NetBuffer> flow_;
  std::unique_ptr<nets::NetBuffer> mask_;
  std::unique_ptr<nets::NetBuffer> sums_;
  /// The picture planes of each slot (16-bit samples, as the pictures hold them), and the
  /// output's.
  std::array<std::unique_ptr<nets::NetBuffer>, 2> luma_in_;
  std::array<std::unique_ptr<nets::NetBuffer>, 2> chroma_in_;
  std::unique_ptr<nets::NetBuffer> luma_out_;
  std::unique_ptr<nets::NetBuffer> chroma_out_;
  std::optional<Kept> kept_;
  std::optional<std::string> matrix_;
  bool model_takes_time_ = true;
  bool profiling_ = false;
  bool profiling_whole_ = false;
  double spent_ms_ = 0;
  std::int64_t calls_ = 0;
  std::int64_t cuts_ = 0;
  std::map<std::string, double> stage_ms_;
  std::int64_t stage_calls_ = 0;
};

}  // namespace sheenvale::interpolate
