/*
 * Builds, sends and reads the HTTP calls to a Jellyfin server. JellyfinSource::send() copies the
 * saved link, has request() build a checked HttpRequest, and lets send_timed() run it and turn
 * transport errors into a PlexError. get_body() and send_json() sit on top and treat a status
 * outside 200 to 299 as an error, while send() and forward() return an answer of any status for
 * the caller to judge. The text helpers check or rewrite values before they enter headers and
 * URLs.
 */
#include "keel/server/jellyfin_source/requests.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

#include "keel/core/log.hpp"
#include "keel/server/jellyfin_source/source.hpp"

namespace keel::server::jellyfin_source {
namespace {

using plex::PlexError;

constexpr std::string_view kClientName = "Vorelan Server";
constexpr std::string_view kVersion = "1.0.5";

// Lets unique_ptr release the handle on each early return of url_host().
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// The values stand between double quotes, so the variable ones go through header_safe(), which
// replaces any quote that would end a value early. Without a token the field is left out, not sent
// empty.
std::string authorization(const JellyfinSource& source, std::optional<std::string_view> token) {
  std::string v = "MediaBrowser Client=\"" + header_safe(kClientName) + "\", Device=\"" +
                  header_safe(source.device_name()) + "\", DeviceId=\"" +
                  header_safe(source.device_id()) + "\", Version=\"" + std::string(kVersion) + "\"";
  if (token) v += ", Token=\"" + header_safe(*token) + "\"";
  return v;
}

}  // namespace

// The result is printable ASCII without double quotes: Café "TV" becomes Caf_ _TV_, where the two
// bytes of é yield a single underscore.
std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      out += (u < 0x20 || u > 0x7e || u == '"') ? '_' : static_cast<char>(u);
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    out += '_';
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return out;
}

