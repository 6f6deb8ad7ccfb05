// A process killed with SIGKILL while it saves the device list loses no device it paired.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/remote/hub.hpp"

namespace keel::server::remote {
namespace {

// The child: pairs devices and notes visits as fast as it can, and after each pairing that
// reported success writes the device's id as a line to `out`. Never returns.
[[noreturn]] void pair_forever(const std::filesystem::path& dir, int out) {
  auto hub = RemoteHub::make(dir, core::SystemClock::make());
  boost::asio::io_context io;
  for (;;) {
    const auto id = IdentityKey::generate().public_text();
    auto joined = core::testing::run_co(io, hub->join(id, "Phone", DeviceKind::Handheld));
    if (!joined) ::_exit(3);
    // A visit rewrites the whole list once more.
    hub->note_seen(id);
    const std::string line = id + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
}

TEST(RemoteDevicesKill, AKilledSaveNeverLosesAPairedDevice) {
  core::testing::TempDir dir("keel-kill-");
  std::set<std::string> paired;
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      pair_forever(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    // Let it pair a different number each round, then kill it in the middle of its writes.
    const std::size_t want = paired.size() + 20 + 7 * static_cast<std::size_t>(round);
    std::string pending;
    char buf[4096];
    while (paired.size() < want) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the child ended early";
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        paired.insert(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Lines that arrived after the count was reached were saved too.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
    }
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      paired.insert(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    ::close(fds[0]);

    auto hub = RemoteHub::make(dir.path(), core::SystemClock::make());
    for (const auto& id : paired) EXPECT_TRUE(hub->device(id)) << "round " << round << ": " << id;
    EXPECT_FALSE(std::filesystem::exists(dir / "remote_devices.json.bad")) << round;
  }
}

}  // namespace
}  // namespace keel::server::remote
