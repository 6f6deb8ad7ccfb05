/*
 * Replaces the graphics side of the thumbnail cache, so tests can run it without a window. The
 * cache creates and releases textures through the fake store and draws on the fake canvas; the
 * test then reads the recorded calls and moves to the next pass itself. Canvas records last for
 * one pass, while the store's records last as long as the store. The JPEG helpers supply real
 * picture bytes, and headers that claim other sizes.
 */
#pragma once

#include <stb_image_write.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "keel/gui/thumbs/thumbs.hpp"

namespace keel::gui::thumbs::testing {

/// Hands out numbered textures and records what was made and released.
class FakeTextureStore final : public TextureStore {
 public:
  struct Made {
    TextureId id;
    std::string name;
    PixelSize size;
  };
  std::optional<TextureId> create(std::string_view name, const Image& image) override {
    // The number is raised before use, so ids start at 1 and 0 is never the first texture. The
    // same value goes into `live` and back to the caller.
    made.push_back({++next_, std::string(name), image.size});
    live.insert(next_);
    return next_;
  }
  void release(TextureId texture) override {
    // Each call is kept, even a repeated one, while erasing an absent id from `live` does nothing.
    // A double release therefore shows only in `released`.
    released.push_back(texture);
    live.erase(texture);
  }

  std::vector<Made> made;
  std::vector<TextureId> released;
  // The textures created and not yet released; empty once a cache has given everything back.
  std::set<TextureId> live;

 private:
  TextureId next_ = 0;
};

/// A frame's drawing, recorded; the test moves the pass on.
class FakeCanvas final : public Canvas {
 public:
  struct Drawn {
    TextureId texture;
    Rect rect;
    UvRect uv;
    float radius;
  };
  struct Filled {
    Rect rect;
    float radius;
    Rgb colour;
  };
  struct Line {
    float x0, y0, x1, y1, width;
    Rgb colour;
  };

  std::uint64_t pass() const override { return pass_number; }
  float pixels_per_point() const override { return ppp; }
  bool dark() const override { return dark_theme; }
  void fill_rounded(Rect rect, float radius, Rgb colour) override {
    filled.push_back({rect, radius, colour});
  }
  void line(float x0, float y0, float x1, float y1, float width, Rgb colour) override {
    lines.push_back({x0, y0, x1, y1, width, colour});
  }
  void image(TextureId texture, Rect rect, UvRect uv, float radius) override {
    images.push_back({texture, rect, uv, radius});
  }
  void request_repaint() override { ++repaints; }

  /// Starts the next pass with empty records.
  void next_pass() {
    // Pixel density and theme stay as the test set them; only the pass number and the records
    // change.
    ++pass_number;
    images.clear();
    filled.clear();
    lines.clear();
    repaints = 0;
  }

  std::uint64_t pass_number = 1;
  float ppp = 1.0f;
  bool dark_theme = true;
  std::vector<Drawn> images;
  std::vector<Filled> filled;
  std::vector<Line> lines;
  int repaints = 0;
};

/// A JPEG of one colour.
inline std::string make_jpeg(int width, int height, std::uint8_t r = 200, std::uint8_t g = 30,
                             std::uint8_t b = 40) {
  // The cast comes first so that the whole product is computed in `size_t`. Rows are packed, three
  // bytes to a pixel.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  }
  std::string out;
  // The writer may hand over its output in several pieces, so the callback appends. JPEG loses
  // detail even at quality 90, so compare colours with a tolerance.
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
      },
      &out, width, height, 3, pixels.data(), 90);
  return out;
}

/// `jpeg` with the frame header claiming `width` x `height`.
inline std::string with_claimed_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Looks for the baseline frame header, FF C0, from just after the two-byte start marker. The
  // bound keeps `i + 8` inside the string.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<std::uint8_t>(jpeg[i]) == 0xFF &&
        static_cast<std::uint8_t>(jpeg[i + 1]) == 0xC0) {
      // Marker, length and precision take five bytes, then come height and width, each with the
      // high byte first. 60000 is EA60 in hex and is written as EA, 60.
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
  }
  // Without a frame header the result is empty, so a caller can tell that nothing was patched.
  return {};
}

}  // namespace keel::gui::thumbs::testing