// Only judges the text, where header_safe() rewrites it. Tabs and bytes from 0x80 up pass; other
// control characters, including CR and LF, do not.
bool header_value_ok(std::string_view value) noexcept {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Serves both as a check and as a lookup: request() asks only whether there is a host, while
// send_timed() puts the name in its messages. Schemes other than http and https give nothing.
std::optional<std::string> url_host(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // libcurl reads up to a terminating zero, which a string_view need not have.
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocates the returned text, so it is copied first and then released with curl_free().
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::string h = host;
  curl_free(host);
  if (h.empty()) return std::nullopt;
  return h;
}

// Works byte by byte, so "a/b é" becomes "a%2Fb%20%C3%A9". The slash is encoded too, which is why
// this suits a single path segment or query value and not a whole path.
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // With a signed char, bytes from 0x80 up would be negative and index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

tl::expected<HttpRequest, PlexError> JellyfinSource::request(
    std::string_view method, std::string_view url, std::optional<std::string_view> token,
    std::optional<std::string> body, std::optional<std::string_view> range) const {
  // Refuses a URL without an http or https scheme and a host before any header is built.
  if (!url_host(url)) return tl::make_unexpected(PlexError::unreadable());
  HttpRequest r;
  r.method = std::string(method);
  r.url = std::string(url);
  r.headers.push_back({"Authorization", authorization(*this, token)});
  r.headers.push_back({"Accept", "application/json"});
  if (body) r.headers.push_back({"Content-Type", "application/json"});
  if (range) {
    // A CR or LF would let a client's Range value add headers of its own upstream.
    if (!header_value_ok(*range)) return tl::make_unexpected(PlexError::unreadable());
    r.headers.push_back({"Range", std::string(*range)});
  }
  r.body = std::move(body);
  return r;
}

boost::asio::awaitable<tl::expected<HttpResponse, PlexError>> send_timed(
    const JellyfinSource& source, HttpRequest request, std::chrono::milliseconds time_out) {
  // Taken before the request is moved into send(), because the error messages below need it.
  const std::string host = url_host(request.url).value_or("Jellyfin");
  request.head_timeout = time_out;
  auto sent = co_await source.client().send(std::move(request));
  if (sent) co_return std::move(*sent);
  switch (sent.error().kind) {
    case HttpErrorKind::TimedOut:
      co_return tl::make_unexpected(
          PlexError::failed("The Jellyfin server at " + host + " did not answer in time."));
    case HttpErrorKind::InvalidRequest:
      co_return tl::make_unexpected(PlexError::unreadable());
    default:
      // The error detail goes to the debug log alone; the caller gets a message that names just
      // the host.
      KEEL_DEBUG("jellyfin request failed error={} host={}", sent.error().text(), host);
      co_return tl::make_unexpected(
          PlexError::failed("The Jellyfin server at " + host + " did not answer."));
  }
}

// Checks the status before touching the body, so the content of an error answer is never parsed.
boost::asio::awaitable<tl::expected<core::json::Value, PlexError>> read_json(HttpResponse answer) {
  if (answer.status < 200 || answer.status > 299) {
    co_return tl::make_unexpected(PlexError::status_of(answer.status));
  }
  // Reading is capped at kJsonLimit, and a failed read is reported the same way as bad JSON.
  auto body = co_await answer.body.read_all(kJsonLimit);
  if (!body) co_return tl::make_unexpected(PlexError::unreadable());
  // An empty body is a success with a null value, since the parser would refuse empty text.
  if (body->empty()) co_return core::json::Value();
  auto parsed = core::json::parse(*body);
  if (!parsed) co_return tl::make_unexpected(PlexError::unreadable());
  co_return std::move(*parsed);
}

boost::asio::awaitable<tl::expected<HttpResponse, PlexError>> JellyfinSource::send(
    std::string method, std::string path, std::optional<std::string> body,
    std::optional<std::string> range) const {
  // link() returns a copy, so the address and token belong together and stay valid across the
  // co_await even if unlink() runs meanwhile.
  const auto saved = link();
  if (!saved) co_return tl::make_unexpected(PlexError::not_linked());
  // The address and path are simply joined, so path must bring its own leading slash. The joined
  // text is a temporary, which request() copies before it is destroyed.
  auto built = request(method, saved->base_url + path, saved->token, std::move(body), range);
  if (!built) co_return tl::make_unexpected(built.error());
  HttpRequest req = std::move(*built);
  co_return co_await send_timed(*this, std::move(req), kSourceDeadline);
}

boost::asio::awaitable<tl::expected<HttpResponse, PlexError>> JellyfinSource::forward(
    std::string method, std::string path, std::optional<std::string> body,
    std::optional<std::string> range) const {
  co_return co_await send(std::move(method), std::move(path), std::move(body), std::move(range));
}

// Sends no body and no range; a transport error is passed on unchanged, and the status is judged
// in read_json().
boost::asio::awaitable<tl::expected<core::json::Value, PlexError>> JellyfinSource::get_body(
    std::string path) const {
  auto answer = co_await send("GET", std::move(path));
  if (!answer) co_return tl::make_unexpected(answer.error());
  HttpResponse a = std::move(*answer);
  co_return co_await read_json(std::move(a));
}

boost::asio::awaitable<tl::expected<void, PlexError>> JellyfinSource::send_json(
    std::string method, std::string path, std::optional<core::json::Value> body) const {
  std::optional<std::string> bytes;
  // Without a value, bytes stays empty and the request carries neither a body nor a Content-Type.
  if (body) bytes = core::json::write_compact(*body);
  auto answer = co_await send(std::move(method), std::move(path), std::move(bytes));
  if (!answer) co_return tl::make_unexpected(answer.error());
  // The status alone decides; the body of the answer is not read.
  if (answer->status < 200 || answer->status > 299) {
    co_return tl::make_unexpected(PlexError::status_of(answer->status));
  }
  co_return tl::expected<void, PlexError>{};
}

}  // namespace keel::server::jellyfin_source
