/*
 * Paints two thumbnails into a real OpenGL window on a virtual display and checks both the cache's
 * records and the pixels that reach the screen. The paint calls go from the texture cache through
 * a recording store to the GL store, so the test can compare what was created with what was
 * released. One picture decodes and the other is plain text, which covers the success path and the
 * placeholder in the same frame. The cache lives in an inner scope, so that its destruction can be
 * observed while the window still exists.
 */
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/testing/gl_window.hpp"
#include "keel/gui/thumbs/imgui_thumbs.hpp"
#include "keel/gui/thumbs/thumbs.hpp"
#include "thumbs/fakes.hpp"

namespace keel::gui::thumbs {
namespace {

using core::testing::TempDir;
using gui::testing::GlWindow;
using gui::testing::VirtualDisplay;
using testing::make_jpeg;

struct Pixel {
  int r, g, b;
};
Pixel at(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
  // Rows are stored top first, four bytes to a pixel. In a 480 wide frame the pixel (106, 40)
  // starts at (40 * 480 + 106) * 4 = 77224. The cast makes the whole sum unsigned and wide, so x
  // and y must not be negative.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

// The window's GL store, remembering what it made.
struct RecordingGlStore final : TextureStore {
  std::optional<TextureId> create(std::string_view name, const Image& image) override {
    auto id = gl.create(name, image);
    // A failed creation is passed on but not recorded, which keeps `made` comparable with
    // `released`.
    if (id) made.push_back(*id);
    return id;
  }
  void release(TextureId texture) override {
    released.push_back(texture);
    gl.release(texture);
  }
  GlTextureStore gl;
  std::vector<TextureId> made;
  std::vector<TextureId> released;
};

TEST(ThumbnailsOnScreen, AFullHdPictureBecomesATextureOfTheDetailsSize) {
  TempDir dir;
  const auto picture = dir.write_file("t.jpg", make_jpeg(1920, 1080, 30, 200, 60));
  const auto broken = dir.write_file("broken.jpg", "not a picture");
  auto display = VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  ::setenv("DISPLAY", display->name().c_str(), 1);
  GlWindow window(480, 160);
  RecordingGlStore store;
  std::vector<std::uint8_t> pixels;
  {
    ThumbTextures cache(store);
    // Both passes use the same cache, and `pixels` keeps the second frame. A single entry in
    // `made` afterwards shows that the second paint reused the texture.
    for (int i = 0; i < 2; ++i) {
      pixels = window.frame([&] {
        ImGuiCanvas canvas(ImGui::GetWindowDrawList(), true, [] { glfwPostEmptyEvent(); });
        cache.paint(canvas, Rect{10, 10, 202, 118}, picture, "etag-1", true);
        cache.paint(canvas, Rect{220, 10, 380, 100}, broken, "etag-2", false);
      });
    }
    const auto candidates = cache.eviction_candidates();
    ASSERT_EQ(candidates.size(), 1u);
    // The last key field is 1 for the picture painted with `true` and 0 for the one painted with
    // `false`. The size is 1920x1080 divided by four.
    EXPECT_EQ(cache.texture_size({picture, "etag-1", 1}), (PixelSize{480, 270}));
    EXPECT_TRUE(cache.failed({broken, "etag-2", 0}));

    // The GL texture itself has the fitted size.
    ASSERT_EQ(store.made.size(), 1u);
    GLint w = 0;
    GLint h = 0;
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(store.made[0]));
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 270);
  }
  // The cache is gone by now, so each texture it made must have been given back once, in the order
  // of creation.
  EXPECT_EQ(store.released, store.made);
  // The picture's green fills its rectangle; the broken one shows the dark placeholder.
  const Pixel inside = at(pixels, window.width(), 106, 40);
  EXPECT_NEAR(inside.r, 30, 12);
  EXPECT_NEAR(inside.g, 200, 12);
  EXPECT_NEAR(inside.b, 60, 12);
  const Pixel placeholder = at(pixels, window.width(), 240, 30);
  EXPECT_NEAR(placeholder.r, 44, 3);
  EXPECT_NEAR(placeholder.g, 48, 3);
  EXPECT_NEAR(placeholder.b, 66, 3);
  // (300, 55) is the centre of the broken picture's rectangle: (220 + 380) / 2 and (10 + 100) / 2.
  // The wide tolerance leaves room for smoothed edges.
  const Pixel mid_line = at(pixels, window.width(), 300, 55);
  EXPECT_NEAR(mid_line.r, 154, 40);
}

}  // namespace
}  // namespace keel::gui::thumbs
