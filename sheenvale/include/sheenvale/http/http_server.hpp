#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace sheenvale {

/// One request as the handler sees it.
struct HTTPRequest {
  /// Exactly as sent.
  std::string method;
  /// The target before the first "?", decoded.
  std::string path;
  /// Decoded names and values; a later name replaces an earlier one, a bare name is "".
  std::map<std::string, std::string> query;
  /// "127.0.0.1:53211".
  std::string peer;
};

struct HTTPResponse {
  int status = 200;
  /// Sent as the Content-Type.
  std::string type = "text/plain";
  std::string body;

  /// A response whose body is `text`.
  static HTTPResponse text(int status, std::string_view text, std::string_view type = "text/plain");
};

/// The reason phrase of a status line ("OK", "Not Found", ...; "Status" for unlisted ones).
std::string_view reason(int status);

/// Called on the connection's own thread, from many threads at once.
using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

struct HTTPServerLimits {
  /// The whole request head must arrive within this time, else the connection is closed.
  std::chrono::milliseconds read_timeout{10000};
  /// Connections served at once; further ones wait in the listen queue for a free slot.
  std::size_t max_connections = 64;
};

/// A small HTTP/1.1 server on plain sockets: one request per connection, answered in full and
/// closed, each connection on a thread of its own (1 MiB stack). Loopback only.
class HTTPServer {
 public:
  HTTPServer() = default;
  /// Closes the listener and waits for the connections being served to end.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  /// Starts listening on `bind`:`port` (port 0: any free port) and accepting on the "http"
  /// thread. `bind` must be an IPv4 loopback address literal (127.0.0.0/8); anything else, or
  /// a socket step that fails, reports false and leaves no socket open. Call once.
  bool start(std::string_view bind, std::uint16_t port, HTTPHandler handler,
             HTTPServerLimits limits = {});

  /// The listening descriptor, -1 when not listening.
  int listener() const noexcept { return listener_; }
  /// The port actually bound (useful with port 0), 0 when not listening.
  std::uint16_t port() const noexcept { return port_; }

 private:
  void accept_loop();
  void serve(int fd, std::string peer);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  HTTPHandler handler_;
  HTTPServerLimits limits_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable slots_;
  std::size_t active_ = 0;
};

namespace http_detail {
/// "+" becomes a space, then percent-escapes are undone; when the escapes are malformed or do
/// not form UTF-8 the piece comes back exactly as it arrived.
std::string decode_piece(std::string_view piece);
/// The answer to the request bytes read so far (the head ends with CR LF CR LF), or nothing
/// when the connection is to be closed without one. `head_only` is set for "HEAD".
std::optional<std::string> answer(std::string_view request_bytes, const std::string& peer,
                                  const HTTPHandler& handler);
/// The head and, unless `head_only`, the body.
std::string serialize(const HTTPResponse& response, bool head_only);
}  // namespace http_detail

}  // namespace sheenvale
