/*
 * Maps a request's path and method to a handler and answers 404, 405 or 413 itself when no handler
 * should run. route sorts each pattern into one of two indexes: literal patterns by their text,
 * patterns with parameters by their number of segments. match tries the literal index first, then
 * picks the most specific parameter route, and the queries about limits and options use the same
 * match as call, so they agree on the route.
 */
#include "keel/server/api/router.hpp"

#include <algorithm>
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

// The pieces are views into path, which must outlive them. Empty segments are kept: "/a/" gives
// "a" and "", so it does not match the pattern "/a", and "/" gives one empty segment.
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

// The path's segments joined again: what the literal routes are indexed by.
std::string_view without_first_slash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace

// Registering the same pattern text again adds a handler to the existing route, and the newest
// options replace the earlier ones for all its methods. The comparison is exact, so "/x/{id}" and
// "/x/{key}" become two routes.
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
    // Only a whole segment in braces is a parameter: "{id}" is stored as "id", while "a{id}" stays
    // literal text.
    const bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    r.segments.push_back({std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
  }
  r.handlers.emplace_back(method, std::move(handler));
  r.options = options;
  r.any_case = any_case_;
  const std::size_t index = routes_.size();
  const bool literal =
      std::none_of(r.segments.begin(), r.segments.end(), [](const Segment& s) { return s.param; });
  if (literal) {
    literal_[std::string(without_first_slash(pattern))].push_back(index);
  } else {
    // The index is the segment count itself: "/items/{id}/art" has three segments, so the table
    // grows to at least four entries.
    if (by_count_.size() <= r.segments.size()) by_count_.resize(r.segments.size() + 1);
    by_count_[r.segments.size()].push_back(index);
  }
  routes_.push_back(std::move(r));
  return *this;
}

// Hashes the lower-cased characters, because texts that FoldedEqual calls equal must have the same
// hash or the lookup would miss them.
std::size_t Router::FoldedHash::operator()(std::string_view s) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(core::ascii::to_lower(c));
    h *= 1099511628211ull;
  }
  return h;
}

bool Router::FoldedEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return core::ascii::iequals(a, b);
}

// Affects only patterns first registered after this call; each route keeps the setting it was
// created with.
Router& Router::literals_in_any_case() {
  any_case_ = true;
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

// Returns nullptr when nothing fits. Values are appended to params without clearing it first, and
// only for a parameter route; passing nullptr skips that work.
const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  const auto segs = split_path(path);
  auto same_text = [&segs](const Route& r, std::size_t i) {
    return r.any_case ? core::ascii::iequals(r.segments[i].text, segs[i])
                      : r.segments[i].text == segs[i];
  };
  // A route of literals only beats every route with a parameter: the first one that matches
  // is the answer, and only the routes of the path's own text (in any case) can.
  if (const auto it = literal_.find(without_first_slash(path)); it != literal_.end()) {
    // The index ignores case, so "/About" and "/about" share one entry. same_text then decides, by
    // exact spelling unless the route was registered for any case.
    for (const std::size_t index : it->second) {
      const Route& r = routes_[index];
      if (r.segments.size() != segs.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < segs.size() && ok; ++i) ok = same_text(r, i);
      if (ok) return &r;
    }
  }
  const Route* best = nullptr;
  std::size_t best_first_param = 0;
  if (segs.size() >= by_count_.size()) return nullptr;
  for (const std::size_t index : by_count_[segs.size()]) {
    const Route& r = routes_[index];
    bool ok = true;
    std::size_t first_param = segs.size();
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (r.segments[i].param) {
        // A parameter needs at least one character, so "/items/" does not match "/items/{id}".
        ok = !segs[i].empty();
        first_param = std::min(first_param, i);
      } else {
        ok = same_text(r, i);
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
      // Decoding comes after splitting, so an encoded slash stays inside its value. If decoding
      // fails, the raw segment is passed on.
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

// False when the route lacks a handler for the method, so the options do not apply to a 405. A
// kept_status of zero means none is set.
bool Router::keeps_plain_answer(const http::Request& req, unsigned status) const {
  const Route* r = match(req.path(), nullptr);
  if (r == nullptr || handler_of(*r, req.method) == nullptr) return false;
  return r->options.plain_rejections ||
         (r->options.kept_status != 0 && status == r->options.kept_status);
}

// HEAD falls back to the GET handler unless it has its own. If a method was registered twice, the
// later handler is used.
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
  // match only appends, so values left from an earlier use of the request must go first.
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
      // HEAD is listed next to GET because handler_of would accept it: a route with GET alone
      // answers "GET,HEAD". The earlier loop prevents listing it twice when HEAD has its own
      // handler.
      if (m == http::Method::Get && !has_head) allow += ",HEAD";
    }
    http::Response res;
    res.status = 405;
    res.headers.set("Allow", std::move(allow));
    return answer(std::move(res));
  }
  // Checked after route and method, so an oversized request to an unknown path gets the fallback
  // or 404, and one with a wrong method gets 405.
  if (req.body_too_large) {
    return answer(
        http::Response::with_body(413, "text/plain; charset=utf-8", "length limit exceeded"));
  }
  // The handler's coroutine may still be running after this function returns, so the request and
  // the state must outlive the awaitable.
  return (*handler)(*state_, req);
}

}  // namespace keel::server::api
