/*
 * Runs one background thread that polls a UDP socket and answers what arrives, while the test's
 * thread reads the port and the questions kept so far. The reply lists are fixed before the thread
 * starts and so need no lock; the question list is shared and guarded by mu_. The destructor
 * raises stop_, which the thread's wait loops check.
 */
#pragma once

// A Jellyfin discovery responder for tests: a UDP socket on 127.0.0.1 and a port the system
// picks. Every question it receives is kept and answered by unicast to its sender with the
// scripted datagrams, then, after a pause, with the late ones. It never broadcasts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keel::server::testing {

class DiscoveryResponder {
 public:
  explicit DiscoveryResponder(std::vector<std::string> replies, std::vector<std::string> late = {},
                              std::chrono::milliseconds late_after = std::chrono::milliseconds(0))
      : replies_(std::move(replies)), late_(std::move(late)), late_after_(late_after) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the discovery responder");
    }
    // Port 0 in addr let the system choose one, so the real number has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~DiscoveryResponder() {
    stop_ = true;
    // Joined before the socket is closed, so the thread never uses a closed descriptor.
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  void send_all(const std::vector<std::string>& datagrams, const sockaddr_in& to) const {
    for (const auto& d : datagrams) {
      ::sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }

  void run() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets a quiet thread notice stop_ soon.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        // Kept before any reply goes out, so a test that has received an answer already finds its
        // question here.
        std::lock_guard lock(mu_);
        questions_.emplace_back(buf, static_cast<std::size_t>(n));
      }
      send_all(replies_, from);
      if (!late_.empty()) {
        const auto until = std::chrono::steady_clock::now() + late_after_;
        // The pause goes in 5 ms steps so that a stop can end it early; questions that arrive
        // meanwhile wait in the socket. A late_after of 0 skips the loop.
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        send_all(late_, from);
      }
    }
  }

  std::vector<std::string> replies_;
  std::vector<std::string> late_;
  std::chrono::milliseconds late_after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

}  // namespace keel::server::testing
