/*
 * Doubles a 4:2:0 picture by cutting it into overlapping tiles, running a super-resolution
 * processor on each, and joining the results. tile_grid picks the tile counts and one shared tile
 * size, and place_tiles gives each tile an origin and a core; the cores meet without overlapping,
 * and only they are written out. VTTiledScaler::make allocates buffers, images and kernels up
 * front. scale records crop, encode and place for the tiles into a single command buffer, and
 * collect waits for it and copies the result out. A pipelined picture stays in pending_ until the
 * next scale or a drain.
 */
#include "sheenvale/scale/tiled_scaler.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

// Rows and columns are searched up to this count; beyond it a tile is too small to be worth a
// frame processor's call.
constexpr int kMostTiles = 63;

// The four kernels, one per KERNEL value: 1 crops luma, 2 crops chroma, 3 places luma, 4 places
// chroma. Crops read the 10-bit input and write 8-bit tiles; places read the doubled tile and
// write its core, widened to 10 bits, into the output.
constexpr const char* kTileKernels = R"(#version 450
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(binding = 0, TARGET_FORMAT) uniform writeonly image2D dst;
layout(binding = 1) uniform sampler2D src;
layout(push_constant) uniform TileData { ivec2 origin; ivec2 core_min; ivec2 core_max; } tile;

// 10-bit code held in the top bits of a 16-bit sample, to an 8-bit code, as unorm values.
// The 10-bit code is made whole first: a code halfway between two 8-bit steps must round up,
// not fall either way on the float error of the division.
vec4 to_eight(vec4 v) {
  vec4 code = floor(v * (65535.0 / 64.0) + 0.5);
  return clamp(floor((code + 2.0) / 4.0), 0.0, 255.0) / 255.0;
}
vec4 to_ten(vec4 v) {
  vec4 code = floor(v * 255.0 + 0.5) * 4.0;
  return code * 64.0 / 65535.0;
}

void main() {
  ivec2 g = ivec2(gl_GlobalInvocationID.xy);
#if KERNEL == 1 || KERNEL == 2
  if (any(greaterThanEqual(g, imageSize(dst)))) return;
#if KERNEL == 1
  ivec2 at = g + tile.origin;
#else
  ivec2 at = g + tile.origin / 2;
#endif
  imageStore(dst, g, to_eight(texelFetch(src, at, 0)));
#else
#if KERNEL == 3
  ivec2 p = g + 2 * tile.core_min;
  if (any(greaterThanEqual(p, 2 * tile.core_max))) return;
  ivec2 at = p - 2 * tile.origin;
#else
  ivec2 p = g + tile.core_min;
  if (any(greaterThanEqual(p, tile.core_max))) return;
  ivec2 at = p - tile.origin;
#endif
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  imageStore(dst, p, to_ten(texelFetch(src, at, 0)));
#endif
}
)";

// The value of which selects a KERNEL branch and must be 1 to 4. In the crops, code 2 becomes (2 +
// 2) / 4 = 1 while code 1 becomes 0, and code 1023 reaches 256 and is clamped to 255. The places
// multiply by four, so 255 comes back as 1020.
tl::expected<std::unique_ptr<gpu::Pipeline>, EnhanceError> kernel(
    const std::shared_ptr<gpu::Device>& device, int which, const char* format) {
  auto spirv = gpu::compile_glsl(kTileKernels, "tiles.comp",
                                 {{"KERNEL", std::to_string(which)}, {"TARGET_FORMAT", format}});
  if (!spirv) {
    return tl::make_unexpected(EnhanceError("The tile kernels did not compile: " + spirv.error()));
  }
  // The shader reads the bytes of Tile as its TileData block, so both must keep the same fields in
  // the same order. The group size of 16 is also the divisor scale uses for its dispatches.
  return gpu::Pipeline::make(device, *spirv, gpu::Layout{1, sizeof(Tile)}, 16, 16);
}

