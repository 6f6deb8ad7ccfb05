#include "keel/gui/app/run.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/input_queue.hpp"
#include "display_lost.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/log.hpp"
#include "keel/gui/app/companion_app.hpp"
#include "keel/gui/backend/app_host.hpp"
#include "keel/gui/fonts/imgui_fonts.hpp"
#include "keel/gui/pages/palette.hpp"
#include "keel/gui/thumbs/imgui_thumbs.hpp"
#include "keel/gui/tray/open_tray.hpp"

namespace keel::gui::app {

namespace {

// Asks the loop for a frame from any thread, and does nothing once GLFW is gone.
class Repaint {
 public:
  // Many threads may post at once; none may once the display is gone or GLFW has ended.
  void post() {
    asked_.store(true);
    if (display_gone()) return;
    std::shared_lock guard(mutex_);
    if (live_) glfwPostEmptyEvent();
  }
  void set_live(bool live) {
    std::unique_lock guard(mutex_);
    live_ = live;
  }
  // Whether a frame was asked for since the last call.
  bool take() { return asked_.exchange(false); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> asked_{false};
  bool live_ = false;
};

// The window's input, queued by GLFW's callbacks and handed to the toolkit a frame's share at a
// time (the toolkit's own callbacks would overwrite a key's state within a frame).
struct LoopInput {
  InputQueue queue;
  // The window's pixels were lost (exposed or resized): the next frame is drawn whatever it is.
  bool redraw = true;
  // The buttons and the pointer as the fed events left them.
  std::array<bool, 5> buttons{};
  std::optional<ImVec2> pointer;

  static LoopInput& of(GLFWwindow* w) {
    return *static_cast<LoopInput*>(glfwGetWindowUserPointer(w));
  }
  static void push(GLFWwindow* w, InputEvent e) { of(w).queue.push(e); }

  void install(GLFWwindow* w) {
    using Kind = InputEvent::Kind;
    glfwSetWindowUserPointer(w, this);
    glfwSetKeyCallback(w, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
      push(w, {Kind::Key, key, scancode, action, mods});
    });
    glfwSetCharCallback(w, [](GLFWwindow* w, unsigned int c) {
      push(w, {Kind::Char, static_cast<int>(c)});
    });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* w, int button, int action, int mods) {
      push(w, {Kind::Button, button, 0, action, mods});
    });
    glfwSetScrollCallback(w, [](GLFWwindow* w, double dx, double dy) {
      push(w, {Kind::Scroll, 0, 0, 0, 0, dx, dy});
    });
    glfwSetCursorPosCallback(w, [](GLFWwindow* w, double x, double y) {
      push(w, {Kind::Pointer, 0, 0, 0, 0, x, y});
    });
    glfwSetWindowFocusCallback(w, [](GLFWwindow* w, int focused) {
      push(w, {Kind::Focus, focused});
    });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* w, int entered) {
      push(w, {Kind::Enter, entered});
    });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow* w) { of(w).redraw = true; });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow* w, int, int) { of(w).redraw = true; });
  }

  // One frame's events into the toolkit, before its NewFrame; whether there were any.
  bool feed(GLFWwindow* w) {
    using Kind = InputEvent::Kind;
    const auto& events = queue.take_frame();
    for (const InputEvent& e : events) {
      switch (e.kind) {
        case Kind::Key:
          ImGui_ImplGlfw_KeyCallback(w, e.code, e.scancode, e.action, e.mods);
          break;
        case Kind::Char:
          ImGui_ImplGlfw_CharCallback(w, static_cast<unsigned int>(e.code));
          break;
        case Kind::Button:
          if (e.code >= 0 && e.code < static_cast<int>(buttons.size())) {
            buttons[static_cast<std::size_t>(e.code)] = e.action == GLFW_PRESS;
          }
          break;
        case Kind::Scroll:
          ImGui_ImplGlfw_ScrollCallback(w, e.x, e.y);
          break;
        case Kind::Pointer:
          pointer = ImVec2(static_cast<float>(e.x), static_cast<float>(e.y));
          break;
        case Kind::Focus:
          ImGui_ImplGlfw_WindowFocusCallback(w, e.code);
          break;
        case Kind::Enter:
          ImGui_ImplGlfw_CursorEnterCallback(w, e.code);
          break;
      }
    }
    return !events.empty();
  }

  // After the backend's NewFrame, which reads the buttons and the pointer as they are now: the
  // toolkit sees them as the fed events left them.
  void settle_pointer() const {
    ImGuiIO& io = ImGui::GetIO();
    for (std::size_t i = 0; i < buttons.size(); ++i) io.MouseDown[i] = buttons[i];
    if (pointer && io.MousePos.x != -FLT_MAX) io.MousePos = *pointer;
  }
};

