#pragma once

#include <functional>

#include "keel/gui/thumbs/thumbs.hpp"

struct ImDrawList;

namespace keel::gui::thumbs {

/// Textures in the current OpenGL context (RGBA8, linear filtering, clamped edges). The ids are
/// the toolkit's texture ids for its OpenGL 3 back end. Event-loop thread, context current.
class GlTextureStore final : public TextureStore {
 public:
  std::optional<TextureId> create(std::string_view name, const Image& image) override;
  void release(TextureId texture) override;
};

/// `Canvas` over a Dear ImGui draw list during a frame: the pass is the toolkit's frame count,
/// the pixel scale its framebuffer scale. `repaint` wakes the event loop (glfwPostEmptyEvent).
class ImGuiCanvas final : public Canvas {
 public:
  ImGuiCanvas(ImDrawList* draw_list, bool dark, std::function<void()> repaint)
      : draw_list_(draw_list), dark_(dark), repaint_(std::move(repaint)) {}

  std::uint64_t pass() const override;
  float pixels_per_point() const override;
  bool dark() const override { return dark_; }
  void fill_rounded(Rect rect, float radius, Rgb colour) override;
  void line(float x0, float y0, float x1, float y1, float width, Rgb colour) override;
  void image(TextureId texture, Rect rect, UvRect uv, float radius) override;
  void request_repaint() override;

 private:
  ImDrawList* draw_list_;
  bool dark_;
  std::function<void()> repaint_;
};

}  // namespace keel::gui::thumbs
