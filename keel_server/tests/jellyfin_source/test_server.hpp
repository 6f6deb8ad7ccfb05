#pragma once

// A small HTTP/1.1 server for client tests: plain or TLS (OpenSSL), bound to 127.0.0.1 on a
// port the system picks, one thread per connection, keep-alive. Routes:
//   /json      200 with a JSON body
//   /redirect  302 to /json
//   /stall     reads the request and never answers
//   /echo      200 with the request line and headers as the body
//   /big       200 with `kBigSize` bytes
//   /System/Info/Public  200 with a Jellyfin server's public record (`kPublicInfo`)
// It counts connections and records whether a client offered any ALPN protocol.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/testing/run_tool.hpp"

namespace keel::server::testing {

/// Certificates made with the openssl program for one test: a CA and server certificates.
struct TestPki {
  std::filesystem::path dir;

  static void run(const std::vector<std::string>& argv) {
    auto r = core::testing::run_tool(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  }

  /// Makes `name`.key and `name`.crt, a CA certificate.
  void make_ca(const std::string& name) const {
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         (dir / (name + ".key")).string(),
         "-out",
         (dir / (name + ".crt")).string(),
         "-days",
         "2",
         "-subj",
         "/CN=" + name,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"});
  }
  /// Makes `name`.key and `name`.crt for the subject alternative names `san`, signed by `ca`.
  void make_leaf(const std::string& name, const std::string& ca, const std::string& san) const {
    const auto key = (dir / (name + ".key")).string();
    const auto csr = (dir / (name + ".csr")).string();
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san});
    run({"openssl", "x509", "-req", "-in", csr, "-CA", (dir / (ca + ".crt")).string(), "-CAkey",
         (dir / (ca + ".key")).string(), "-CAcreateserial", "-out",
         (dir / (name + ".crt")).string(), "-days", "2", "-copy_extensions", "copy"});
  }
  std::filesystem::path crt(const std::string& name) const { return dir / (name + ".crt"); }
  std::filesystem::path key(const std::string& name) const { return dir / (name + ".key"); }
};

class TestServer {
 public:
  static constexpr std::size_t kBigSize = 4 << 20;
  static constexpr std::string_view kJson = R"({"ok":true,"n":1})";
  static constexpr std::string_view kPublicInfo =
      R"({"Id":"4a1b2c3d4e5f60718293a4b5c6d7e8f9","ServerName":"TLS Den"})";

  /// Plain HTTP without `cert`, TLS with it.
  explicit TestServer(std::optional<std::pair<std::filesystem::path, std::filesystem::path>>
                          cert_and_key = std::nullopt) {
    // OpenSSL writes with write(2); a client that hangs up must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (cert_and_key) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_file(ctx_, cert_and_key->first.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, cert_and_key->second.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate");
      }
      SSL_CTX_set_alpn_select_cb(
          ctx_,
          [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned,
             void* self) {
            static_cast<TestServer*>(self)->alpn_offered_ = true;
            return SSL_TLSEXT_ERR_NOACK;
          },
          this);
    }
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

  ~TestServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string base(bool tls = true) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return connections_.load(); }
  bool alpn_offered() const { return alpn_offered_.load(); }
  /// Request lines seen, in order.
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    int read(char* p, int n) const {
      return ssl != nullptr ? SSL_read(ssl, p, n)
                            : static_cast<int>(::recv(fd, p, static_cast<size_t>(n), 0));
    }
    bool write(std::string_view s) const {
      while (!s.empty()) {
        const int n = ssl != nullptr
                          ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                          : static_cast<int>(::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  void serve(int fd) {
    Conn c{fd};
    if (ctx_ != nullptr) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        return;
      }
    }
    std::string in;
    char buf[16384];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        const int n = c.read(buf, sizeof buf);
        if (n <= 0) goto done;
        in.append(buf, static_cast<std::size_t>(n));
        end = in.find("\r\n\r\n");
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      std::size_t body_len = 0;
      if (auto p = head.find("Content-Length: "); p != std::string::npos) {
        body_len = std::stoul(head.substr(p + 16));
      }
      while (in.size() < body_len) {
        const int n = c.read(buf, sizeof buf);
        if (n <= 0) goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string body = in.substr(0, body_len);
      in.erase(0, body_len);
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      const auto sp1 = line.find(' ');
      const std::string path = line.substr(sp1 + 1, line.find(' ', sp1 + 1) - sp1 - 1);
      if (path == "/stall") {
        while (!stop_) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) break;
        }
        break;
      }
      std::string status = "200 OK";
      std::string extra;
      std::string out;
      if (path == "/json") {
        extra = "Content-Type: application/json\r\n";
        out = kJson;
      } else if (path == "/redirect") {
        status = "302 Found";
        extra = "Location: /json\r\n";
      } else if (path == "/echo") {
        out = head + body;
      } else if (path == "/System/Info/Public") {
        extra = "Content-Type: application/json\r\n";
        out = kPublicInfo;
      } else if (path == "/big") {
        out.assign(kBigSize, 'x');
      } else {
        status = "404 Not Found";
      }
      const std::string answer = "HTTP/1.1 " + status + "\r\n" + extra +
                                 "Content-Length: " + std::to_string(out.size()) + "\r\n\r\n" +
                                 (line.starts_with("HEAD ") ? std::string() : out);
      if (!c.write(answer)) break;
    }
  done:
    if (c.ssl != nullptr) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> alpn_offered_{false};
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::string> lines_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace keel::server::testing