// A fingerprint of what a frame would draw: a frame equal to the one on the screen is not drawn
// again, so a window whose content stands still costs the GPU (here: the CPU) nothing.
class DrawPrint {
 public:
  std::uint64_t of(const ImDrawData& data) {
    h_ = 0x9e3779b97f4a7c15ull;
    mix_floats(data.DisplaySize.x, data.DisplaySize.y);
    mix_floats(data.FramebufferScale.x, data.FramebufferScale.y);
    for (int i = 0; i < data.CmdListsCount; ++i) {
      const ImDrawList& list = *data.CmdLists[i];
      for (const ImDrawCmd& c : list.CmdBuffer) {
        mix_floats(c.ClipRect.x, c.ClipRect.y);
        mix_floats(c.ClipRect.z, c.ClipRect.w);
        mix(reinterpret_cast<std::uintptr_t>(c.TextureId));
        mix((std::uint64_t{c.VtxOffset} << 32) | c.IdxOffset);
        mix(std::uint64_t{c.ElemCount});
        mix(reinterpret_cast<std::uintptr_t>(c.UserCallback));
      }
      mix_bytes(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.size_in_bytes()));
      mix_bytes(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.size_in_bytes()));
    }
    return h_;
  }

 private:
  void mix(std::uint64_t v) {
    h_ ^= v + 0x9e3779b97f4a7c15ull + (h_ << 6) + (h_ >> 2);
    h_ *= 0xff51afd7ed558ccdull;
  }
  void mix_floats(float a, float b) {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    mix((std::uint64_t{x} << 32) | y);
  }
  void mix_bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i, 8);
      mix(w);
    }
    std::uint64_t tail = n;
    for (; i < n; ++i) tail = (tail << 8) | p[i];
    mix(tail);
  }
  std::uint64_t h_ = 0;
};

// Counts the thumbnails' uploads: a new picture may reuse a freed texture's name, which the
// frame's fingerprint cannot tell from the old one.
class CountingStore final : public thumbs::TextureStore {
 public:
  std::optional<thumbs::TextureId> create(std::string_view name,
                                          const thumbs::Image& image) override {
    ++made_;
    return store_.create(name, image);
  }
  void release(thumbs::TextureId texture) override { store_.release(texture); }
  std::uint64_t made() const noexcept { return made_; }

 private:
  thumbs::GlTextureStore store_;
  std::uint64_t made_ = 0;
};

class GlfwWindow final : public NativeWindow {
 public:
  explicit GlfwWindow(GLFWwindow* w) : w_(w) {}

  void set_visible(bool visible) override {
    if (visible) {
      glfwShowWindow(w_);
    } else {
      glfwHideWindow(w_);
    }
    visible_ = visible;
  }
  void restore() override {
    if (glfwGetWindowAttrib(w_, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(w_);
  }
  void focus() override { glfwFocusWindow(w_); }
  void close() override {
    closing_ = true;
    glfwSetWindowShouldClose(w_, GLFW_TRUE);
  }
  bool close_requested() override { return !closing_ && glfwWindowShouldClose(w_) == GLFW_TRUE; }
  void cancel_close() override { glfwSetWindowShouldClose(w_, GLFW_FALSE); }
  std::optional<bool> minimized() override {
    return glfwGetWindowAttrib(w_, GLFW_ICONIFIED) == GLFW_TRUE;
  }
  std::optional<Size> inner_size() override {
    int width = 0;
    int height = 0;
    glfwGetWindowSize(w_, &width, &height);
    if (width <= 0 && height <= 0) return std::nullopt;
    return Size{static_cast<float>(width), static_cast<float>(height)};
  }
  std::optional<Size> monitor_size() override {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!mode) return std::nullopt;
    return Size{static_cast<float>(mode->width), static_cast<float>(mode->height)};
  }
  void set_inner_size(Size size) override {
    glfwSetWindowSize(w_, static_cast<int>(size.width), static_cast<int>(size.height));
  }
  void set_clipboard(const std::string& text) override { glfwSetClipboardString(w_, text.c_str()); }
  // This desktop gives no dependable light-or-dark signal; following it means dark.
  void set_theme(ThemePreference preference) override { preference_ = preference; }
  bool dark() const override { return preference_ != ThemePreference::Light; }

  bool closing() const noexcept { return closing_; }
  bool visible() const noexcept { return visible_; }

 private:
  GLFWwindow* w_;
  ThemePreference preference_ = ThemePreference::FollowSystem;
  bool closing_ = false;
  bool visible_ = false;
};

std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
  g_glfw_error = description ? description : "unknown error";
  KEEL_WARN("window toolkit error code={} error={}", code, g_glfw_error);
}

