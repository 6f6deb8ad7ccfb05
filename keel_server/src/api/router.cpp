#include "keel/server/api/router.hpp"

#include <boost/container/small_vector.hpp>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/error.hpp"

namespace keel::server::api {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;

// Paths have few segments: held inline, so matching a request allocates nothing.
using Segments = boost::container::small_vector<std::string_view, 12>;

Segments split_path(std::string_view path) {
  Segments out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

asio::awaitable<http::Response> answer(http::Response res) { co_return res; }

}  // namespace

Router& Router::route(http::Method method, std::string_view pattern, Handler handler,
                      RouteOptions options) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      r.handlers.emplace_back(method, std::move(handler));
      r.options = options;
      return *this;
    }
  }
  Route r;
  r.pattern = std::string(pattern);
  for (auto seg : split_path(pattern)) {
    const bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    r.segments.push_back({std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
  }
  r.handlers.emplace_back(method, std::move(handler));
  r.options = options;
  r.any_case = any_case_;
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::literals_in_any_case() {
  any_case_ = true;
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  const auto segs = split_path(path);
  const Route* best = nullptr;
  std::size_t best_first_param = 0;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    std::size_t first_param = segs.size();
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (r.segments[i].param) {
        ok = !segs[i].empty();
        first_param = std::min(first_param, i);
      } else {
        ok = r.any_case ? core::ascii::iequals(r.segments[i].text, segs[i])
                        : r.segments[i].text == segs[i];
      }
    }
    // A literal segment beats a parameter in the same place.
    if (ok && (best == nullptr || first_param > best_first_param)) {
      best = &r;
      best_first_param = first_param;
    }
  }
  if (best != nullptr && params != nullptr) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (!best->segments[i].param) continue;
      auto decoded = percent_decode(segs[i]);
      params->emplace_back(best->segments[i].text, decoded ? *decoded : std::string(segs[i]));
    }
  }
  return best;
}

bool Router::is_home_only(std::string_view path) const {
  const Route* r = match(path, nullptr);
  return r != nullptr && r->options.home_only;
}

bool Router::keeps_plain_answer(const http::Request& req, unsigned status) const {
  const Route* r = match(req.path(), nullptr);
  if (r == nullptr || handler_of(*r, req.method) == nullptr) return false;
  return r->options.plain_rejections ||
         (r->options.kept_status != 0 && status == r->options.kept_status);
}

const Handler* Router::handler_of(const Route& route, http::Method method) {
  const Handler* handler = nullptr;
  const Handler* get = nullptr;
  for (const auto& [m, h] : route.handlers) {
    if (m == method) handler = &h;
    if (m == http::Method::Get) get = &h;
  }
  if (handler == nullptr && method == http::Method::Head) handler = get;
  return handler;
}

std::size_t Router::body_limit(std::string_view path) const {
  const Route* r = match(path, nullptr);
  return r != nullptr ? r->options.body_limit : http::kDefaultBodyLimit;
}

// Not a coroutine of its own: the handler's answer is the router's, so a request costs no
// extra coroutine frame here.
asio::awaitable<http::Response> Router::call(http::Request& req) const {
  req.params.clear();
  const Route* r = match(req.path(), &req.params);
  if (r == nullptr) {
    if (fallback_) return fallback_(*state_, req);
    return answer(ApiError::not_found("no such endpoint").into_response());
  }
  const Handler* handler = handler_of(*r, req.method);
  if (handler == nullptr) {
    std::string allow;
    bool has_head = false;
    for (const auto& [m, h] : r->handlers) {
      if (m == http::Method::Head) has_head = true;
    }
    for (const auto& [m, h] : r->handlers) {
      if (!allow.empty()) allow += ',';
      allow += http::method_text(m);
      if (m == http::Method::Get && !has_head) allow += ",HEAD";
    }
    http::Response res;
    res.status = 405;
    res.headers.set("Allow", std::move(allow));
    return answer(std::move(res));
  }
  if (req.body_too_large) {
    return answer(
        http::Response::with_body(413, "text/plain; charset=utf-8", "length limit exceeded"));
  }
  return (*handler)(*state_, req);
}

}  // namespace keel::server::api
