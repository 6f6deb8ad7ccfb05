/*
 * Builds, sends and reads the HTTP requests PlexHub makes. Requests are assembled by request_to or
 * plex_tv, which both check the URL's host, add the common headers and check the header values
 * last. exchange sends one and sorts failures by whether the server may already have received it;
 * send drops that detail, while code that retries needs it. read_body then collects the answer
 * under a timer of its own, apart from the limit exchange sets for the answer's head.
 */
#include "keel/server/plex/requests.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "keel/core/log.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/plex/profile_token.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::plex {
namespace {

using jellyfin_source::header_value_ok;
using jellyfin_source::HttpRequest;
using jellyfin_source::HttpResponse;

// A JSON answer is held whole; Plex listings stay far below this.
constexpr std::size_t kJsonLimit = 32u << 20;

// Only the values are checked, because the header names added in this code are fixed text.
bool all_ok(const HttpRequest& r) {
  for (const auto& h : r.headers) {
    if (!header_value_ok(h.value)) return false;
  }
  return true;
}

// The error code absorbs a cancelled wait, which would otherwise throw out of the coroutine.
boost::asio::awaitable<void> wait_out(boost::asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

// The key is parsed before it is encoded, so text that RemoteKey refuses gives nullopt instead of
// a path segment.
std::optional<std::string> key_segment(std::string_view key) {
  const auto parsed = RemoteKey::parse(key);
  if (!parsed) return std::nullopt;
  return jellyfin_source::encode_component(parsed->text());
}

namespace detail {
void log_json_error(const ReadError& error) { KEEL_DEBUG("plex json error={}", error.text()); }
}  // namespace detail

// Appends without looking for headers already there, so a request should pass through here once; a
// second pass would send each of these twice.
HttpRequest PlexHub::headers(HttpRequest request) const {
  request.headers.push_back({"X-Plex-Product", "Vorelan Server"});
  request.headers.push_back({"X-Plex-Version", "1.0.5"});
  request.headers.push_back({"X-Plex-Client-Identifier", client_id_});
  request.headers.push_back({"X-Plex-Device-Name", device_name_});
  request.headers.push_back({"X-Plex-Platform", "macos"});
  request.headers.push_back({"Accept", "application/json"});
  return request;
}

tl::expected<HttpRequest, PlexError> PlexHub::pms_request(
    std::string_view method, std::string_view path, std::optional<std::string_view> range) const {
  auto server = pms();
  if (!server) return tl::make_unexpected(server.error());
  return request_to(*server, method, path, range);
}

tl::expected<HttpRequest, PlexError> PlexHub::request_to(
    const SavedServer& server, std::string_view method, std::string_view path,
    std::optional<std::string_view> range) const {
  HttpRequest r;
  r.method = std::string(method);
  r.url = server.base_url + std::string(path);
  if (!jellyfin_source::url_host(r.url)) return tl::make_unexpected(PlexError::unreadable());
  r = headers(std::move(r));
  // A request made for a signed-in Plex Home profile speaks with that profile's token.
  const std::string* profile = detail::current_profile_token();
  r.headers.push_back({"X-Plex-Token", profile != nullptr ? *profile : server.access_token});
  if (range) r.headers.push_back({"Range", std::string(*range)});
  // The token goes only on a connection that answered with this machine id.
  r.proof = proof_for(server.machine_id);
  // A CR or LF from a client's Range value or a saved token must not add headers upstream.
  if (!all_ok(r)) return tl::make_unexpected(PlexError::unreadable());
  return r;
}

// No proof is set here, unlike in request_to, and a token is added only when one is passed;
// identity_at uses this to ask a server who it is before it is proven.
tl::expected<HttpRequest, PlexError> PlexHub::plex_tv(std::string_view method, std::string_view url,
                                                      std::optional<std::string_view> token) const {
  HttpRequest r;
  r.method = std::string(method);
  r.url = std::string(url);
  if (!jellyfin_source::url_host(r.url)) return tl::make_unexpected(PlexError::unreadable());
  r = headers(std::move(r));
  if (token) r.headers.push_back({"X-Plex-Token", std::string(*token)});
  if (!all_ok(r)) return tl::make_unexpected(PlexError::unreadable());
  return r;
}

boost::asio::awaitable<tl::expected<HttpResponse, PlexHub::SendFailure>> PlexHub::exchange(
    HttpRequest request, std::chrono::milliseconds time_out) const {
  // Taken before the request is moved into the client, since the error messages below need it.
  const std::string host = jellyfin_source::url_host(request.url).value_or("Plex");
  request.head_timeout = time_out;
  auto sent = co_await client_.send(std::move(request));
  if (sent) co_return std::move(*sent);
  using Kind = jellyfin_source::HttpErrorKind;
  const Kind kind = sent.error().kind;
  switch (kind) {
    // After a time-out the server may hold the whole request, so it counts as maybe delivered.
    case Kind::TimedOut:
      co_return tl::make_unexpected(
          SendFailure{PlexError::failed(host + " did not answer in time."), true});
    case Kind::InvalidRequest:
      co_return tl::make_unexpected(SendFailure{PlexError::unreadable(), false});
    // The request was held back for want of a proven connection: it counts as not delivered, and
    // the last flag tells attempt to prove one and go round again.
    case Kind::Unproven:
      co_return tl::make_unexpected(
          SendFailure{PlexError::failed(host + " did not answer."), false, true});
    default: {
      KEEL_DEBUG("plex request failed error={} host={}", sent.error().text(), host);
      // Nothing of the request leaves before the connection (and its TLS) stands.
      const bool before = kind == Kind::Connect || kind == Kind::Certificate || kind == Kind::Tls;
      // Kinds other than those three count as maybe delivered, so pms_send does not repeat a POST
      // after them.
      co_return tl::make_unexpected(
          SendFailure{PlexError::failed(host + " did not answer."), !before});
    }
  }
}

boost::asio::awaitable<tl::expected<HttpResponse, PlexError>> PlexHub::send(
    HttpRequest request, std::chrono::milliseconds time_out) const {
  auto sent = co_await exchange(std::move(request), time_out);
  if (!sent) co_return tl::make_unexpected(std::move(sent.error().error));
  co_return std::move(*sent);
}

boost::asio::awaitable<tl::expected<std::string, PlexError>> PlexHub::read_body(
    HttpResponse answer, std::chrono::milliseconds time_out) {
  if (answer.status < 200 || answer.status > 299) {
    co_return tl::make_unexpected(PlexError::status_of(answer.status));
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time_out);
  auto whole = answer.body.read_all(kJsonLimit);
  auto timed_out = wait_out(timer);
  auto read = co_await core::first_of(std::move(whole), std::move(timed_out));
  // Index 0 is the body read; any other index means the timer ended first, and whatever had
  // arrived is dropped.
  if (read.index() != 0) co_return tl::make_unexpected(PlexError::unreadable());
  auto body = std::get<0>(std::move(read));
  if (!body) co_return tl::make_unexpected(PlexError::unreadable());
  co_return std::move(*body);
}

}  // namespace keel::server::plex
