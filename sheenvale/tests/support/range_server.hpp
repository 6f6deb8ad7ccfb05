#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sheenvale::testing {

/// Serves one byte string over loopback with single byte ranges ("bytes=a-b" → 206 with
/// Content-Range), the way the main server's media route answers. With `ignore_ranges` it
/// answers 200 with everything, like a server that does not do ranges. Keeps every Range
/// header it got. One request per connection.
class RangeServer {
 public:
  explicit RangeServer(std::string data, bool ignore_ranges = false)
      : data_(std::move(data)), ignore_ranges_(ignore_ranges) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("range server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RangeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path = "/media") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string range;
      if (auto at = head.find("\r\nRange: bytes="); at != std::string::npos) {
        range = head.substr(at + 15, head.find("\r\n", at + 2) - (at + 15));
      }
      {
        std::lock_guard lock(mu_);
        ranges_.push_back(range);
      }
      std::string reply;
      if (!range.empty() && !ignore_ranges_) {
        std::uint64_t from = std::stoull(range.substr(0, range.find('-')));
        // "bytes=a-" (to the end) is how ffmpeg asks.
        std::string last = range.substr(range.find('-') + 1);
        std::uint64_t to = last.empty() ? data_.size() - 1 : std::stoull(last);
        if (to >= data_.size()) to = data_.size() - 1;
        std::string body = from < data_.size() ? data_.substr(from, to - from + 1) : "";
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
                "/" + std::to_string(data_.size()) + "\r\nConnection: close\r\n\r\n" + body;
      } else {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data_.size()) +
                "\r\nConnection: close\r\n\r\n" + data_;
      }
      std::string_view out = reply;
      while (!out.empty()) {
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  std::string data_;
  bool ignore_ranges_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> ranges_;
};

}  // namespace sheenvale::testing
