#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sheenvale {

/// A 10-bit 4:2:0 picture in two planes: luma, then Cb and Cr interleaved at half resolution.
/// Samples are 16 bits with the 10-bit value in the top bits (value << 6). Rows are packed:
/// luma is width × height samples, chroma width × (height / 2) (Cb, Cr pairs).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> luma;
  std::vector<std::uint16_t> chroma;
  /// The same samples as the 8-bit Y, Cb and Cr planes they were read from (packed rows), for
  /// an encoder that takes them as they are instead of converting the 16-bit planes back. Only
  /// valid on the picture `eight_bit_of` names: a copy, which may then be changed, never
  /// passes them on.
  std::vector<std::uint8_t> eight_bit;
  const Picture* eight_bit_of = nullptr;
  /// The 8-bit planes of this very picture, or null.
  const std::uint8_t* eight_bit_planes() const;

  /// A picture of the given size (even width and height) with every sample zero.
  static Picture blank(int width, int height);
};

/// A planar 4:2:0 picture as decoders and ffmpeg write it: Y, Cb and Cr planes, each row
/// `strides[i]` bytes after the last; samples of 8 bits, or of 10 bits in 16-bit words.
struct PlanarPicture {
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  std::ptrdiff_t strides[3] = {0, 0, 0};
  bool ten_bit = false;
};

/// Writes `in` into `out`'s form (value in the top bits, Cb and Cr interleaved) at `out`'s
/// size. Every code keeps its value: an 8-bit code c becomes the 10-bit code 4c.
void from_planar(const PlanarPicture& in, Picture& out);

/// Hands out pictures of one size and takes each back when its last holder lets it go, so a
/// stream of pictures reuses the same memory instead of mapping and clearing fresh pages for
/// every one. Thread-safe; pictures may outlive the pool (they are then simply freed).
class PicturePool {
 public:
  /// Keeps at most `keep` returned pictures for reuse.
  explicit PicturePool(std::size_t keep = 16);
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  /// A picture of the given size (even width and height); its samples are whatever the
  /// last user left in them, so the caller writes every one.
  std::shared_ptr<Picture> take(int width, int height);

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace sheenvale
