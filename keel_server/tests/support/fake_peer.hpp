#pragma once

// A scripted HTTP/1.1 peer for client tests, playing the Plex account service, a Plex Media
// Server or an upstream Jellyfin server: plain HTTP on 127.0.0.1 and a port the system picks,
// one thread per connection, keep-alive. The handler sees every request and writes the whole
// answer, or none to close the connection without answering.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keel::server::testing {

struct PeerRequest {
  std::string method;
  std::string target;
  /// Names lowered, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// 0 for the first request on its connection.
  int index_on_connection = 0;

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

class FakePeer {
 public:
  using Handler = std::function<std::optional<std::string>(const PeerRequest&)>;

  explicit FakePeer(Handler handler) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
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

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static std::string lower(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }

  void serve(int fd) {
    std::string in;
    char buf[16384];
    for (int index = 0;; ++index) {
      auto end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) goto done;
        in.append(buf, static_cast<std::size_t>(n));
        end = in.find("\r\n\r\n");
      }
      {
        PeerRequest req;
        req.index_on_connection = index;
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
          req.headers.emplace_back(lower(h.substr(0, colon)), value);
          if (req.headers.back().first == "content-length") body_len = std::stoul(value);
        }
        while (in.size() < body_len) {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) goto done;
          in.append(buf, static_cast<std::size_t>(n));
        }
        req.body = in.substr(0, body_len);
        in.erase(0, body_len);
        {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
        }
        const auto out = handler_(req);
        if (!out) break;
        std::string_view rest = *out;
        while (!rest.empty()) {
          const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) goto done;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    }
  done:
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<PeerRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace keel::server::testing