// Planes are tightly packed 16-bit samples: one per luma pixel, and two per chroma pixel at half
// the width and height. A 1920x1080 picture takes 4147200 and 2073600 bytes. The cast precedes the
// product, so the multiplication is done in size_t.
std::size_t luma_bytes(int w, int h) { return static_cast<std::size_t>(w) * h * 2; }
std::size_t chroma_bytes(int w, int h) { return static_cast<std::size_t>(w / 2) * (h / 2) * 4; }

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// The smallest count from 1 whose side fits: one tile only when it fits the processor's
// longest side, more only within the picture too.
std::optional<int> tile_count(int length, int overlap, int max_dimension) {
  if (auto one = tile_side(length, 1, overlap); one && *one <= max_dimension) return 1;
  // With length 1920, overlap 32 and a limit of 1024, one tile is too long at 1920, and n = 2 fits
  // with a side of exactly 1024.
  for (int n = 2; n <= kMostTiles; ++n) {
    auto s = tile_side(length, n, overlap);
    if (s && *s <= std::min(length, max_dimension)) return n;
  }
  return std::nullopt;
}

std::int64_t even(std::int64_t v) { return v / 2 * 2; }

}  // namespace

// Takes the length's share rounded up, adds the overlap on both sides if there are several tiles,
// and rounds up to a multiple of 16. 1920 in two with overlap 32 gives 960 + 64 = 1024. 1080 as
// one tile would round up to 1088, longer than the picture, so there is no result; in two it gives
// 604, rounded to 608.
std::optional<int> tile_side(int length, int count, int overlap) {
  if (length <= 0 || count <= 0) return std::nullopt;
  // 64-bit: a large overlap from the command line must not wrap.
  std::int64_t s = (static_cast<std::int64_t>(length) + count - 1) / count;
  if (count >= 2) s += 2 * static_cast<std::int64_t>(overlap);
  s = (s + 15) / 16 * 16;
  // Staying within length, itself an int, also keeps the narrowing cast below from losing bits.
  if (s <= 0 || s > length) return std::nullopt;
  return static_cast<int>(s);
}

// Settles only the counts and the shared tile size; place_tiles fills in the tiles. The width is
// fixed first, so the pixel limit is met by adding rows and never columns.
tl::expected<TilePlan, EnhanceError> tile_grid(int in_width, int in_height, int overlap,
                                               const TileLimits& limits) {
  TilePlan plan;
  auto columns = tile_count(in_width, overlap, limits.max_dimension);
  if (!columns) return tl::make_unexpected(EnhanceError("No tile width fits."));
  auto rows = tile_count(in_height, overlap, limits.max_dimension);
  if (!rows) return tl::make_unexpected(EnhanceError("No tile height fits."));
  plan.columns = *columns;
  plan.rows = *rows;
  const std::int64_t width = *tile_side(in_width, plan.columns, overlap);
  // Rows are added while a tile holds too many pixels; a count that never gets there ends
  // here rather than adding rows for ever.
  for (;;) {
    auto height = tile_side(in_height, plan.rows, overlap);
    // For 1920x1080 with overlap 32, a longest side of 1024 and at most 600000 pixels, two rows
    // give 1024 * 608 = 622592, which is too many. Three rows give a height of 432 and 442368
    // pixels, so the loop stops there. The product is 64-bit because width is.
    if (height && width * *height <= limits.max_pixels) {
      plan.tile_height = *height;
      break;
    }
    if (plan.rows >= kMostTiles) return tl::make_unexpected(EnhanceError("No tile height fits."));
    plan.rows += 1;
  }
  plan.tile_width = static_cast<int>(width);
  return plan;
}

