#pragma once

// A scripted HTTP/1.1 peer for client tests and benches, playing the Plex account service, a
// Plex Media Server or an upstream Jellyfin server: 127.0.0.1 and a port the system picks, one
// thread per connection, keep-alive. The handler sees every request and returns the whole
// answer, or none to close the connection without answering; a writer sends the answer itself
// (a large file, a body cut short). TLS or another layer goes over each socket through `wrap`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keel/core/ascii.hpp"

namespace keel::server::testing {

struct PeerRequest {
  std::string method;
  std::string target;
  /// Names lowered, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The request line and header lines as sent, ending with the blank line.
  std::string head;
  /// 0 for the first request on its connection.
  int index_on_connection = 0;
  /// Which connection it came on: 0 for the first one the peer accepted.
  int connection = 0;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

/// A whole answer with a Content-Length.
inline std::string answer(int status, std::string_view reason, std::string_view body,
                          std::string_view extra_headers = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

/// One accepted connection: plain TCP, or the layer `PeerOptions::wrap` puts over it. Used by
/// its connection's thread only.
class PeerStream {
 public:
  explicit PeerStream(int fd) : fd_(fd) {}
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;
  virtual ~PeerStream() = default;

  /// Bytes read into `buf`; 0 or less once the connection has ended.
  virtual long read(char* buf, std::size_t size) { return ::recv(fd_, buf, size, 0); }
  /// False once the client has gone.
  virtual bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// `length` bytes of the open file `file` from `offset`, with sendfile: a bench's upstream
  /// must not be the slow side.
  virtual bool write_file(int file, std::uint64_t offset, std::uint64_t length) {
    auto at = static_cast<off_t>(offset);
    while (length > 0) {
      const auto n = ::sendfile(fd_, file, &at, std::min<std::uint64_t>(length, 1u << 30));
      if (n <= 0) return false;
      length -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 protected:
  int fd_;
};

struct PeerOptions {
  /// Puts a layer (TLS) over each accepted socket; nullptr closes the connection.
  std::function<std::unique_ptr<PeerStream>(int fd)> wrap;
  /// The port to listen on (a peer taking over another's); 0: one the system picks.
  std::uint16_t port = 0;
};

class FakePeer {
 public:
  using Handler = std::function<std::optional<std::string>(const PeerRequest&)>;
  /// Sends the answer itself; false closes the connection.
  using Writer = std::function<bool(const PeerRequest&, PeerStream&)>;

  explicit FakePeer(Handler handler, PeerOptions options = {})
      : FakePeer(Writer([handler = std::move(handler)](const PeerRequest& r, PeerStream& out) {
                   const auto answer = handler(r);
                   return answer && out.write(*answer);
                 }),
                 std::move(options)) {}

  explicit FakePeer(Writer writer, PeerOptions options = {})
      : writer_(std::move(writer)), wrap_(std::move(options.wrap)) {
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options.port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakePeer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool stopping() const { return stop_.load(); }
  /// Connections accepted, before any `wrap`.
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int connection = connections_++;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
  }

  void serve(int fd, int connection) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<PeerStream> stream = wrap_ ? wrap_(fd) : std::make_unique<PeerStream>(fd);
    if (stream) converse(*stream, connection);
    stream.reset();
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  void converse(PeerStream& stream, int connection) {
    std::string in;
    char buf[16384];
    for (int index = 0;; ++index) {
      auto end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        const auto n = stream.read(buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        end = in.find("\r\n\r\n");
      }
      {
        PeerRequest req;
        req.index_on_connection = index;
        req.connection = connection;
        req.head = in.substr(0, end + 4);
        const std::string head = in.substr(0, end + 2);
        in.erase(0, end + 4);
        std::size_t pos = head.find("\r\n");
        const std::string line = head.substr(0, pos);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t body_len = 0;
        for (pos += 2; pos < head.size();) {
          const auto eol = head.find("\r\n", pos);
          const std::string h = head.substr(pos, eol - pos);
          pos = eol + 2;
          const auto colon = h.find(':');
          std::string value = h.substr(colon + 1);
          if (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers.emplace_back(keel::core::ascii::lowered(h.substr(0, colon)), value);
          if (req.headers.back().first == "content-length") body_len = std::stoul(value);
        }
        while (in.size() < body_len) {
          const auto n = stream.read(buf, sizeof buf);
          if (n <= 0) return;
          in.append(buf, static_cast<std::size_t>(n));
        }
        req.body = in.substr(0, body_len);
        in.erase(0, body_len);
        {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
        }
        if (!writer_(req, stream)) return;
      }
    }
  }

  Writer writer_;
  std::function<std::unique_ptr<PeerStream>(int fd)> wrap_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<PeerRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace keel::server::testing
