#include "keel/gui/testing/desktop_session.hpp"

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace keel::gui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `ready` every 10 ms for up to `limit`; gives up early when the child ended.
template <typename F>
bool wait_for(jobs::process::LiveChild& child, std::chrono::milliseconds limit, F ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    auto ended = child.try_wait();
    if (!ended || *ended) return false;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

}  // namespace

std::optional<VirtualDisplay> VirtualDisplay::start() {
  // Display numbers of our own range, so several test programs can run side by side: a
  // number whose lock is taken is skipped, and a lost race with another server tries the next.
  const int first = 200 + static_cast<int>(::getpid() % 500);
  for (int n = first; n < first + 40; ++n) {
    std::error_code ec;
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec)) continue;
    const std::string name = ":" + std::to_string(n);
    auto child = jobs::process::LiveChild::start(
        {"Xvfb", {name, "-nolisten", "tcp", "-screen", "0", "1280x800x24", "-noreset"}});
    if (!child) return std::nullopt;
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (wait_for(*child, 10s, [&] { return fs::exists(socket, ec); })) {
      // The server builds its keymap for its first client, which can take seconds on a busy
      // machine; be that client, so the code under test meets a ready server.
      if (Display* first = XOpenDisplay(name.c_str())) {
        XCloseDisplay(first);
        return VirtualDisplay(std::move(*child), n);
      }
    }
  }
  return std::nullopt;
}

VirtualDisplay::~VirtualDisplay() {
  if (child_.pid() <= 0 || number_ < 0) return;
  // Asked politely the server removes its own lock and socket; killed, it leaves them.
  if (!child_.status()) ::kill(child_.pid(), SIGTERM);
  wait_for(child_, 2s, [] { return false; });
  child_.kill_and_wait();
  std::error_code ec;
  fs::remove("/tmp/.X" + std::to_string(number_) + "-lock", ec);
  fs::remove("/tmp/.X11-unix/X" + std::to_string(number_), ec);
}

std::optional<SessionBus> SessionBus::start() {
  core::testing::TempDir dir("keel-bus-");
  const auto socket = dir / "bus";
  dir.write_file("session.conf",
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                 "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n"
                 "  <type>session</type>\n"
                 "  <listen>unix:path=" +
                     socket.string() +
                     "</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
  const auto out = dir / "daemon.out";
  auto child = jobs::process::LiveChild::start({"dbus-daemon",
                                                {"--config-file=" + (dir / "session.conf").string(),
                                                 "--nofork", "--nopidfile", "--print-address"}},
                                               {.stderr_file = out, .stdout_to_file = true});
  if (!child) return std::nullopt;
  std::string address;
  const bool up = wait_for(*child, 10s, [&] {
    std::ifstream in(out);
    std::string line;
    if (!std::getline(in, line) || in.eof()) return false;  // wait for the whole line
    if (line.rfind("unix:", 0) != 0) return false;
    address = line;
    return true;
  });
  if (!up) return std::nullopt;
  return SessionBus(std::move(dir), std::move(*child), address);
}

}  // namespace keel::gui::testing
