/*
 * Turns planar 4:2:0 pictures of 8 or 10 bits into 16-bit luma and interleaved chroma, and
 * recycles the large buffers through a pool. from_planar picks a row converter by sample depth and
 * fills a picture whose size and buffers are already set, as blank and take leave them. A picture
 * from the pool carries a deleter that puts it back on the shelf when its last user lets go. The
 * shelf is shared state behind a mutex, so pictures may be released on any thread and may outlive
 * the pool.
 */
#include "sheenvale/base/picture.hpp"

#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sheenvale {
namespace {

// Row converters into the picture's form (value in the top bits, Cb and Cr interleaved). They
// run once for every sample of every picture, so the x86-64 baseline (SSE2) does 16 at a time.
void widen8(const std::uint8_t* in, std::uint16_t* out, int n) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= n; x += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    // With zero as the low byte of each pair, a sample lands in the high byte: 0x80 becomes
    // 0x8000, the same as the shift by 8 below.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_unpacklo_epi8(zero, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), _mm_unpackhi_epi8(zero, v));
  }
#endif
  // Finishes the up to 15 samples left over, or the whole row without SSE2.
  for (; x < n; ++x) out[x] = static_cast<std::uint16_t>(in[x] << 8);
}

void interleave8(const std::uint8_t* u, const std::uint8_t* v, std::uint16_t* out, int n) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= n; x += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
    // Pairing the bytes first gives u0 v0 u1 v1 and so on; widening then keeps that order, and 16
    // pairs fill four registers.
    __m128i lo = _mm_unpacklo_epi8(a, b);
    __m128i hi = _mm_unpackhi_epi8(a, b);
    auto* o = reinterpret_cast<__m128i*>(out + 2 * x);
    _mm_storeu_si128(o, _mm_unpacklo_epi8(zero, lo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(zero, lo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(zero, hi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(zero, hi));
  }
#endif
  for (; x < n; ++x) {
    out[2 * x] = static_cast<std::uint16_t>(u[x] << 8);
    out[2 * x + 1] = static_cast<std::uint16_t>(v[x] << 8);
  }
}

void widen10(const std::uint16_t* in, std::uint16_t* out, int n) {
  int x = 0;
#if defined(__SSE2__)
  for (; x + 8 <= n; x += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
    // Moves a ten-bit sample to the top of the word, so 512 becomes 32768 and the low six bits are
    // zero.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_slli_epi16(v, 6));
  }
#endif
  for (; x < n; ++x) out[x] = static_cast<std::uint16_t>(in[x] << 6);
}

void interleave10(const std::uint16_t* u, const std::uint16_t* v, std::uint16_t* out, int n) {
  int x = 0;
#if defined(__SSE2__)
  for (; x + 8 <= n; x += 8) {
    __m128i a = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x)), 6);
    __m128i b = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)), 6);
    auto* o = reinterpret_cast<__m128i*>(out + 2 * x);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(a, b));
  }
#endif
  for (; x < n; ++x) {
    out[2 * x] = static_cast<std::uint16_t>(u[x] << 6);
    out[2 * x + 1] = static_cast<std::uint16_t>(v[x] << 6);
  }
}

}  // namespace

void from_planar(const PlanarPicture& in, Picture& out) {
  auto row = [&](int plane, int y) {
    // Strides count bytes, so the offset is applied before the cast to 16-bit samples. The product
    // is taken in ptrdiff_t, which keeps a large picture from overflowing int.
    return in.planes[plane] + static_cast<std::ptrdiff_t>(y) * in.strides[plane];
  };
  const auto w = static_cast<std::size_t>(out.width);
  for (int y = 0; y < out.height; ++y) {
    std::uint16_t* o = out.luma.data() + static_cast<std::size_t>(y) * w;
    if (in.ten_bit) {
      widen10(reinterpret_cast<const std::uint16_t*>(row(0, y)), o, out.width);
    } else {
      widen8(row(0, y), o, out.width);
    }
  }
  // Half the rows, but each holds width / 2 pairs of samples, so the row offset is the same w as
  // for luma.
  for (int y = 0; y < out.height / 2; ++y) {
    std::uint16_t* o = out.chroma.data() + static_cast<std::size_t>(y) * w;
    if (in.ten_bit) {
      interleave10(reinterpret_cast<const std::uint16_t*>(row(1, y)),
                   reinterpret_cast<const std::uint16_t*>(row(2, y)), o, out.width / 2);
    } else {
      interleave8(row(1, y), row(2, y), o, out.width / 2);
    }
  }
}

const std::uint8_t* Picture::eight_bit_planes() const {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // The bytes count only if they were made for this very object, so ones carried over from another
  // Picture are refused. The size must also match exactly: 1920x1080 needs 2073600 + 2 * 518400 =
  // 3110400 bytes.
  if (eight_bit_of != this || eight_bit.size() != w * h + 2 * ((w / 2) * (h / 2))) return nullptr;
  return eight_bit.data();
}

Picture Picture::blank(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  auto w = static_cast<std::size_t>(width);
  auto h = static_cast<std::size_t>(height);
  p.luma.assign(w * h, 0);
  p.chroma.assign(w * (h / 2), 0);
  return p;
}

// Held by the pool through a shared_ptr and by the deleters through weak ones, so a deleter can
// tell whether the pool still exists.
struct PicturePool::Shelf {
  std::mutex mu;
  std::size_t keep = 0;
  std::vector<std::unique_ptr<Picture>> pictures;
};

PicturePool::PicturePool(std::size_t keep) : shelf_(std::make_shared<Shelf>()) {
  shelf_->keep = keep;
}

PicturePool::~PicturePool() = default;

std::shared_ptr<Picture> PicturePool::take(int width, int height) {
  std::unique_ptr<Picture> picture;
  {
    std::lock_guard lock(shelf_->mu);
    auto& kept = shelf_->pictures;
    // Only the last picture is compared, as it is the one about to be handed out. A size change
    // empties the whole shelf.
    if (!kept.empty() && (kept.back()->width != width || kept.back()->height != height)) {
      kept.clear();
    }
    if (!kept.empty()) {
      picture = std::move(kept.back());
      kept.pop_back();
    }
  }
  // Only a new picture is zeroed; a recycled one still holds its old samples, so the caller must
  // write all of it.
  if (!picture) picture = std::make_unique<Picture>(Picture::blank(width, height));
  // Makes eight_bit_planes return null until the bytes are made again for the new contents.
  picture->eight_bit_of = nullptr;
  std::weak_ptr<Shelf> home = shelf_;
  return std::shared_ptr<Picture>(picture.release(), [home](Picture* p) {
    std::unique_ptr<Picture> owned(p);
    auto shelf = home.lock();
    if (!shelf) return;
    std::lock_guard lock(shelf->mu);
    // On a full shelf the picture stays in owned, which is declared before the lock and so frees
    // it after the mutex is released.
    if (shelf->pictures.size() < shelf->keep) shelf->pictures.push_back(std::move(owned));
  });
}

}  // namespace sheenvale
