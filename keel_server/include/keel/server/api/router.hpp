#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keel/core/text.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {

/// A route's handler: given the shared state and the request (with its path parameters set).
/// Kept by the router for its whole life; write handlers as plain coroutine functions, not as
/// coroutine lambdas with captures.
using Handler = std::function<boost::asio::awaitable<transport::http::Response>(
    const ApiState&, transport::http::Request&)>;

struct RouteOptions {
  /// Largest request body the route reads.
  std::size_t body_limit = transport::http::kDefaultBodyLimit;
  /// Refused to paired devices away from home.
  bool home_only = false;
  /// The handlers' plain-text refusals (body, query and path readers) reach the client as they
  /// are; the JSON error layer leaves them alone.
  bool plain_rejections = false;
  /// One status (0: none) that the JSON error layer leaves alone when the route's handler
  /// answers it: a bare 401 that clients expect, a peer's 416 passed on with its Content-Range.
  /// Every other refusal on the route, the router's and the readers', gets the error body.
  unsigned kept_status = 0;
};

/// The route table: exact paths with "{name}" segments, one handler per method. A GET handler
/// also answers HEAD unless the route has a HEAD handler of its own. A known path with another
/// method answers 405 with Allow; an unknown path goes to the fallback. Immutable once shared.
class Router final : public transport::http::Service {
 public:
  explicit Router(std::shared_ptr<const ApiState> state) : state_(std::move(state)) {}

  /// Adds a handler; a pattern seen before gets another method. Options apply to the path.
  Router& route(transport::http::Method method, std::string_view pattern, Handler handler,
                RouteOptions options = {});
  Router& fallback(Handler handler);
  /// Routes added from now on match their literal segments without regard to ASCII letter
  /// case (parameters are taken as sent; a literal still wins over a parameter).
  Router& literals_in_any_case();

  /// Whether `path` matches a home-only route.
  bool is_home_only(std::string_view path) const;
  /// Whether the answer `status` to `req` passes the JSON error layer as it is: `req` reaches a
  /// handler (not the 405 answer) of a route with plain rejections, or `status` is the route's
  /// kept status.
  bool keeps_plain_answer(const transport::http::Request& req, unsigned status) const;
  /// The body limit of the route `path` matches (the default for unknown paths).
  std::size_t body_limit(std::string_view path) const override;

  boost::asio::awaitable<transport::http::Response> call(
      transport::http::Request& req) const override;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<transport::http::Method, Handler>> handlers;
    RouteOptions options;
    bool any_case = false;
  };

  const Route* match(std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  /// The route's handler for `method` (the GET handler for HEAD when it has none of its own).
  static const Handler* handler_of(const Route& route, transport::http::Method method);

  // Names compared and hashed without regard to ASCII case, looked up by a view.
  struct FoldedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };

  std::shared_ptr<const ApiState> state_;
  std::vector<Route> routes_;
  // The routes of literal segments only, by their path without its first "/" (in any case),
  // in the order added; and the others by their count of segments, in the order added.
  std::unordered_map<std::string, std::vector<std::size_t>, FoldedHash, FoldedEqual> literal_;
  std::vector<std::vector<std::size_t>> by_count_;
  Handler fallback_;
  bool any_case_ = false;
};

/// Percent-decodes a path segment; nullopt when an escape is malformed or the result is not
/// UTF-8.
using core::text::percent_decode;

}  // namespace keel::server::api