// Needs the counts and tile size from tile_grid. Tiles are appended row by row, and the list is
// cleared first so that a repeated call does not add to an old one. On failure the list may be
// partly filled.
tl::expected<void, EnhanceError> place_tiles(TilePlan& plan, int in_width, int in_height) {
  plan.tiles.clear();
  const std::int64_t n = plan.columns, m = plan.rows;
  const std::int64_t tw = plan.tile_width, th = plan.tile_height;
  // Centres a tile on its core, then shifts it to lie inside the picture. For the lower of two
  // rows of 1080, the core 540 to 1080 and side 608 give 810 - 304 = 506, pulled back to 472 so
  // that the tile ends at 1080. Clearing the low bit keeps origins even, since the chroma crop
  // reads from origin / 2.
  auto origin = [](std::int64_t lo, std::int64_t hi, std::int64_t side, std::int64_t length) {
    std::int64_t o = (lo + hi) / 2 - side / 2;
    o = std::max<std::int64_t>(std::min(o, length - side), 0);
    return o & ~std::int64_t{1};
  };
  for (std::int64_t r = 0; r < m; ++r) {
    for (std::int64_t c = 0; c < n; ++c) {
      // One tile's end and its neighbour's start come from the same expression, so cores have no
      // gaps or overlaps between them. Even edges keep them on whole chroma pixels: seven rows of
      // 1080 put the first edge at 154 and the second at 308.
      const std::int64_t x0 = even(in_width * c / n), x1 = even(in_width * (c + 1) / n);
      const std::int64_t y0 = even(in_height * r / m), y1 = even(in_height * (r + 1) / m);
      const std::int64_t ox = origin(x0, x1, tw, in_width);
      const std::int64_t oy = origin(y0, y1, th, in_height);
      // A core outside its tile would make the place kernels read past the doubled tile. A
      // negative overlap can cause it: 1920 in two with overlap -32 gives a side of 896 for a core
      // of 960.
      if (ox > x0 || ox + tw < x1 || oy > y0 || oy + th < y1) {
        return tl::make_unexpected(EnhanceError("Tile " + std::to_string(c) + "," +
                                                std::to_string(r) + " does not cover its core."));
      }
      Tile t;
      t.origin[0] = static_cast<std::int32_t>(ox);
      t.origin[1] = static_cast<std::int32_t>(oy);
      t.core_min[0] = static_cast<std::int32_t>(x0);
      t.core_min[1] = static_cast<std::int32_t>(y0);
      t.core_max[0] = static_cast<std::int32_t>(x1);
      t.core_max[1] = static_cast<std::int32_t>(y1);
      plan.tiles.push_back(t);
    }
  }
  return {};
}

tl::expected<TilePlan, EnhanceError> plan_tiles(int in_width, int in_height, int overlap,
                                                const TileLimits& limits) {
  auto plan = tile_grid(in_width, in_height, overlap, limits);
  if (!plan) return plan;
  if (auto placed = place_tiles(*plan, in_width, in_height); !placed) {
    return tl::make_unexpected(placed.error());
  }
  return plan;
}

// Returns null, which VTTiledScaler::make answers with its "not supported" error.
std::unique_ptr<SuperResolutionProcessor> platform_super_resolution() { return nullptr; }

