#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keel::transport::testing {

/// A blocking HTTP/1.1 client on a plain socket to 127.0.0.1, for tests that need exact control
/// of the bytes and the connection (pipelining, half-close, a small receive buffer). Reads give
/// up after 10 s. Answers must carry a Content-Length.
class LoopbackClient {
 public:
  /// `receive_buffer` > 0 sets SO_RCVBUF, so the server's sends meet a full socket early.
  explicit LoopbackClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  /// Sends all of `bytes` (less when the server closed).
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  /// Sends a GET of `path`.
  void get(std::string_view path) {
    send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  /// Ends the sending side (the server sees the end of the stream).
  void finish() { ::shutdown(fd_, SHUT_WR); }
  /// The status and body of the next answer; nullopt at the end of the stream.
  std::optional<std::pair<int, std::string>> answer() {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const std::string head = buf_.substr(0, head_end);
    const auto at = head.find("Content-Length: ");
    if (head.size() < 12 || at == std::string::npos) return std::nullopt;
    const int status = std::stoi(head.substr(9, 3));
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (buf_.size() < head_end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    std::string body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return std::pair{status, std::move(body)};
  }
  /// The body of the next answer whatever its status; nullopt at the end of the stream.
  std::optional<std::string> body() {
    auto a = answer();
    if (!a) return std::nullopt;
    return std::move(a->second);
  }
  /// GETs `path`; the body of a 200 answer, else nullopt.
  std::optional<std::string> body_of(std::string_view path) {
    get(path);
    auto a = answer();
    if (!a || a->first != 200) return std::nullopt;
    return std::move(a->second);
  }
  /// The status of the next answer once its head has come; its body is left to read.
  std::optional<int> head_status() {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    if (head_end < 12) return std::nullopt;
    const int status = std::stoi(buf_.substr(9, 3));
    buf_.erase(0, head_end + 4);
    return status;
  }
  /// Whether more bytes come on the connection (what came so far is dropped).
  bool more() {
    buf_.clear();
    return fill();
  }
  /// Whether the server closed the connection with nothing more sent.
  bool closed() { return buf_.empty() && !fill(); }

 private:
  bool fill() {
    char chunk[65536];
    // With a receive time-out set, recv is never restarted after a signal handler ran.
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace keel::transport::testing
