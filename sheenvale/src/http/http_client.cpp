/*
 * Fetches a plain http URL with one GET per connection, within a time limit. The URL is split into
 * the name to connect to, the Host text and the request target, then a non-blocking socket is
 * opened and each wait on it uses what remains of one shared deadline. Reply bytes gather in a
 * single buffer; once the head is complete, its headers decide whether the body ends by length, by
 * chunks or when the peer closes. A transport or format failure gives nothing, while an HTTP error
 * status is still returned as a reply.
 */
#include "sheenvale/http/http_client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>

#include "keel/core/num.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

// The host has no brackets, as getaddrinfo needs it, while authority keeps the text as written for
// the Host header.
struct Url {
  std::string host;
  std::string port = "80";
  std::string target = "/";
  std::string authority;
};

// Folds ASCII letters only, so the result doesn't depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<Url> parse_url(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() <= kScheme.size() || !iequals(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  text.remove_prefix(kScheme.size());
  // Host and target are copied into the request text, where a space or line break would end the
  // request line or a header early.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t end = text.find_first_of("/?#");
  Url url;
  std::string_view authority = text.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  url.authority = std::string(authority);
  std::string_view host = authority;
  // An IPv6 literal has colons of its own, so brackets mark where it ends: "[::1]:8080" gives host
  // "::1" and leaves ":8080" for the port step.
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(host.substr(1, close - 1));
    host.remove_prefix(close + 1);
    if (!host.empty() && host.front() != ':') return std::nullopt;
  } else {
    std::size_t colon = host.find(':');
    url.host = std::string(host.substr(0, colon));
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (url.host.empty()) return std::nullopt;
  if (!host.empty()) {
    auto port = keel::core::num::parse_u16(host.substr(1));
    if (!port || *port == 0) return std::nullopt;
    url.port = std::to_string(*port);
  }
  if (end != std::string_view::npos) {
    std::string_view rest = text.substr(end);
    // The fragment is never sent. "?a=1#x" becomes "/?a=1", and a lone "#x" leaves the target at
    // "/".
    rest = rest.substr(0, rest.find('#'));
    if (!rest.empty())
      url.target = rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  }
  return url;
}

// Gives the remaining time in the form poll() takes. Less than a millisecond rounds down to 0,
// which wait_ready treats as expired; the upper bound keeps the value within an int.
int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Closes its descriptor on leaving scope. Each descriptor needs a single owner, so handing one
// over means copying the number and setting the source back to -1.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Tries the resolved addresses in order and hands the first connected socket to out. On failure
// out is left untouched.
bool connect_to(const Url& url, Clock::time_point deadline, Fd& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd s;
    // Non-blocking, so that connect() returns at once and the wait for it can be limited by the
    // deadline.
    s.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s.fd < 0) continue;
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      pollfd p{s.fd, POLLOUT, 0};
      if (::poll(&p, 1, millis_left(deadline)) <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // A failed connect also makes the socket writable, so the real outcome has to be read from
      // SO_ERROR.
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    out.fd = s.fd;
    s.fd = -1;
    return true;
  }
  return false;
}

// Time left is computed again on each turn, so interrupting signals can't stretch the deadline. A
// hang-up or socket error also counts as ready, and the following send or recv reports it.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int left = millis_left(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process. A partial send just shortens what remains.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Decodes a chunked body; nothing when it is malformed or incomplete.
std::optional<std::string> dechunk(std::string_view raw) {
  std::string out;
  while (true) {
    std::size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    // The size ends at a semicolon or the line's end, so an extension is ignored: "1a;x=1" means
    // 26 bytes.
    std::string_view size_text = raw.substr(0, raw.find_first_of(";\r"));
    std::uint64_t size = 0;
    // Fifteen hex digits stay below 2^60, so neither the sum here nor size + 2 below can overflow.
    if (size_text.empty() || size_text.size() > 15) return std::nullopt;
    for (char c : size_text) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) return std::nullopt;
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    raw.remove_prefix(eol + 2);
    // The zero-sized chunk ends the body; trailer lines after it are not read.
    if (size == 0) return out;
    // The two extra bytes are the line break that follows each chunk's data.
    if (raw.size() < size + 2) return std::nullopt;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

}  // namespace

