/*
 * Opens a fixed-size OpenGL 3.3 window with its own ImGui context and returns what a draw function
 * paints as RGBA bytes, top row first. The constructor sets up GLFW, the GL context, ImGui and its
 * two backends in that order, and the destructor undoes them in reverse. frame() makes one
 * complete ImGui frame and reads it back.
 */
#include "keel/gui/testing/gl_window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <stdexcept>

namespace keel::gui::testing {

GlWindow::GlWindow(int width, int height) : width_(width), height_(height) {
  if (glfwInit() != GLFW_TRUE) throw std::runtime_error("glfwInit failed");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  window_ = glfwCreateWindow(width, height, "test", nullptr, nullptr);
  if (window_ == nullptr) {
    // A constructor that throws gets no destructor call, so GLFW is ended here.
    glfwTerminate();
    throw std::runtime_error("no GL window");
  }
  glfwMakeContextCurrent(window_);
  IMGUI_CHECKVERSION();
  context_ = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  // With false the backend installs no GLFW callbacks of its own.
  ImGui_ImplGlfw_InitForOpenGL(window_, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
}

GlWindow::~GlWindow() {
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context_);
  glfwDestroyWindow(window_);
  glfwTerminate();
}

void GlWindow::upload_fonts() {
  // The old texture goes first, so that a changed atlas replaces it.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

std::vector<std::uint8_t> GlWindow::frame(const std::function<void()>& draw,
                                          const std::function<void()>& before) {
  glfwPollEvents();
  // Runs ahead of NewFrame because ImGui locks the font atlas from there until the frame ends;
  // font changes belong in this hook.
  if (before) before();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width_), static_cast<float>(height_)));
  ImGui::Begin("frame", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
  draw();
  ImGui::End();
  ImGui::Render();
  int fb_w = 0;
  int fb_h = 0;
  glfwGetFramebufferSize(window_, &fb_w, &fb_h);
  glViewport(0, 0, fb_w, fb_h);
  glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(fb_w) * fb_h * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  // Read before the swap, after which the back buffer's content is undefined.
  glReadPixels(0, 0, fb_w, fb_h, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  glfwSwapBuffers(window_);
  // GL gives the bottom row first.
  std::vector<std::uint8_t> out(rows.size());
  const std::size_t stride = static_cast<std::size_t>(fb_w) * 4;
  // With 720 rows, GL's row 0 lands in row 719 of the result.
  for (int y = 0; y < fb_h; ++y) {
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(y * stride), stride,
                out.begin() + static_cast<std::ptrdiff_t>((fb_h - 1 - y) * stride));
  }
  return out;
}

}  // namespace keel::gui::testing