// Checks run from cheap to costly: sizes, processor support and limits come before any GPU
// allocation. An early return destroys the half-built scaler, whose destructor allows for missing
// parts, and the processor passed in is owned here from the start.
tl::expected<std::unique_ptr<VTTiledScaler>, EnhanceError> VTTiledScaler::make(
    int in_width, int in_height, int out_width, int out_height, int overlap,
    std::unique_ptr<SuperResolutionProcessor> processor) {
  if (in_width <= 0 || in_height <= 0 || static_cast<std::int64_t>(out_width) != 2 * in_width ||
      static_cast<std::int64_t>(out_height) != 2 * in_height) {
    return tl::make_unexpected(EnhanceError("The low-latency scaler is benched at exactly 2x."));
  }
  if (!processor || !processor->supported()) {
    return tl::make_unexpected(
        EnhanceError("VTLowLatencySuperResolutionScaler is not supported here."));
  }
  auto limits = processor->limits();
  if (!limits || limits->max_dimension <= 0 || limits->max_pixels <= 0) {
    return tl::make_unexpected(EnhanceError("No 2x limits reported."));
  }
  auto grid = tile_grid(in_width, in_height, overlap, *limits);
  if (!grid) return tl::make_unexpected(grid.error());
  const int tw = grid->tile_width, th = grid->tile_height;
  // The factors and the 420v offer are asked per tile size, so the grid has to be settled first.
  auto factors = processor->factors(tw, th);
  if (std::find(factors.begin(), factors.end(), 2) == factors.end()) {
    return tl::make_unexpected(EnhanceError("No 2x factor for " + size_text(tw, th) + " tiles."));
  }
  if (!processor->offers_420v(tw, th)) {
    return tl::make_unexpected(EnhanceError("The configuration does not offer 420v."));
  }
  // 4:2:0 planes need even sizes.
  if (in_width % 2 != 0 || in_height % 2 != 0 || out_width > 16384 || out_height > 16384) {
    return tl::make_unexpected(
        EnhanceError("No " + size_text(out_width, out_height) + " pixel buffer pool."));
  }

  std::unique_ptr<VTTiledScaler> s(new VTTiledScaler());
  s->in_width_ = in_width;
  s->in_height_ = in_height;
  s->out_width_ = out_width;
  s->out_height_ = out_height;
  s->plan_ = std::move(*grid);
  s->description_ = "VT low-latency 2x, " + std::to_string(s->plan_.columns) + "x" +
                    std::to_string(s->plan_.rows) + " tiles of " + size_text(tw, th) +
                    ", overlap " + std::to_string(overlap);
  auto device = gpu::Device::shared();
  if (!device) {
    logf("tiled upscaler: " + device.error().description);
    return tl::make_unexpected(EnhanceError("No Metal device."));
  }
  s->device_ = *device;
  // The position in this list plus one is the KERNEL number, so the order must follow the shader's
  // branches. Each format is that of the image the kernel writes: 8-bit for crops, 16-bit for
  // places.
  const std::array<std::pair<std::unique_ptr<gpu::Pipeline>*, const char*>, 4> kernels{
      {{&s->crop_luma_, "r8"},
       {&s->crop_chroma_, "rg8"},
       {&s->place_luma_, "r16"},
       {&s->place_chroma_, "rg16"}}};
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    auto made = kernel(s->device_, static_cast<int>(k) + 1, kernels[k].second);
    if (!made) return tl::make_unexpected(made.error());
    *kernels[k].first = std::move(*made);
  }
  auto commands = gpu::Commands::make(s->device_);
  if (!commands) return tl::make_unexpected(EnhanceError("No Metal command buffer."));
  s->commands_ = std::move(*commands);
  // One buffer holds both planes, chroma directly after luma. scale and collect work out the
  // chroma offset with luma_bytes in the same way.
  auto up = gpu::Buffer::make(s->device_,
                              luma_bytes(in_width, in_height) + chroma_bytes(in_width, in_height));
  auto down = gpu::Buffer::make(
      s->device_, luma_bytes(out_width, out_height) + chroma_bytes(out_width, out_height));
  using gpu::PixelFormat;
  auto in_luma = gpu::Image::make(s->device_, PixelFormat::R16Unorm, in_width, in_height);
  auto in_chroma =
      gpu::Image::make(s->device_, PixelFormat::RG16Unorm, in_width / 2, in_height / 2);
  auto out_luma = gpu::Image::make(s->device_, PixelFormat::R16Unorm, out_width, out_height);
  auto out_chroma =
      gpu::Image::make(s->device_, PixelFormat::RG16Unorm, out_width / 2, out_height / 2);
  if (!up || !down || !in_luma || !in_chroma || !out_luma || !out_chroma) {
    return tl::make_unexpected(
        EnhanceError("No " + size_text(out_width, out_height) + " pixel buffer pool."));
  }
  s->up_ = std::move(*up);
  s->down_ = std::move(*down);
  s->in_luma_ = std::move(*in_luma);
  s->in_chroma_ = std::move(*in_chroma);
  s->out_luma_ = std::move(*out_luma);
  s->out_chroma_ = std::move(*out_chroma);

  if (auto placed = place_tiles(s->plan_, in_width, in_height); !placed) {
    return tl::make_unexpected(placed.error());
  }
  // Images are kept per tile because the tiles' work shares one command buffer. tile_images_ must
  // stay in the order of plan_.tiles, since scale pairs them by index.
  for (std::size_t i = 0; i < s->plan_.tiles.size(); ++i) {
    auto tile_image = [&](PixelFormat format, int w,
                          int h) -> tl::expected<std::unique_ptr<gpu::Image>, EnhanceError> {
      auto image = gpu::Image::make(s->device_, format, w, h);
      if (!image) {
        return tl::make_unexpected(EnhanceError("No " + size_text(w, h) + " 420v buffer (" +
                                                image.error().description + ")."));
      }
      return image;
    };
    TileImages t;
    auto sl = tile_image(PixelFormat::R8Unorm, tw, th);
    if (!sl) return tl::make_unexpected(sl.error());
    auto sc = tile_image(PixelFormat::RG8Unorm, tw / 2, th / 2);
    if (!sc) return tl::make_unexpected(sc.error());
    auto dl = tile_image(PixelFormat::R8Unorm, 2 * tw, 2 * th);
    if (!dl) return tl::make_unexpected(dl.error());
    // The doubled tile's chroma is half of 2 * tw by 2 * th, which is tw by th again.
    auto dc = tile_image(PixelFormat::RG8Unorm, tw, th);
    if (!dc) return tl::make_unexpected(dc.error());
    t.source_luma = std::move(*sl);
    t.source_chroma = std::move(*sc);
    t.destination_luma = std::move(*dl);
    t.destination_chroma = std::move(*dc);
    s->tile_images_.push_back(std::move(t));
  }
  // Starting comes last, so no later failure can leave a started processor behind. started_ is set
  // only on success, and the destructor stops the processor only if it is set.
  if (auto started = processor->start(tw, th); !started) {
    return tl::make_unexpected(started.error());
  }
  s->processor_ = std::move(processor);
  s->started_ = true;
  return s;
}

