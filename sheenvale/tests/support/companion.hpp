#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sheenvale::testing {

/// Plays the main server on loopback: fixed answers by request path (item records and media
/// files), single byte ranges answered with 206, anything else 404. Keeps the paths asked for.
class Companion {
 public:
  Companion() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("companion: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Companion() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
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
      std::string path = head.substr(4, head.find(' ', 4) - 4);
      std::string range;
      if (auto at = head.find("\r\nRange: bytes="); at != std::string::npos) {
        range = head.substr(at + 15, head.find("\r\n", at + 2) - (at + 15));
      }
      int status = 404;
      std::string data = "not found";
      {
        std::lock_guard lock(mu_);
        paths_.push_back(path);
        if (auto it = answers_.find(path); it != answers_.end()) {
          status = it->second.first;
          data = it->second.second;
        }
      }
      std::string reply;
      if (status == 200 && !range.empty()) {
        std::uint64_t from = std::stoull(range.substr(0, range.find('-')));
        std::uint64_t to = std::stoull(range.substr(range.find('-') + 1));
        if (to >= data.size()) to = data.size() - 1;
        std::string body = from < data.size() ? data.substr(from, to - from + 1) : "";
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
                "/" + std::to_string(data.size()) + "\r\nConnection: close\r\n\r\n" + body;
      } else {
        reply = "HTTP/1.1 " + std::to_string(status) +
                " X\r\nContent-Length: " + std::to_string(data.size()) +
                "\r\nConnection: close\r\n\r\n" + data;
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

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> paths_;
};

}  // namespace sheenvale::testing
