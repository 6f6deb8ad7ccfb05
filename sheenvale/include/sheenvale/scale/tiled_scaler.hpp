#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/gpu/commands.hpp"
#include "sheenvale/gpu/image.hpp"
#include "sheenvale/gpu/pipeline.hpp"
#include "sheenvale/scale/picture_scaler.hpp"

namespace sheenvale {

/// One tile of the plan, in input luma pixels, every value even: its top-left corner and its
/// core, the half-open rectangle [core_min, core_max) that only this tile writes back. Laid
/// out as the kernels read it: three pairs of 32-bit integers, 24 bytes.
struct Tile {
  std::int32_t origin[2] = {0, 0};
  std::int32_t core_min[2] = {0, 0};
  std::int32_t core_max[2] = {0, 0};
  bool operator==(const Tile&) const = default;
};
static_assert(sizeof(Tile) == 24);

/// What the frame processor takes at scale factor 2: the longest side and the most pixels.
struct TileLimits {
  int max_dimension = 0;
  std::int64_t max_pixels = 0;
};

/// How a picture is cut: `columns` × `rows` tiles of one size, row by row, left to right.
struct TilePlan {
  int columns = 0;
  int rows = 0;
  int tile_width = 0;
  int tile_height = 0;
  std::vector<Tile> tiles;
};

/// The side of `count` tiles over `length` pixels overlapping by `overlap`: the band plus twice
/// the overlap (nothing for a single tile), rounded up to a multiple of 16. Nothing when that
/// exceeds `length` (no limit lets it through).
std::optional<int> tile_side(int length, int count, int overlap);

/// The fewest tiles under `limits`: columns first, then rows, then rows added until a tile
/// holds few enough pixels; `tiles` stays empty. Fails with "No tile width fits." or "No tile
/// height fits." (also when no count of rows up to 63 gets under the pixel limit).
tl::expected<TilePlan, EnhanceError> tile_grid(int in_width, int in_height, int overlap,
                                               const TileLimits& limits);

/// Fills `plan.tiles`: the picture cut into even bands, each tile centred on its band (its
/// core) and kept inside the picture. Fails with "Tile c,r does not cover its core.".
tl::expected<void, EnhanceError> place_tiles(TilePlan& plan, int in_width, int in_height);

/// `tile_grid` and then `place_tiles`.
tl::expected<TilePlan, EnhanceError> plan_tiles(int in_width, int in_height, int overlap,
                                                const TileLimits& limits);

/// The platform's low-latency super-resolution frame processor (VideoToolbox's on the Mac). It
/// doubles 8-bit 4:2:0 tiles inside the caller's command buffer. This system has none: the
/// scaler reports it unavailable; tests give one of their own.
class SuperResolutionProcessor {
 public:
  virtual ~SuperResolutionProcessor() = default;
  virtual bool supported() const = 0;
  /// The limits at scale factor 2; nothing when the platform does not report them.
  virtual std::optional<TileLimits> limits() const = 0;
  /// The scale factors offered for tiles of this size.
  virtual std::vector<int> factors(int tile_width, int tile_height) const = 0;
  /// The configuration for this tile size takes 8-bit bi-planar 4:2:0 video range.
  virtual bool offers_420v(int tile_width, int tile_height) const = 0;
  virtual tl::expected<void, EnhanceError> start(int tile_width, int tile_height) = 0;
  /// Records one tile's doubling: `source` planes (R8Unorm luma, RG8Unorm chroma, tile size)
  /// into `destination` planes of twice the size, at presentation time `pts` seconds.
  virtual tl::expected<void, EnhanceError> encode(
      gpu::Commands& commands, const gpu::Image& source_luma, const gpu::Image& source_chroma,
      const gpu::Image& destination_luma, const gpu::Image& destination_chroma, double pts) = 0;
  /// Ends the processing run.
  virtual void stop() = 0;
};

/// The frame processor of this platform: none here.
std::unique_ptr<SuperResolutionProcessor> platform_super_resolution();

/// Doubles 10-bit 4:2:0 pictures with the frame processor, tile by tile: each tile is cropped
/// and reduced to 8 bits, doubled, and its core widened back to 10 bits into the output, all in
/// one command buffer. Used by the bench only, from one thread.
class VTTiledScaler final : public BenchScaler {
 public:
  /// Fails with an EnhanceError: an output that is not exactly twice the input, no processor
  /// ("VTLowLatencySuperResolutionScaler is not supported here."), its limits, factors and
  /// formats, the tile plan, the device or the kernels. `processor` absent: the platform's.
  static tl::expected<std::unique_ptr<VTTiledScaler>, EnhanceError> make(
      int in_width, int in_height, int out_width, int out_height, int overlap,
      std::unique_ptr<SuperResolutionProcessor> processor = platform_super_resolution());
  /// Stops the frame processor.
  ~VTTiledScaler() override;

  /// "VT low-latency 2x, <columns>x<rows> tiles of <w>x<h>, overlap <overlap>".
  std::string description() const override { return description_; }
  bool pipelined() const override { return pipelined_; }
  void set_pipelined(bool on) override { pipelined_ = on; }
  ScaledPicture scale(const Picture& in) override;
  tl::expected<void, EnhanceError> drain() override;
  std::pair<double, double> take_both() override { return timing_.take_both(); }

  const TilePlan& plan() const noexcept { return plan_; }

 private:
  struct TileImages {
    std::unique_ptr<gpu::Image> source_luma, source_chroma, destination_luma, destination_chroma;
  };

  VTTiledScaler() = default;
  tl::expected<void, EnhanceError> collect(bool timed);

  std::string description_;
  int in_width_ = 0, in_height_ = 0, out_width_ = 0, out_height_ = 0;
  TilePlan plan_;
  std::unique_ptr<SuperResolutionProcessor> processor_;
  bool started_ = false;
  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<gpu::Pipeline> crop_luma_, crop_chroma_, place_luma_, place_chroma_;
  std::unique_ptr<gpu::Commands> commands_;
  std::unique_ptr<gpu::Buffer> up_, down_;
  std::unique_ptr<gpu::Image> in_luma_, in_chroma_, out_luma_, out_chroma_;
  std::vector<TileImages> tile_images_;
  PicturePool pool_{6};
  std::shared_ptr<Picture> pending_;
  std::chrono::steady_clock::time_point submitted_;
  std::int64_t frame_index_ = 0;
  ScaleTiming timing_;
  bool pipelined_ = false;
};

}  // namespace sheenvale