// Submitted work may still be using the images and the processor, so the wait has to come before
// stop and before the members are released. Its result is dropped, as a destructor has no way to
// return it.
VTTiledScaler::~VTTiledScaler() {
  if (commands_) (void)commands_->wait();
  if (processor_ && started_) processor_->stop();
}

// Returns a finished picture, or in pipelined mode one whose pixels are written only when a later
// scale or drain collects it. The size check covers the sample counts as well as the dimensions,
// because the copies into up_ rely on them.
ScaledPicture VTTiledScaler::scale(const Picture& in) {
  if (in.width != in_width_ || in.height != in_height_ ||
      in.luma.size() * 2 != luma_bytes(in_width_, in_height_) ||
      in.chroma.size() * 2 != chroma_bytes(in_width_, in_height_)) {
    return tl::make_unexpected(EnhanceError("The upscaler takes " +
                                            size_text(in_width_, in_height_) + " pictures, not " +
                                            size_text(in.width, in.height) + "."));
  }
  // One command buffer: the picture before this one must be out of it first.
  if (auto drained = drain(); !drained) return tl::make_unexpected(drained.error());
  gpu::Commands& commands = *commands_;
  const std::size_t luma_in = luma_bytes(in_width_, in_height_);
  // Safe to overwrite only after the drain above: until then the GPU may still be reading up_, and
  // down_ may hold a result not yet copied out.
  std::memcpy(up_->data(), in.luma.data(), luma_in);
  std::memcpy(up_->data() + luma_in, in.chroma.data(), in.chroma.size() * 2);
  if (auto began = commands.begin(); !began) return tl::make_unexpected(began.error());
  commands.upload(*up_, 0, *in_luma_);
  commands.upload(*up_, luma_in, *in_chroma_);
  // The index advances once per attempt, even if encoding then fails, so a timestamp is not
  // reused. The tiles of one picture share it; index 3 gives 0.005.
  frame_index_ += 1;
  const double pts = static_cast<double>(frame_index_) / 600;
  for (std::size_t i = 0; i < plan_.tiles.size(); ++i) {
    const Tile& tile = plan_.tiles[i];
    const TileImages& t = tile_images_[i];
    std::array<std::byte, sizeof(Tile)> push;
    std::memcpy(push.data(), &tile, sizeof(Tile));
    auto run = [&](const gpu::Pipeline& pipeline, const gpu::Image& target, const gpu::Image& from,
                   int w, int h) {
      const gpu::Image* inputs[] = {&from};
      return commands.dispatch(pipeline, target, inputs, push, gpu::groups_for(w, 16),
                               gpu::groups_for(h, 16));
    };
    // Places cover only the core. At 1920 wide in two tiles of 1024, the right tile has origin 896
    // and core start 960, so its first output column is 1920, read from column 1920 - 1792 = 128
    // of the doubled tile. Chroma uses core_w undoubled, because output chroma is as wide as input
    // luma.
    const int core_w = tile.core_max[0] - tile.core_min[0];
    const int core_h = tile.core_max[1] - tile.core_min[1];
    // Each step reads what the one before it wrote, so the order is fixed, and the first failure
    // skips the rest.
    tl::expected<void, EnhanceError> step =
        run(*crop_luma_, *t.source_luma, *in_luma_, plan_.tile_width, plan_.tile_height);
    if (step) {
      step = run(*crop_chroma_, *t.source_chroma, *in_chroma_, plan_.tile_width / 2,
                 plan_.tile_height / 2);
    }
    if (step) {
      step = processor_->encode(commands, *t.source_luma, *t.source_chroma, *t.destination_luma,
                                *t.destination_chroma, pts);
    }
    if (step) step = run(*place_luma_, *out_luma_, *t.destination_luma, 2 * core_w, 2 * core_h);
    if (step) step = run(*place_chroma_, *out_chroma_, *t.destination_chroma, core_w, core_h);
    // The next begin resets the half-recorded buffer.
    if (!step) return tl::make_unexpected(step.error());
  }
  commands.download(*out_luma_, *down_, 0);
  commands.download(*out_chroma_, *down_, luma_bytes(out_width_, out_height_));
  // Taken before submit, so the wall time includes the submission itself.
  submitted_ = Clock::now();
  if (auto sent = commands.submit(); !sent) return tl::make_unexpected(sent.error());
  // Set only after a successful submit, so a failed call leaves nothing for drain to wait on. out
  // shares the same picture, which is how the caller sees the pixels collect writes later.
  pending_ = pool_.take(out_width_, out_height_);
  std::shared_ptr<Picture> out = pending_;
  if (pipelined_) return out;
  if (auto done = collect(true); !done) return tl::make_unexpected(done.error());
  return out;
}

// Needs a pending picture: scale has just set one, and drain checks for it. Ownership leaves
// pending_ before the wait, so a failed picture is not collected twice.
tl::expected<void, EnhanceError> VTTiledScaler::collect(bool timed) {
  std::shared_ptr<Picture> out = std::move(pending_);
  pending_.reset();
  auto waited = commands_->wait();
  if (timed) {
    // The clock is read before the copies below, so wall time leaves them out.
    timing_.wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - submitted_).count();
  }
  if (!waited) {
    return tl::make_unexpected(
        EnhanceError("The low-latency scaler's GPU work failed: " + waited.error().description));
  }
  const std::size_t luma_out = luma_bytes(out_width_, out_height_);
  std::memcpy(out->luma.data(), down_->data(), luma_out);
  std::memcpy(out->chroma.data(), down_->data() + luma_out, out->chroma.size() * 2);
  if (timed) {
    timing_.gpu_ms += commands_->gpu_ms();
    timing_.calls += 1;
  }
  return {};
}

// Does nothing when no picture is pending. The collection is untimed, because the time since
// submission would include whatever the caller did between calls.
tl::expected<void, EnhanceError> VTTiledScaler::drain() {
  if (!pending_) return {};
  return collect(false);
}

}  // namespace sheenvale