std::optional<HTTPReply> http_fetch(std::string_view url_text, std::optional<std::string> range,
                                    double timeout_seconds) {
  auto url = parse_url(url_text);
  if (!url) return std::nullopt;
  // A line break in the range would start another header line in the request.
  if (range && range->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  // Written as a negated comparison so that NaN also falls back to 60 seconds.
  if (!(timeout_seconds > 0) || !std::isfinite(timeout_seconds)) timeout_seconds = 60;
  // Capped at a million seconds, about 11.5 days, because a huge double would overflow the clock's
  // integer duration.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::min(timeout_seconds, 1e6)));
  Fd fd;
  if (!connect_to(*url, deadline, fd)) return std::nullopt;

  // "Connection: close" makes the peer end the connection after its reply, which is what marks the
  // end of a body sent without a length.
  std::string request =
      "GET " + url->target + " HTTP/1.1\r\nHost: " + url->authority + "\r\nConnection: close\r\n";
  if (range) request += "Range: " + *range + "\r\n";
  request += "\r\n";
  if (!send_all(fd.fd, request, deadline)) return std::nullopt;

  std::string bytes;
  std::optional<std::size_t> head_end;
  bool has_length = false;
  std::uint64_t content_length = 0;
  bool chunked = false;
  HTTPReply reply;
  char buffer[65536];
  while (true) {
    // With a 200-byte head and a content length of 50, reading stops at 250 bytes without waiting
    // for the peer to close.
    if (head_end && has_length && bytes.size() - *head_end >= content_length) break;
    if (!wait_ready(fd.fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (!head_end) {
      std::size_t at = bytes.find("\r\n\r\n");
      if (at == std::string::npos) {
        if (bytes.size() > 65536) return std::nullopt;
        continue;
      }
      head_end = at + 4;
      // These views point into bytes and hold only until the next append, so everything needed
      // later is copied out in this pass.
      std::string_view head(bytes.data(), at);
      std::size_t eol = head.find("\r\n");
      std::string_view status_line = head.substr(0, eol);
      // "HTTP/1.1 200" is exactly 12 characters, the shortest status line with a three-digit code.
      if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
      std::size_t sp = status_line.find(' ');
      // If there is no space, sp + 1 wraps to 0, so substr stays in range and the next line
      // rejects the reply.
      auto status = keel::core::num::parse_u16(status_line.substr(sp + 1, 3));
      if (sp == std::string_view::npos || !status) return std::nullopt;
      reply.status = *status;
      std::string_view headers = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      while (!headers.empty()) {
        std::size_t next = headers.find("\r\n");
        std::string_view line = headers.substr(0, next);
        headers = next == std::string_view::npos ? "" : headers.substr(next + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
          value.remove_suffix(1);
        }
        if (iequals(name, "content-length")) {
          auto len = keel::core::num::parse_u64(value);
          // An announced size over the limit is refused before the body is downloaded.
          if (!len || *len > kMaxReplyBody) return std::nullopt;
          content_length = *len;
          has_length = true;
        } else if (iequals(name, "transfer-encoding")) {
          chunked = iequals(value, "chunked");
        } else if (iequals(name, "content-range")) {
          reply.content_range = std::string(value);
        }
      }
      // Chunk framing adds bytes that the length doesn't describe, so stopping at that length
      // could cut the body short.
      if (chunked) has_length = false;
    }
    // Leaves 65536 bytes of room for chunk framing; the exact limit is applied to the final body
    // below.
    if (bytes.size() - *head_end > kMaxReplyBody + 65536) return std::nullopt;
  }
  if (!head_end) return std::nullopt;
  std::string_view body(bytes.data() + *head_end, bytes.size() - *head_end);
  if (chunked) {
    auto decoded = dechunk(body);
    if (!decoded || decoded->size() > kMaxReplyBody) return std::nullopt;
    reply.body = std::move(*decoded);
  } else if (has_length) {
    // The peer closed before sending all it announced, so the partial body is refused. Bytes
    // beyond the length are cut off.
    if (body.size() < content_length) return std::nullopt;
    reply.body = std::string(body.substr(0, content_length));
  } else {
    if (body.size() > kMaxReplyBody) return std::nullopt;
    reply.body = std::string(body);
  }
  return reply;
}

std::optional<std::pair<std::string, int>> http_get(std::string_view url, double timeout_seconds) {
  auto reply = http_fetch(url, std::nullopt, timeout_seconds);
  if (!reply) return std::nullopt;
  return std::pair<std::string, int>{std::move(reply->body), reply->status};
}

}  // namespace sheenvale
