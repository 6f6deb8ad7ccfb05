#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace keel::server::testing {

/// One answer as it came over the wire.
struct WireResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

/// A blocking HTTP/1.1 client over a raw loopback socket, for tests that look at the bytes:
/// pipelining, HEAD, time-outs, closing. Every read gives up after a safety time.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  /// Reads one answer; `head` says the request was HEAD (no body follows).
  WireResponse read_response(bool head = false) {
    WireResponse r;
    const std::string head_text = read_until("\r\n\r\n");
    std::size_t pos = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, pos);
    r.status = std::stoi(status_line.substr(9, 3));
    pos += 2;
    while (pos < head_text.size()) {
      const auto end = head_text.find("\r\n", pos);
      if (end == pos) break;
      const std::string line = head_text.substr(pos, end - pos);
      const auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = end + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (auto cl = r.header("Content-Length")) {
      r.body = read_exact(std::stoull(*cl));
    } else if (r.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        const std::string size_line = read_until("\r\n");
        const std::size_t n = std::stoull(size_line, nullptr, 16);
        if (n == 0) {
          read_until("\r\n");
          break;
        }
        r.body += read_exact(n);
        read_exact(2);
      }
    } else {
      r.body = read_to_end();
    }
    return r;
  }

  /// Whether the server closed the connection (no more bytes come).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    if (!buffer_.empty()) return false;
    const std::size_t n = read_some(boost::asio::buffer(&c, 1), ec);
    if (n == 1) buffer_.push_back(c);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  std::string read_to_end() {
    std::string out = std::exchange(buffer_, {});
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = read_some(boost::asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // With a receive time-out set, a blocking read is never restarted after a signal handler ran
  // (a child's SIGCHLD, say): it fails with EINTR, which is no answer of the server's.
  std::size_t read_some(boost::asio::mutable_buffer buf, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buf, ec);
      if (ec != boost::asio::error::interrupted) return n;
    }
  }
  void fill() {
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = read_some(boost::asio::buffer(buf), ec);
    if (ec) throw std::runtime_error("connection ended: " + ec.message());
    buffer_.append(buf, n);
  }
  std::string read_until(std::string_view delim) {
    for (;;) {
      const auto p = buffer_.find(delim);
      if (p != std::string::npos) {
        std::string out = buffer_.substr(0, p + delim.size());
        buffer_.erase(0, p + delim.size());
        return out;
      }
      fill();
    }
  }
  std::string read_exact(std::size_t n) {
    while (buffer_.size() < n) fill();
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

}  // namespace keel::server::testing
