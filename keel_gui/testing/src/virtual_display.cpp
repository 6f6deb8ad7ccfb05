/*
 * Starts an Xvfb server for the life of one object and points DISPLAY at it, then draws ImGui
 * frames in a GL window and reads their pixels back. The server reports its display number through
 * a pipe, and GLFW finds it through the environment. A VirtualDisplay must therefore exist before
 * a GlWindow is made and outlive it.
 */
#include "keel/gui/testing/virtual_display.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fcntl.h>
#include <imgui.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace keel::gui::testing {

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes fd 3 in the child (dup2 clears its close-on-exec flag).
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -displayfd makes Xvfb choose a free display number itself and write it to the given descriptor
  // once it accepts clients, so parallel runs do not collide.
  const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen",  "0",
                        "1024x768x24", "-nolisten",  "tcp", "-noreset", nullptr};
  const int rc =
      ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns its error code instead of setting errno.
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("Xvfb could not be started");
  }
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The ten seconds apply to each byte, not to the whole number.
    if (::poll(&p, 1, 10'000) <= 0) break;
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file. The parent has closed its own write end, so an Xvfb that exits
    // early ends the loop at once instead of using up the timeout.
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  // Nothing arrived, but the child may still be running: it is killed and then reaped, so no
  // zombie stays behind.
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("Xvfb did not report a display");
  }
  // "99" and a newline from the pipe give ":99".
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() {
  // kill() takes 0 and negative numbers as process groups, so such a pid must not reach it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waits until the server has really ended; a signal that interrupts the wait only restarts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

GlWindow::GlWindow(int width, int height) : width_(width), height_(height) {
  if (glfwInit() != GLFW_TRUE) throw std::runtime_error("glfwInit failed");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  window_ = glfwCreateWindow(width, height, "test", nullptr, nullptr);
  if (window_ == nullptr) {
    glfwTerminate();
    throw std::runtime_error("no GL window");
  }
  glfwMakeContextCurrent(window_);
  IMGUI_CHECKVERSION();
  context_ = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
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
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

// Draws one frame and returns it as tightly packed RGBA, top row first. The result has the
// framebuffer's size, which can differ from width_ and height_ on a scaled display.
std::vector<std::uint8_t> GlWindow::frame(const std::function<void()>& draw,
                                          const std::function<void()>& before) {
  glfwPollEvents();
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
  glReadPixels(0, 0, fb_w, fb_h, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  // The pixels have been read by now; the swap leaves the back buffer undefined.
  glfwSwapBuffers(window_);
  // GL gives the bottom row first.
  std::vector<std::uint8_t> out(rows.size());
  const std::size_t stride = static_cast<std::size_t>(fb_w) * 4;
  // Reverses the rows: with 600 of them, row 0 is copied to row 599.
  for (int y = 0; y < fb_h; ++y) {
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(y * stride), stride,
                out.begin() + static_cast<std::ptrdiff_t>((fb_h - 1 - y) * stride));
  }
  return out;
}

}  // namespace keel::gui::testing
