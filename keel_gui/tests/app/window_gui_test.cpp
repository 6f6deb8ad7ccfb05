// The program a user starts, run as a child process on a virtual display.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/json.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/testing/fake_status_watcher.hpp"
#include "keel/gui/testing/x11_probe.hpp"
#include "keel/jobs/process/capture.hpp"
#include "keel/jobs/process/live_child.hpp"

// Last: Xlib defines plain words as macros.
#include <X11/Xlib.h>

namespace keel::gui {
namespace {

using core::testing::eventually;
using core::testing::free_port;
using core::testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::labels;
using gui::testing::Pixel;
using gui::testing::X11Probe;

constexpr const char* kTitle = "Vorelan Server";

// The child's exit status once it ended within `limit`.
std::optional<jobs::process::ExitStatus> wait_for(jobs::process::LiveChild& child,
                                                  std::chrono::milliseconds limit) {
  std::optional<jobs::process::ExitStatus> status;
  eventually(
      [&] {
        auto polled = child.try_wait();
        if (polled && *polled) status = **polled;
        return status.has_value();
      },
      limit);
  return status;
}

bool parses(const fs::path& p) { return fs::exists(p) && core::json::parse(slurp(p)).has_value(); }

// One data folder, the settings in it, and the program's environment.
class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = gui::testing::VirtualDisplay::start();
    ASSERT_TRUE(display_) << "Xvfb did not start";
    settings_.network.port = port_;
    settings_.network.advertise_bonjour = false;
    settings_.library.settle_seconds = 0;
    settings_.library.hide_short_clips_under_sec = 0;
    settings_.jobs.thumbnails = false;
    settings_.jobs.detect_vr_content = false;
    settings_.serving.transcode_audio = false;
    settings_.app.theme = core::Theme::Dark;
  }

  fs::path data() const { return core::AppPaths::below_home(home_.path()).data_dir; }
  fs::path log_file() const {
    return core::AppPaths::below_home(home_.path()).logs_dir / "server.log";
  }
  std::string log() const { return slurp(log_file()); }

  void save_settings() {
    ASSERT_TRUE(core::SettingsStore::in_folder(data()).save(core::OsFileSystem{}, settings_));
  }

  // The environment of a desktop session; `bus` empty means none that answers, so the program
  // runs without its icon.
  jobs::process::Command command(std::vector<std::string> args, const std::string& bus = {},
                                 bool with_display = true) const {
    jobs::process::Command cmd;
    cmd.program = KEEL_WINDOW_PROGRAM;
    cmd.args = std::move(args);
    std::vector<std::string> env{
        "VORELAN_HOME=" + home_.path().string(),
        "HOME=" + home_.path().string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_RUNTIME_DIR=" + home_.path().string(),
        "PATH=" + std::string(::getenv("PATH")),
        "DBUS_SESSION_BUS_ADDRESS=" +
            (bus.empty() ? "unix:path=" + (home_ / "no-bus").string() : bus),
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
        "GSETTINGS_BACKEND=memory",
        "LIBGL_ALWAYS_SOFTWARE=1"};
    if (with_display) env.push_back("DISPLAY=" + display_->name());
    cmd.env = std::move(env);
    return cmd;
  }

  tl::expected<jobs::process::LiveChild, jobs::process::ProcessError> start(
      jobs::process::Command cmd) {
    jobs::process::LiveOptions options;
    options.stderr_file = home_ / "stderr.txt";
    options.stdout_to_file = true;
    return jobs::process::LiveChild::start(cmd, options);
  }

  // The server answers /v1/hello (it starts after the window opens).
  bool serving() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/hello";
    return eventually([&] {
      return core::testing::run_tool({"curl", "-s", "--max-time", "2", url}).exit_code == 0;
    });
  }

  std::optional<gui::testing::WindowInfo> window(X11Probe& probe) { return probe.find(kTitle); }
  bool shown(X11Probe& probe) {
    auto w = window(probe);
    return w && w->viewable;
  }

  core::testing::TempDir home_;
  std::optional<gui::testing::VirtualDisplay> display_;
  std::uint16_t port_ = free_port();
  core::Settings settings_;
};

TEST_F(WindowProgram, WithoutADisplayItSaysErrorAndExitsOne) {
  save_settings();
  jobs::process::RunOptions limits;
  limits.time_limit = 20s;
  auto ran = jobs::process::capture(command({}, {}, false), limits);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->status.code, 1);
  EXPECT_NE(ran->stderr_bytes.find("Error: "), std::string::npos) << ran->stderr_bytes;
  EXPECT_NE(log().find("the window could not be opened"), std::string::npos) << log();
}

