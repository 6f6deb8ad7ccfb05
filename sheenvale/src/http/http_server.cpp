/*
 * Runs a small loopback HTTP/1.1 server that answers one request per connection. An accept thread
 * waits for a free slot, accepts a client and starts a detached thread, which reads the head,
 * builds the reply through the handler, sends it and closes the socket. The count of active
 * connections, guarded by the mutex, both limits the load and lets the destructor wait until no
 * thread uses the server any more. Parsing and serializing work on plain strings, apart from the
 * sockets.
 */
#include "sheenvale/http/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "keel/core/text.hpp"
#include "sheenvale/base/log.hpp"

namespace sheenvale {

HTTPResponse HTTPResponse::text(int status, std::string_view text, std::string_view type) {
  return HTTPResponse{status, std::string(type), std::string(text)};
}

// Codes not listed get a generic word; clients go by the number.
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

namespace http_detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "/a" yields an empty one and "a". Joining
// them again restores the leading slash.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Decodes the path one segment at a time, so that an escaped "/" cannot change the route:
// such a path is answered 404 by the caller (nothing here).
std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  bool first = true;
  for (std::string_view segment : split(raw, '/')) {
    std::string decoded = decode_piece(segment);
    if (decoded.find('/') != std::string::npos) return std::nullopt;
    if (!first) out += '/';
    out += decoded;
    first = false;
  }
  return out;
}

HTTPResponse fixed(int status, std::string_view body) { return HTTPResponse::text(status, body); }

}  // namespace

// Decodes all or nothing: a broken escape or a result that isn't UTF-8 returns the input
// unchanged, plus signs included. So "a+b" becomes "a b", but "a+b%2" stays as it is. Paths go
// through here too, so a plus means a space there as well.
std::string decode_piece(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int hi = i + 1 < piece.size() ? hex_value(piece[i + 1]) : -1;
      int lo = i + 2 < piece.size() ? hex_value(piece[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::string(piece);
      // "%41" gives 4 x 16 + 1 = 65, the letter A.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!keel::core::text::is_valid_utf8(out)) return std::string(piece);
  return out;
}

// For HEAD the body is left out, but Content-Length still gives the size that a GET would return.
std::string serialize(const HTTPResponse& response, bool head_only) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason(response.status);
  out += "\r\nContent-Type: ";
  out += response.type;
  out += "\r\nContent-Length: ";
  out += std::to_string(response.body.size());
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (response.status == 503) out += "Retry-After: 1\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

// Turns a request head into the full reply text. Nothing means the connection is closed without a
// reply, while a request that can be read but not served gets a 400, 404 or 405.
std::optional<std::string> answer(std::string_view bytes, const std::string& peer,
                                  const HTTPHandler& handler) {
  if (!keel::core::text::is_valid_utf8(bytes)) return std::nullopt;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes the end itself: after a final line break start equals the size, and the
  // empty line found there is dropped.
  while (start <= bytes.size()) {
    std::size_t at = bytes.find("\r\n", start);
    std::string_view line =
        bytes.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!line.empty()) lines.push_back(line);
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  if (lines.empty()) return std::nullopt;

  std::vector<std::string_view> parts;
  for (std::string_view p : split(lines.front(), ' ')) {
    // Dropping empty parts lets repeated spaces pass between method and target.
    if (!p.empty()) parts.push_back(p);
  }
  // Method and target are enough; the protocol version is not examined.
  if (parts.size() < 2) return serialize(fixed(400, "bad request\n"), false);
  std::string_view method = parts[0];
  bool head_only = method == "HEAD";
  if (method != "GET" && method != "HEAD" && method != "POST") {
    return serialize(fixed(405, "GET, HEAD or POST only\n"), head_only);
  }

  HTTPRequest request;
  request.method = std::string(method);
  request.peer = peer;
  std::string_view target = parts[1];
  std::size_t q = target.find('?');
  auto path = decode_path(target.substr(0, q));
  if (!path) return serialize(fixed(404, "not found\n"), head_only);
  request.path = std::move(*path);
  if (q != std::string_view::npos) {
    for (std::string_view piece : split(target.substr(q + 1), '&')) {
      if (piece.empty()) continue;
      // The first "=" separates key and value, so "a=b=c" gives "b=c" for a. A key without "="
      // gets an empty value.
      std::size_t eq = piece.find('=');
      std::string key = decode_piece(piece.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : decode_piece(piece.substr(eq + 1));
      request.query[std::move(key)] = std::move(value);
    }
  }
  // Only the request line reaches the handler; header lines and any body bytes are not passed on.
  return serialize(handler(request), head_only);
}

}  // namespace http_detail

namespace {

constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kStackBytes = 1048576;

bool is_loopback(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

// The socket is blocking, so a stalled client is limited by the send timeout that serve() sets;
// the error that follows ends the loop.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the blank line that ends the head; nothing when the client gives up, sends too
// much, or is too slow.
std::optional<std::string> read_head(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole head, so a client sending a byte at a time doesn't gain time
  // with each read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Tested before the search, so a head that is complete but over the limit is refused too.
    if (bytes.size() > kHeadLimit) return std::nullopt;
    if (bytes.find("\r\n\r\n") != std::string::npos) return bytes;
  }
}

}  // namespace

bool HTTPServer::start(std::string_view bind, std::uint16_t port, HTTPHandler handler,
                       HTTPServerLimits limits) {
  // A server that is already listening can't be started again.
  if (listener_ >= 0) return false;
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::string text(bind);
  // Takes a dotted IPv4 address; a name such as "localhost" is not resolved and fails.
  if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) return false;
  // The worker's API is for the server on the same machine only.
  if (!is_loopback(addr.sin_addr)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  port_ = ntohs(bound.sin_port);
  // Everything the accept loop reads is set before its thread starts.
  listener_ = fd;
  handler_ = std::move(handler);
  limits_ = limits;
  // With a limit of zero, the wait for a free slot would never end.
  if (limits_.max_connections == 0) limits_.max_connections = 1;
  accept_thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "http");
    accept_loop();
  });
  return true;
}