// Waits for the quit signals that `block_quit_signals` held back, until stopped. It sleeps in
// poll until a signal or the stop arrives: an idle server wakes nobody.
class SignalThread {
 public:
  SignalThread(std::shared_ptr<std::atomic<bool>> quit, Repaint& repaint)
      : stop_fd_(::eventfd(0, EFD_CLOEXEC)), thread_([this, quit = std::move(quit), &repaint] {
          ::pthread_setname_np(::pthread_self(), "signals");
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGTERM);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGHUP);
          const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
          if (signals < 0 || stop_fd_ < 0) {
            KEEL_WARN("quit signals are not watched errno={}", errno);
            if (signals >= 0) ::close(signals);
            return;
          }
          for (;;) {
            pollfd fds[2] = {{signals, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
              if (errno == EINTR) continue;
              break;
            }
            if (fds[1].revents != 0) break;
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
              KEEL_INFO("received a signal to quit signal={}", info.ssi_signo);
              quit->store(true);
              repaint.post();
            }
          }
          ::close(signals);
        }) {}
  ~SignalThread() {
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    }
    thread_.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

 private:
  int stop_fd_;
  std::thread thread_;
};

std::filesystem::path tray_icon_dir(const std::optional<core::AppPaths>& paths) {
  if (paths) return paths->cache_dir / "tray";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime) / "vorelan-server";
  }
  return std::filesystem::temp_directory_path() / ("vorelan-server-" + std::to_string(::getuid()));
}

// Frames built after any change, so that what the toolkit works out over a couple of frames
// (hover, the sizes of fitted columns) reaches the screen.
constexpr int kSettleFrames = 3;

