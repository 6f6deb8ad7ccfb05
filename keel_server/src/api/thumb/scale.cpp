/*
 * Shrinks a JPEG to a given width: TurboJPEG decodes it to RGB, swscale resamples it, and
 * TurboJPEG encodes the result. Memory use is estimated from the header before the pixel buffers
 * are allocated, and each stage frees what the next does not need. An empty result covers both a
 * failure and a picture that needs no shrinking, and the caller then uses the original bytes.
 */
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "keel/server/api/thumb.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace keel::server::api::thumb {

namespace {

struct TjClose {
  void operator()(void* h) const noexcept { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjClose>;

struct SwsClose {
  void operator()(SwsContext* c) const noexcept { sws_freeContext(c); }
};

// Owns the buffer TurboJPEG allocates for the encoded picture, so it is freed on every return
// path.
struct TjBuffer {
  unsigned char* data = nullptr;
  ~TjBuffer() { tjFree(data); }
};

// Component count per pixel for the memory estimate; colour spaces not named here count as three.
std::uint64_t components_of(int colorspace) noexcept {
  switch (colorspace) {
    case TJCS_GRAY:
      return 1;
    case TJCS_CMYK:
    case TJCS_YCCK:
      return 4;
    default:
      return 3;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> scale_down(std::span<const std::uint8_t> jpeg,
                                                    std::uint32_t width) {
  if (jpeg.empty() || width == 0 || jpeg.size() > std::numeric_limits<unsigned long>::max()) {
    return std::nullopt;
  }
  TjHandle dec(tjInitDecompress());
  if (!dec) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(dec.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h,
                          &subsamp, &colorspace) != 0 ||
      w <= 0 || h <= 0) {
    return std::nullopt;
  }
  const auto src_w = static_cast<std::uint64_t>(w);
  const auto src_h = static_cast<std::uint64_t>(h);
  // Pictures are never enlarged, and one already at the requested width is not encoded again.
  if (width >= src_w) return std::nullopt;
  // What decoding holds at once, from the header alone and before any allocation: the
  // decoder's planes and our RGB copy. Both sides of a JPEG are at most 65535, so this fits.
  const std::uint64_t pixels = src_w * src_h;
  // For 4000 by 3000 pixels with three components this is 36,000,000 + 36,000,000 = 72,000,000
  // bytes. A highly compressed file can be small and still need this much.
  const std::uint64_t need = pixels * components_of(colorspace) + pixels * 3;
  if (need > kDecodeMemoryLimit) return std::nullopt;

  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(pixels * 3));
  if (tjDecompress2(dec.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), w,
                    0, h, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  // The decoder is released here so that its memory is not held during scaling.
  dec.reset();

  // Rounded to the nearest line; a half goes up.
  std::uint64_t new_h = (src_h * width + src_w / 2) / src_w;
  // A very flat picture can round to no lines at all: 1000 by 2 at width 100 gives (200 + 500) /
  // 1000 = 0, which becomes 1. An ordinary case, 1920 by 1080 at width 320, gives 180.
  if (new_h <= 1 || new_h > std::numeric_limits<std::uint32_t>::max()) new_h = 1;
  if (new_h > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const int dst_w = static_cast<int>(width);
  const int dst_h = static_cast<int>(new_h);

  // The first value sets the width of the Lanczos window; the second is left at the library's
  // default.
  double lobes[2] = {3.0, SWS_PARAM_DEFAULT};
  std::unique_ptr<SwsContext, SwsClose> sws(
      sws_getContext(w, h, AV_PIX_FMT_RGB24, dst_w, dst_h, AV_PIX_FMT_RGB24,
                     SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, lobes));
  if (!sws) return std::nullopt;
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(dst_w) * 3 *
                                   static_cast<std::size_t>(dst_h));
  const std::uint8_t* src_planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  // Rows are packed at three bytes per pixel without padding, matching the pitch of 0 given to the
  // decoder and encoder.
  const int src_strides[4] = {w * 3, 0, 0, 0};
  std::uint8_t* dst_planes[4] = {scaled.data(), nullptr, nullptr, nullptr};
  const int dst_strides[4] = {dst_w * 3, 0, 0, 0};
  // The return value is the number of lines written, so a partly filled picture counts as a
  // failure.
  if (sws_scale(sws.get(), src_planes, src_strides, 0, h, dst_planes, dst_strides) != dst_h) {
    return std::nullopt;
  }
  sws.reset();
  // Assigning an empty vector gives up the full-size pixels before encoding starts.
  rgb = {};

  TjHandle enc(tjInitCompress());
  if (!enc) return std::nullopt;
  TjBuffer out;
  unsigned long out_size = 0;
  // out.data starts as null, which lets the library allocate the output; the bytes are copied into
  // a vector below.
  if (tjCompress2(enc.get(), scaled.data(), dst_w, 0, dst_h, TJPF_RGB, &out.data, &out_size,
                  TJSAMP_420, kJpegQuality, 0) != 0) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(out.data, out.data + out_size);
}

}  // namespace keel::server::api::thumb
