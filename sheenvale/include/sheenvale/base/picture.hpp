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

  /// A picture of the given size (even width and height) with every sample zero.
  static Picture blank(int width, int height);
};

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
