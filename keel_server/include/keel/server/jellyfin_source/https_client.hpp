#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

/// The one HTTP client that the Plex hub and the upstream Jellyfin source use: HTTP/1.1 to
/// plain HTTP and HTTPS addresses, TLS 1.2 and 1.3 with the server's certificate and host name
/// always verified against one CA bundle, no redirects followed, no overall time limit (each
/// caller sets its own). Idle connections are pooled, but one that holds bytes after its
/// answer, or whose answer was not read to its end, is closed and never used again. Requests
/// run on the client's own thread; callers only await.
namespace keel::server::jellyfin_source {

enum class HttpErrorKind {
  InvalidRequest,  ///< "the request cannot be sent"
  Connect,         ///< "could not connect to the server"
  Certificate,     ///< "the server's certificate is not trusted"
  Tls,             ///< "the secure connection failed"
  TimedOut,        ///< "the server did not answer in time"
  Transport,       ///< "the connection to the server failed"
  Cancelled,       ///< "the request was cancelled"
  Closed,          ///< "the HTTP client has shut down"
  TooLarge,        ///< "the answer is larger than allowed"
  Unproven,        ///< "the connection has not shown who the server is"
};

/// The fixed phrase of a kind.
std::string_view http_error_phrase(HttpErrorKind kind) noexcept;

/// A failed request. Carries the host (never the URL, which may hold a token in its query) so
/// that callers can name it in their own messages and log lines.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string host;

  std::string_view text() const noexcept { return http_error_phrase(kind); }
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

/// How an answer vouches for the connection it came on (see `HttpRequest::proof`).
struct Vouching {
  /// What the connection is vouched for.
  std::string proof;
  /// Judges the whole body (at most 64 KiB) on the client's thread, before any other request
  /// can go out on the connection: true vouches for it, false takes back any vouch it had.
  /// Must not block.
  std::function<bool(std::string_view body)> check;
};

struct HttpRequest {
  /// An HTTP token such as GET, HEAD, POST, PUT or DELETE.
  std::string method = "GET";
  /// An absolute http or https URL without user information.
  std::string url;
  /// Sent as given; a name or value holding a control byte refuses the request.
  std::vector<HttpHeader> headers;
  /// Sent with a Content-Length; none sends no body (POST sends an empty one).
  std::optional<std::string> body;
  /// The answer's head must arrive within this time of the call, or the request fails with
  /// TimedOut. None: no limit.
  std::optional<std::chrono::milliseconds> head_timeout;
  /// For a request that carries a secret for one particular server: it goes out only on a
  /// connection vouched for with this text (`vouching`). On any other, new or pooled, it fails
  /// with Unproven before a byte of it is sent. Such a request is never sent twice.
  std::optional<std::string> proof;
  /// For a request whose answer shows who the server is.
  std::optional<Vouching> vouching;
};

namespace detail {
struct Transfer;
}

/// The body of an answer, read as it arrives. While the reader falls behind, the transfer
/// pauses (at most about 4 MiB waits in memory). Dropping the body before its end closes the
/// connection. One body is read by one task at a time.
class HttpBody {
 public:
  explicit HttpBody(std::shared_ptr<detail::Transfer> transfer) : t_(std::move(transfer)) {}
  HttpBody(HttpBody&&) noexcept = default;
  HttpBody& operator=(HttpBody&& other) noexcept;
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;
  ~HttpBody();

  /// The next bytes of the body; an empty text once it has ended. A cancelled wait gives
  /// Cancelled.
  boost::asio::awaitable<tl::expected<std::string, HttpError>> read_some();
  /// `read_some` into `out` (emptied first; empty once the body has ended). The transfer goes
  /// on filling the memory `out` held, so a reader that passes the same text each time
  /// allocates nothing once both have grown.
  boost::asio::awaitable<tl::expected<void, HttpError>> read_some(std::string& out);
  /// The rest of the body; TooLarge (and the connection dropped) once more than `limit` bytes
  /// arrived.
  boost::asio::awaitable<tl::expected<std::string, HttpError>> read_all(std::size_t limit);

 private:
  void release() noexcept;
  std::shared_ptr<detail::Transfer> t_;
};

/// An answer whose head arrived; its body is unread.
struct HttpResponse {
  unsigned status = 0;
  /// In the order received; names as the server wrote them.
  std::vector<HttpHeader> headers;
  HttpBody body;

  /// The value of the first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Debian's bundle of the public root certificates (package ca-certificates).
inline constexpr std::string_view kDefaultCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct ClientOptions {
  /// The only roots a server certificate may chain to.
  std::filesystem::path ca_bundle{std::string(kDefaultCaBundle)};
  /// For one connection attempt, shared among the addresses of a name.
  std::chrono::milliseconds connect_timeout{3000};
  /// The head start of the first address family before the other is tried.
  std::chrono::milliseconds happy_eyeballs{300};
  /// Pooled connections idle longer than this are not used again.
  std::chrono::seconds idle_timeout{90};
};

namespace detail {
class Engine;
}

/// A handle to one client; copies share the client's connection pool and thread. Safe to use
/// from any thread. A `send` in flight keeps the client alive; once the last handle and send
/// are gone, bodies still being read fail with Closed.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  /// Sends the request and completes once the answer's head has arrived (any status), or with
  /// the failure. Cancelling the wait (through its cancellation slot) abandons the request.
  /// Pass a named request (GCC 12 destroys a temporary made inside a co_await twice).
  boost::asio::awaitable<tl::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  /// Whether an open connection vouched for `proof` waits unused, so that a request with that
  /// proof will likely find it (it may still turn out closed, or be taken first).
  bool has_idle(std::string_view proof) const;

  /// Connections the client has opened so far (for diagnostics).
  std::size_t connections_opened() const noexcept;

 private:
  std::shared_ptr<detail::Engine> engine_;
};

/// A new client with the default options. Never fails.
HttpClient https_client();
HttpClient https_client(ClientOptions options);

}  // namespace keel::server::jellyfin_source