// The dark window at its size and colours; without an icon "--minimized" still shows it, and
// SIGTERM quits through the staged shutdown.
TEST_F(WindowProgram, TheDarkWindowHasItsSizeAndColoursAndQuitsOnSigterm) {
  save_settings();
  auto child = start(command({"--minimized"}));
  ASSERT_TRUE(child) << child.error().text();
  auto probe = X11Probe::open(display_->name());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return shown(*probe); })) << slurp(home_ / "stderr.txt") << log();
  const auto w = *window(*probe);
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 720);

  // Away from any text: the navigation panel, the page and the status bar's right end.
  const Pixel navigation{14, 16, 24};
  const Pixel page{20, 22, 31};
  EXPECT_TRUE(eventually([&] { return probe->pixel(w, 92, 600) == navigation; }, 10s))
      << int(probe->pixel(w, 92, 600).value_or(Pixel{}).r);
  EXPECT_EQ(probe->pixel(w, 1000, 600), page);
  EXPECT_EQ(probe->pixel(w, 1170, 716), navigation);
  EXPECT_NE(log().find("tray icon unavailable, continuing without it"), std::string::npos);

  ASSERT_TRUE(serving()) << log();
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = wait_for(*child, 20s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(status->code, 0) << log();
  const auto text = log();
  EXPECT_NE(text.find("received a signal to quit"), std::string::npos) << text;
  EXPECT_NE(text.find("the window closed: shutting down"), std::string::npos) << text;
  EXPECT_NE(text.find("the staged shutdown finished"), std::string::npos) << text;
}

// A window manager moves each program's window into a frame of its own, as here; the window
// tests and the window bench still find the window, its size and its pixels.
TEST_F(WindowProgram, InsideAWindowManagersFrameTheWindowIsStillFound) {
  save_settings();
  auto child = start(command({}));
  ASSERT_TRUE(child) << child.error().text();
  auto probe = X11Probe::open(display_->name());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return shown(*probe); })) << slurp(home_ / "stderr.txt") << log();
  const auto w = *window(*probe);
  const Pixel navigation{14, 16, 24};
  ASSERT_TRUE(eventually([&] { return probe->pixel(w, 92, 600) == navigation; }, 10s))
      << int(probe->pixel(w, 92, 600).value_or(Pixel{}).r) << " " << w.width << "x" << w.height;

  Display* d = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(d, nullptr);
  const Window frame = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0,
                                           static_cast<unsigned>(w.width) + 8,
                                           static_cast<unsigned>(w.height) + 30, 0, 0, 0);
  XMapWindow(d, frame);
  XReparentWindow(d, w.id, frame, 4, 26);
  XSync(d, False);
  std::optional<gui::testing::WindowInfo> framed;
  EXPECT_TRUE(eventually([&] {
    framed = window(*probe);
    return framed && framed->viewable;
  })) << "no window named \"" << kTitle << "\" inside the frame";
  if (framed) {
    EXPECT_EQ(framed->id, w.id);
    EXPECT_EQ(framed->width, w.width);
    EXPECT_EQ(framed->height, w.height);
    EXPECT_TRUE(eventually([&] { return probe->pixel(*framed, 92, 600) == navigation; }, 10s));
  }
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_TRUE(wait_for(*child, 20s)) << log();
  XDestroyWindow(d, frame);
  XCloseDisplay(d);
}

// How often the process's thread named `name` has gone to sleep so far (its voluntary context
// switches), or -1 when it has none.
long sleeps_of(int pid, std::string_view name) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::string comm = slurp(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    std::istringstream status(slurp(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
  }
  return -1;
}

// A private session bus with a status-icon host on it, for a program with its tray icon.
struct Desktop {
  std::optional<gui::testing::SessionBus> bus = gui::testing::SessionBus::start();
  std::unique_ptr<gui::testing::FakeStatusWatcher> watcher =
      bus ? gui::testing::FakeStatusWatcher::start(bus->address()) : nullptr;
};

// With an icon: "--minimized" starts hidden, a second launch shows the window, and the menu's
// Quit ends the program after the staged shutdown wrote the state files.
TEST_F(WindowProgram, HiddenStartSecondLaunchAndQuitFromTheIcon) {
  Desktop desktop;
  ASSERT_TRUE(desktop.watcher) << "no private session bus with a status-icon host";
  const auto media = home_ / "media";
  fs::create_directories(media);
  core::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                               "-pix_fmt", "yuv420p", (media / "Northern Lights.mp4").string()});
  settings_.folders.push_back({media, true});
  save_settings();

  auto child = start(command({"--minimized"}, desktop.bus->address()));
  ASSERT_TRUE(child) << child.error().text();
  auto item = desktop.watcher->wait_for_item(20s);
  ASSERT_TRUE(item) << log();
  std::optional<std::vector<testing::MenuEntry>> menu;
  ASSERT_TRUE(eventually([&] { return (menu = desktop.watcher->menu(*item)).has_value(); }));
  EXPECT_EQ(labels(*menu),
            (std::vector<std::string>{"Show window", "Pause background work", "Quit"}));
  auto probe = X11Probe::open(display_->name());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return window(*probe).has_value(); })) << log();
  EXPECT_FALSE(window(*probe)->viewable);

  // The library has the title, so the shutdown has something to write.
  const std::string library_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/library";
  ASSERT_TRUE(eventually([&] {
    return core::testing::run_tool({"curl", "-s", "--max-time", "2", library_url})
               .out.find("Northern Lights") != std::string::npos;
  })) << log();
  // Hidden and idle, the thread that waits for quit signals sleeps until one comes.
  const long before = sleeps_of(child->pid(), "signals");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sleeps_of(child->pid(), "signals"), before);

  jobs::process::RunOptions limits;
  limits.time_limit = 20s;
  auto second = jobs::process::capture(command({}, desktop.bus->address()), limits);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->status.code, 0);
  EXPECT_TRUE(eventually([&] { return shown(*probe); }, 5s)) << log();

  const auto quit = std::find_if(menu->begin(), menu->end(),
                                 [](const testing::MenuEntry& e) { return e.label == "Quit"; });
  ASSERT_NE(quit, menu->end());
  ASSERT_TRUE(desktop.watcher->click(*item, quit->id));
  auto status = wait_for(*child, 20s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(status->code, 0) << log();
  EXPECT_TRUE(parses(data() / "library.json")) << log();
  // No position was played, so user.json has nothing new to write; when present it parses.
  EXPECT_TRUE(!fs::exists(data() / "user.json") || parses(data() / "user.json"));
  const auto text = log();
  EXPECT_NE(text.find("the window closed: shutting down"), std::string::npos) << text;
  EXPECT_LT(text.find("the staged shutdown started"),
            text.find("the staged shutdown finished; the state files are written"))
      << text;
  EXPECT_NE(text.find("the staged shutdown finished"), std::string::npos) << text;
}

