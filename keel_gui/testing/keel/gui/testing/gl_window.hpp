#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct GLFWwindow;
struct ImGuiContext;

namespace keel::gui::testing {

/// A GLFW window with an OpenGL 3.3 core context and a Dear ImGui context on its GLFW and
/// OpenGL 3 back ends, for drawing one frame at a time and reading the pixels back.
class GlWindow {
 public:
  GlWindow(int width, int height);
  ~GlWindow();
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;

  ImGuiContext* context() const noexcept { return context_; }
  GLFWwindow* window() const noexcept { return window_; }
  /// Replaces the back end's font texture (after the atlas was rebuilt).
  static void upload_fonts();

  /// Runs one frame: `before` between frames, then NewFrame, `draw` inside a full-window
  /// ImGui window, Render; returns the framebuffer as RGBA rows, top row first.
  std::vector<std::uint8_t> frame(const std::function<void()>& draw,
                                  const std::function<void()>& before = {});

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

 private:
  int width_;
  int height_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
};

}  // namespace keel::gui::testing