// When `VORELAN_FRAME_TIMES` names a file: one line per drawn frame, the monotonic time in
// microseconds and whether input was fed to it, for the window bench.
class FrameTimes {
 public:
  explicit FrameTimes(const char* path) {
    if (path != nullptr && path[0] != '\0') file_ = std::fopen(path, "we");
  }
  ~FrameTimes() {
    if (file_) std::fclose(file_);
  }
  FrameTimes(const FrameTimes&) = delete;
  FrameTimes& operator=(const FrameTimes&) = delete;
  void drawn(bool fed) {
    if (!file_) return;
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    std::fprintf(file_, "%lld %d\n", static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000,
                 fed ? 1 : 0);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace

NativeOptions native_options() { return {}; }

bool minimized_argument(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--minimized") return true;
  }
  return false;
}

std::string WindowError::debug() const {
  std::string out = "WindowError(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

void block_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

tl::expected<RunEnd, WindowError> run(std::optional<core::InstanceLock> lock, bool start_hidden) {
  const NativeOptions options = native_options();
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() != GLFW_TRUE) {
    return tl::make_unexpected(WindowError{"no display could be opened: " + g_glfw_error});
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  // Shown once the application has decided whether it starts hidden.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window =
      glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    std::string why = g_glfw_error;
    glfwTerminate();
    return tl::make_unexpected(WindowError{"the window could not be created: " + why});
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  GLFWimage icon{kIconSide, kIconSide, const_cast<unsigned char*>(window_icon())};
  glfwSetWindowIcon(window, 1, &icon);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  // The caret would need frames of its own to blink; it stays lit while the window stands still.
  ImGui::GetIO().ConfigInputTextCursorBlink = false;
  LoopInput input;
  input.install(window);
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  fonts::ImGuiFonts fonts(
      context,
      [] {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
      },
      fonts::kBodyPx, fonts::window_font_sizes());

  auto repaint = std::make_shared<Repaint>();
  repaint->set_live(true);
  auto wake = [repaint] { repaint->post(); };
  GlfwWindow native(window);

  const auto paths = core::AppPaths::platform_default_from(core::ProcessEnvironment{});
  std::optional<core::AppPaths> known;
  if (paths) known = *paths;

  CompanionApp::Platform platform;
  platform.repaint = wake;
  auto tray = tray::open_tray({wake, tray_icon_dir(known)});
  if (tray) {
    platform.tray = std::move(*tray);
  } else {
    KEEL_WARN("tray icon unavailable, continuing without it err={}",
              tray::tray_error_text(tray.error()));
  }
  platform.start_backend =
      [](std::function<void()> repaint_hook) -> Result<std::unique_ptr<Backend>> {
    auto host = AppHost::start_default(std::move(repaint_hook));
    if (!host) return tl::make_unexpected(host.error());
    return std::unique_ptr<Backend>(std::move(*host));
  };
  platform.picker = std::make_unique<NativePicker>();
  if (known) platform.data_dir = known->data_dir;

  // The thumbnail textures live in this GL context: released before it goes.
  CountingStore texture_store;
  auto textures = std::make_unique<thumbs::ThumbTextures>(texture_store);

  auto app = CompanionApp::make(std::move(platform), std::move(lock), start_hidden, native);
  // The tray's toolkit has opened its own display connection by now; this hook covers both.
  on_display_lost([app = app.get()] { app->shut_down_now(); });
  if (!app->hidden()) native.set_visible(true);

  std::optional<bool> styled_dark;
  RunEnd end;
  FrameTimes times(std::getenv("VORELAN_FRAME_TIMES"));
  {
    SignalThread signals(app->quit_flag(), *repaint);
    DrawPrint print;
    std::optional<std::uint64_t> shown;
    std::uint64_t uploads = texture_store.made();
    // Frames still to build after input (the toolkit settles hover, popups and fitted columns
    // over a couple) and after any other change (until a frame shows nothing new).
    int after_input = 0;
    int settle = kSettleFrames;
    while (!native.closing()) {
      // Sleeps until input, a wake or the next refresh; never while input or a change waits.
      if (app->hidden()) {
        glfwWaitEvents();
      } else if (settle > 0 || after_input > 0 || !input.queue.empty() || input.redraw) {
        glfwPollEvents();
      } else {
        glfwWaitEventsTimeout(std::chrono::duration<double>(app->until_refresh()).count());
      }
      if (repaint->take()) {
        app->frame_asked();
        settle = kSettleFrames;
      }
      if (app->logic(native, &fonts)) settle = kSettleFrames;
      if (native.closing() || app->hidden()) continue;
      const bool fed = input.feed(window);
      if (fed) after_input = kSettleFrames;
      if (settle == 0 && after_input == 0 && !input.redraw) continue;
      if (settle > 0) --settle;
      if (after_input > 0) --after_input;
      if (styled_dark != native.dark()) {
        styled_dark = native.dark();
        panels::apply_palette(ImGui::GetStyle(), *styled_dark);
        input.redraw = true;
      }
      if (fonts.before_frame()) input.redraw = true;
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      input.settle_pointer();
      ImGui::NewFrame();
      app->ui(native, &fonts, textures.get(), wake);
      ImGui::Render();
      const std::uint64_t now_print = print.of(*ImGui::GetDrawData());
      if (texture_store.made() != uploads) {
        uploads = texture_store.made();
        input.redraw = true;
      }
      if (!input.redraw && shown == now_print) {
        // A change that shows nothing new is over.
        settle = 0;
        continue;
      }
      // What changed may go on changing (a table built over frames, a scroll): look again.
      settle = std::max(settle, 1);
      input.redraw = false;
      shown = now_print;
      int fb_w = 0;
      int fb_h = 0;
      glfwGetFramebufferSize(window, &fb_w, &fb_h);
      glViewport(0, 0, fb_w, fb_h);
      const panels::Rgb bg = panels::palette(native.dark()).background;
      glClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
      times.drawn(fed);
    }
    glfwHideWindow(window);
    KEEL_INFO("the window closed: shutting down");
    {
      // The staged shutdown of the server; a display lost meanwhile waits for it.
      FinalShutdown hold;
      end.shutdown_failure = app->end_backend();
    }
    // Then every thread that could ask for a frame.
    app.reset();
  }
  repaint->set_live(false);
  textures.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();
  return end;
}

}  // namespace keel::gui::app