// A desktop whose status-icon host is not running yet (a panel that starts after the program
// at login): the window and the server do not wait for one, and the icon joins the host once
// it starts.
TEST_F(WindowProgram, WithoutATrayHostTheWindowShowsAndTheIconJoinsAHostThatStartsLater) {
  auto bus = gui::testing::SessionBus::start();
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  save_settings();
  auto child = start(command({}, bus->address()));
  ASSERT_TRUE(child) << child.error().text();
  auto probe = X11Probe::open(display_->name());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return shown(*probe); })) << log();
  ASSERT_TRUE(serving()) << log();

  auto watcher = gui::testing::FakeStatusWatcher::start(bus->address());
  ASSERT_NE(watcher, nullptr);
  auto item = watcher->wait_for_item(20s);
  ASSERT_TRUE(item) << log();
  std::optional<std::vector<testing::MenuEntry>> menu;
  ASSERT_TRUE(eventually([&] { return (menu = watcher->menu(*item)).has_value(); }));
  EXPECT_EQ(labels(*menu),
            (std::vector<std::string>{"Show window", "Pause background work", "Quit"}));
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = wait_for(*child, 20s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(status->code, 0) << log();
}

// The marker an update restart leaves starts the next run hidden, once.
TEST_F(WindowProgram, TheRestartMarkerStartsHiddenOnce) {
  save_settings();
  auto probe = X11Probe::open(display_->name());
  ASSERT_TRUE(probe);
  { std::ofstream(data() / "restart-minimized") << ""; }
  for (const bool hidden : {true, false}) {
    // A desktop of its own each time, so the icon seen is this run's.
    Desktop desktop;
    ASSERT_TRUE(desktop.watcher) << "no private session bus with a status-icon host";
    auto child = start(command({}, desktop.bus->address()));
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(desktop.watcher->wait_for_item(20s)) << log();
    ASSERT_TRUE(eventually([&] { return window(*probe).has_value() && (hidden || shown(*probe)); }))
        << log();
    EXPECT_EQ(window(*probe)->viewable, !hidden);
    EXPECT_FALSE(fs::exists(data() / "restart-minimized"));
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    auto status = wait_for(*child, 20s);
    ASSERT_TRUE(status) << log();
    EXPECT_EQ(status->code, 0) << "signal " << status->signal.value_or(0) << "\n"
                               << slurp(home_ / "stderr.txt") << log();
    ASSERT_TRUE(eventually([&] { return !window(*probe).has_value(); }));
  }
}

// A display that goes away mid-run still gets the one-time shutdown before the process ends.
TEST_F(WindowProgram, LosingTheDisplayRunsTheShutdownFirst) {
  save_settings();
  auto child = start(command({}));
  ASSERT_TRUE(child) << child.error().text();
  {
    auto probe = X11Probe::open(display_->name());
    ASSERT_TRUE(probe);
    ASSERT_TRUE(eventually([&] { return shown(*probe); })) << log();
  }
  ASSERT_TRUE(serving()) << log();
  display_.reset();
  auto status = wait_for(*child, 20s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(status->code, 1);
  const auto text = log();
  EXPECT_NE(text.find("the connection to the display was lost: shutting down"), std::string::npos)
      << text;
  EXPECT_NE(text.find("the session is ending: shutting down"), std::string::npos) << text;
  EXPECT_NE(text.find("the staged shutdown finished"), std::string::npos) << text;
  EXPECT_NE(slurp(home_ / "stderr.txt").find("Error: "), std::string::npos);
}

}  // namespace
}  // namespace keel::gui