// The order matters. The flag is set first, then shutdown wakes a blocked accept and the notify
// wakes a wait for a slot. The listener is closed after the join, so its number can't be reused
// while the loop still has it. Last comes the wait for the detached threads, which use this object
// until they finish.
HTTPServer::~HTTPServer() {
  if (listener_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  slots_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listener_);
  std::unique_lock lock(mu_);
  slots_.wait(lock, [&] { return active_ == 0; });
}

void HTTPServer::accept_loop() {
  while (!stopping_) {
    {
      std::unique_lock lock(mu_);
      // Waiting before accepting leaves surplus clients in the listen queue, where they take up no
      // descriptor or thread here.
      slots_.wait(lock, [&] { return stopping_ || active_ < limits_.max_connections; });
      if (stopping_) return;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // Out of descriptors: retrying at once would only spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Fits the longest IPv4 text, 15 characters, and its terminator.
    char ip[16] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::string peer_text = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));

    struct Job {
      HTTPServer* server;
      int fd;
      std::string peer;
    };
    auto job = std::make_unique<Job>(Job{this, fd, std::move(peer_text)});
    {
      // Counted before the thread exists, because a quick one could otherwise lower the count
      // before it was raised.
      std::lock_guard lock(mu_);
      ++active_;
    }
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
      std::unique_ptr<Job> j(static_cast<Job*>(arg));
      j->server->serve(j->fd, std::move(j->peer));
      return nullptr;
    };
    if (::pthread_create(&thread, &attr, body, job.get()) == 0) {
      // The new thread owns the job now and may already have freed it, so the pointer is dropped
      // without being used.
      job.release();
    } else {
      ::close(fd);
      // No notify is needed: this thread is the one that waits for slots, and the destructor joins
      // it before waiting on the count.
      std::lock_guard lock(mu_);
      --active_;
    }
    ::pthread_attr_destroy(&attr);
  }
}

void HTTPServer::serve(int fd, std::string peer) {
  // The handler may throw; the connection then ends without an answer, the server goes on.
  try {
    timeval send_limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (auto head = read_head(fd, limits_.read_timeout)) {
      if (auto reply = http_detail::answer(*head, peer, handler_)) send_all(fd, *reply);
    }
  } catch (const std::exception& e) {
    logf(std::string("http: a request failed: ") + e.what());
  } catch (...) {
    logf("http: a request failed");
  }
  ::close(fd);
  // Must come last, and the notify stays under the lock: once the count is zero and the lock is
  // free, the destructor may finish and destroy the condition variable.
  std::lock_guard lock(mu_);
  --active_;
  slots_.notify_all();
}

}  // namespace sheenvale
