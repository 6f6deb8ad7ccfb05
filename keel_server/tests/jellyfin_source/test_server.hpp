#pragma once

// The upstream of the HTTP client tests: the shared FakePeer, plain or with TLS (OpenSSL).
// Routes:
//   /json      200 with a JSON body
//   /redirect  302 to /json
//   /stall     reads the request and never answers
//   /echo      200 with the request line and headers as the body
//   /big       200 with `kBigSize` bytes
//   /System/Info/Public  200 with a Jellyfin server's public record (`kPublicInfo`)
// The peer counts connections; the TLS layer records whether a client offered any ALPN protocol.

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "support/fake_peer.hpp"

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

/// TLS with one certificate over a peer's connections; remembers whether a client offered ALPN.
class PeerTls {
 public:
  PeerTls(const std::filesystem::path& cert, const std::filesystem::path& key)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("cannot load the test certificate");
    }
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned,
           void* self) {
          static_cast<PeerTls*>(self)->alpn_offered_ = true;
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
  }
  PeerTls(const PeerTls&) = delete;
  PeerTls& operator=(const PeerTls&) = delete;
  ~PeerTls() { SSL_CTX_free(ctx_); }

  bool alpn_offered() const { return alpn_offered_.load(); }

  /// The server side of a handshake on `fd`; nullptr when it fails.
  std::unique_ptr<PeerStream> wrap(int fd) const {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<Stream>(fd, ssl);
  }

 private:
  class Stream : public PeerStream {
   public:
    Stream(int fd, SSL* ssl) : PeerStream(fd), ssl_(ssl) {}
    ~Stream() override {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    long read(char* buf, std::size_t size) override {
      return SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    }
    bool write(std::string_view bytes) override {
      while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(),
                                static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // sendfile would bypass the encryption.
    bool write_file(int file, std::uint64_t offset, std::uint64_t length) override {
      std::string chunk(1 << 16, '\0');
      while (length > 0) {
        const auto n = ::pread(file, chunk.data(), std::min<std::uint64_t>(length, chunk.size()),
                               static_cast<off_t>(offset));
        if (n <= 0 || !write({chunk.data(), static_cast<std::size_t>(n)})) return false;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
      }
      return true;
    }

   private:
    SSL* ssl_;
  };

  SSL_CTX* ctx_;
  std::atomic<bool> alpn_offered_{false};
};

/// The upstream the HTTP client tests talk to, over TLS or plain HTTP: a FakePeer with these
/// routes.
class TestServer : public FakePeer {
 public:
  static constexpr std::size_t kBigSize = 4 << 20;
  static constexpr std::string_view kJson = R"({"ok":true,"n":1})";
  static constexpr std::string_view kPublicInfo =
      R"({"Id":"4a1b2c3d4e5f60718293a4b5c6d7e8f9","ServerName":"TLS Den"})";

  /// Plain HTTP without `cert_and_key`, TLS with it.
  explicit TestServer(std::optional<std::pair<std::filesystem::path, std::filesystem::path>>
                          cert_and_key = std::nullopt)
      : TestServer(cert_and_key
                       ? std::make_shared<PeerTls>(cert_and_key->first, cert_and_key->second)
                       : nullptr,
                   0) {}

  std::string base(bool tls = true) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }
  bool alpn_offered() const { return tls_ != nullptr && tls_->alpn_offered(); }
  /// Request lines seen, in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : requests()) lines.push_back(r.head.substr(0, r.head.find("\r\n")));
    return lines;
  }

 private:
  TestServer(std::shared_ptr<PeerTls> tls, int)
      : FakePeer(route, tls ? PeerOptions{[tls](int fd) { return tls->wrap(fd); }} : PeerOptions{}),
        tls_(std::move(tls)) {}

  static std::optional<std::string> route(const PeerRequest& r) {
    // Read and never answered: the client's own limit has to end it.
    if (r.target == "/stall") return std::string();
    std::string status = "200 OK";
    std::string extra;
    std::string out;
    if (r.target == "/json") {
      extra = "Content-Type: application/json\r\n";
      out = kJson;
    } else if (r.target == "/redirect") {
      status = "302 Found";
      extra = "Location: /json\r\n";
    } else if (r.target == "/echo") {
      out = r.head + r.body;
    } else if (r.target == "/System/Info/Public") {
      extra = "Content-Type: application/json\r\n";
      out = kPublicInfo;
    } else if (r.target == "/big") {
      out.assign(kBigSize, 'x');
    } else {
      status = "404 Not Found";
    }
    return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(out.size()) +
           "\r\n\r\n" + (r.method == "HEAD" ? std::string() : out);
  }

  std::shared_ptr<PeerTls> tls_;
};

}  // namespace keel::server::testing
