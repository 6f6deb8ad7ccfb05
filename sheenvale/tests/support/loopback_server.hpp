#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace sheenvale::testing {

/// What the fakes look at in a request: its path and its "Range: bytes=" value (empty when
/// none).
struct SeenRequest {
  std::string path;
  std::string range;
};

/// The answer to a single byte range of `data` ("a-b", or "a-" to the end, the way ffmpeg asks):
/// 206 with Content-Range, the way the main server's media route answers.
inline std::string range_reply(const std::string& data, const std::string& range) {
  const std::uint64_t from = std::stoull(range.substr(0, range.find('-')));
  const std::string last = range.substr(range.find('-') + 1);
  std::uint64_t to = last.empty() ? data.size() - 1 : std::stoull(last);
  if (to >= data.size()) to = data.size() - 1;
  const std::string body = from < data.size() ? data.substr(from, to - from + 1) : "";
  return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
         std::to_string(data.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string whole_reply(int status, const std::string& data) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " X") +
         "\r\nContent-Length: " + std::to_string(data.size()) + "\r\nConnection: close\r\n\r\n" +
         data;
}

/// A loopback HTTP server on its own thread, one request per connection; `answer` turns each
/// request into the whole reply.
class LoopbackServer {
 public:
  using Answer = std::function<std::string(const SeenRequest&)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
      SeenRequest req;
      if (head.size() > 4) req.path = head.substr(4, head.find(' ', 4) - 4);
      if (auto at = head.find("\r\nRange: bytes="); at != std::string::npos) {
        req.range = head.substr(at + 15, head.find("\r\n", at + 2) - (at + 15));
      }
      const std::string reply = answer_(req);
      std::string_view out = reply;
      while (!out.empty()) {
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sheenvale::testing
