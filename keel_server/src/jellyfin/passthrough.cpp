/*
 * Sends selected requests on to a linked Jellyfin server and lets the rest reach this server's own
 * routes. The layer calls upstream_passthrough, which looks for a source, a user id and a plan,
 * and falls through to the inner service if one is missing. A planned request goes to forward,
 * which checks the range header and body size before sending. The answer is then either streamed
 * with a few headers or read as JSON, adjusted and written again.
 */
#include "keel/server/jellyfin/passthrough.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keel/server/api/error.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/upstream.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using jellyfin_source::HttpResponse;

// The only upstream headers a streamed answer keeps, in this order.
constexpr std::array<std::string_view, 7> kRawHeaders{
    "content-type",  "content-length", "content-range", "accept-ranges",
    "cache-control", "etag",           "last-modified"};

http::Response bare(unsigned status) {
  http::Response res;
  res.status = status;
  return res;
}

// Streams the upstream body instead of reading it into memory. One kept header with an
// unacceptable value replaces the whole answer with a bare 500.
http::Response raw_answer(HttpResponse answer, bool head) {
  http::Response res = bare(answer.status);
  for (const auto name : kRawHeaders) {
    const auto value = answer.header(name);
    if (!value) continue;
    // The client's connection must not carry a header the upstream server could split.
    if (!jellyfin_source::header_value_ok(*value)) return bare(500);
    // A HEAD answer states its length itself: only a number will do.
    if (name == "content-length" && !api::plex::content_length(value)) continue;
    res.headers.add(std::string(name), std::string(*value));
  }
  // A HEAD answer keeps the headers, including a numeric content-length, but gets no body.
  if (!head) {
    const auto length = api::plex::content_length(answer.header("content-length"));
    res.body = http::Body::stream(api::plex::relay_body(std::move(answer.body), length));
  }
  return res;
}

// Reads the whole body up to kJsonLimit. A failed read answers 502, since no complete document is
// left to pass on.
asio::awaitable<http::Response> json_answer_of(const api::ApiState& state, HttpResponse answer) {
  const unsigned status = answer.status;
  auto read = co_await answer.body.read_all(jellyfin_source::kJsonLimit);
  if (!read) co_return bare(502);
  auto parsed = core::json::parse(*read);
  if (!parsed) {
    // Text that is not JSON goes back unchanged under the upstream status, with no content type
    // set here.
    http::Response res = bare(status);
    res.body = http::Body::text(std::move(*read));
    co_return res;
  }
  core::json::Value value = std::move(*parsed);
  // The document is adjusted just for success statuses. A 404 with a JSON body keeps its 404 and
  // skips the fix, though it is still written again as a record.
  if (status >= 200 && status <= 299) {
    const dto::ItemContext context = co_await enhance_level(state);
    upstream::fix(context, value);
  }
  http::Response res = http::Response::with_body(status, "application/json",
                                                 dto::write_record(dto::to_record(value)));
  res.headers.set("cache-control", "no-store");
  co_return res;
}

class PassthroughLayer final : public http::Layer {
 public:
  PassthroughLayer(std::shared_ptr<const api::ApiState> state, http::ServicePtr inner)
      : Layer(std::move(inner)), state_(std::move(state)) {}

  // The returned awaitable refers to this layer's state, inner service and the request, so all
  // three must live until it completes.
  asio::awaitable<http::Response> call(http::Request& req) const override {
    return upstream_passthrough(*state_, req, *inner_);
  }

 private:
  std::shared_ptr<const api::ApiState> state_;
};

// The source is taken by value so that this coroutine's frame holds its own pointer while the
// request is in flight.
asio::awaitable<http::Response> forward(const api::ApiState& state, http::Request& req,
                                        std::shared_ptr<jellyfin_source::JellyfinSource> source,
                                        upstream::UpstreamPlan plan) {
  std::optional<std::string> range;
  if (const auto r = req.headers.get("range")) {
    // The client's range is checked before it is copied into the upstream request; a bad value
    // ends here with a 400.
    if (!jellyfin_source::header_value_ok(*r)) {
      co_return api::ApiError(api::ErrorCode::BadRequest, "invalid range header").into_response();
    }
    range = std::string(*r);
  }
  // Covers both a body already flagged as too large and one above this path's own limit. Either
  // answers 413 before anything is sent.
  if (req.body_too_large || req.body.size() > kForwardBodyLimit) co_return bare(413);
  std::optional<std::string> body;
  // The body is moved out of the request, so from here on the request can no longer be handed to
  // another service intact. An empty body is sent as none at all.
  if (!req.body.empty()) body = std::move(req.body);

  std::string method = req.method_token;
  std::string target = plan.url;
  auto sent = co_await source->forward(std::move(method), std::move(target), std::move(body),
                                       std::move(range));
  if (!sent) co_return api::plex::plex_error(sent.error()).into_response();
  HttpResponse answer = std::move(*sent);
  // The plan, not the content type of the answer, decides between streaming and JSON handling.
  if (plan.stream) co_return raw_answer(std::move(answer), req.method == http::Method::Head);
  co_return co_await json_answer_of(state, std::move(answer));
}

}  // namespace

// Not a coroutine of its own: a request for this server's own routes, nearly every one, costs
// no coroutine frame here.
asio::awaitable<http::Response> upstream_passthrough(const api::ApiState& state, http::Request& req,
                                                     const http::Service& rest) {
  // Read in place, not copied: the hub holds its source for its life, and a copy per request
  // is a count every connection loop shares.
  if (!state.plex || !state.plex->jellyfin()) return rest.call(req);
  // Just a reference is held here; the pointer is copied when forward takes it by value, so
  // requests that fall through cost no count.
  const auto& source = state.plex->jellyfin();
  // Asked per request: linking or unlinking shows at the next one.
  const auto user = source->user_id();
  if (!user) return rest.call(req);
  // No plan means the path belongs to this server's own routes. The request has not been changed
  // up to this point, so the inner service sees it whole.
  auto plan = upstream::plan(req.method_token, req.path(), req.query(), *user);
  if (!plan) return rest.call(req);
  return forward(state, req, source, std::move(*plan));
}

// The layer shares ownership of the state, which keeps it alive for as long as the service chain
// exists.
http::ServicePtr passthrough_layer(std::shared_ptr<const api::ApiState> state,
                                   http::ServicePtr inner) {
  return std::make_shared<PassthroughLayer>(std::move(state), std::move(inner));
}

}  // namespace keel::server::jellyfin
