/*
 * Opens the tray against a session bus that accepts connections but never replies, and checks that
 * the caller gets an error in bounded time. The first attempt times out yet keeps its hold on the
 * toolkit, so a second one is turned away. Closing the listening socket lets the stuck attempt
 * end, after which opening fails for the ordinary reason that no bus is there.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/tray/open_tray.hpp"

namespace keel::gui::tray {
namespace {

using namespace std::chrono_literals;

// A bus that takes connections and never says a word.
int silent_listener(const std::filesystem::path& path) {
  // The caller owns the returned descriptor and closes it to make the bus go away.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is left out of the copy, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Listening is enough for clients to connect, because the kernel completes connections into the
  // backlog without an accept. The checks stop at the first failure, so bind never sees a negative
  // descriptor.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 8) != 0) {
    return -1;
  }
  return fd;
}

TEST(TrayHungBus, ADesktopThatNeverAnswersDoesNotHoldTheWindowUp) {
  auto display = gui::testing::VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  core::testing::TempDir tmp;
  const int listener = silent_listener(tmp / "bus");
  ASSERT_GE(listener, 0) << std::strerror(errno);
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "bus").string()).c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  const TrayOptions options{[] {}, tmp / "tray", 200ms, 300ms};

  // Capturing starts before the attempt, so that its warning lands in this log.
  core::testing::CapturedLog log;
  auto hung = open_tray(options);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), TrayError::TimedOut);
  EXPECT_NE(log.text().find("warning the desktop did not answer the tray icon in time"),
            std::string::npos)
      << log.text();
  // The stuck attempt still holds the toolkit, so no second one starts beside it.
  auto beside = open_tray(options);
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error(), TrayError::AlreadyOpen);

  // Once the bus goes away the attempt ends and cleans up after itself.
  ::close(listener);
  // Starting from AlreadyOpen lets the loop begin. It retries for at least 5 s (500 waits of 10
  // ms) and stops at the first other result.
  tl::expected<std::unique_ptr<Tray>, TrayError> later = tl::unexpected(TrayError::AlreadyOpen);
  for (int i = 0; i < 500 && !later && later.error() == TrayError::AlreadyOpen; ++i) {
    std::this_thread::sleep_for(10ms);
    later = open_tray(options);
  }
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), TrayError::NoSessionBus);
}

}  // namespace
}  // namespace keel::gui::tray
