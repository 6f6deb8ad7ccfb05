#include "keel/server/api/layers.hpp"

#include <array>
#include <utility>

#include "keel/core/protocol.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/error.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::api {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;

// Headers that describe the replaced body and would be false for the error body.
constexpr std::array<std::string_view, 7> kBodyHeaders{
    "Content-Length", "Content-Type", "Content-Encoding",   "Transfer-Encoding",
    "Content-Range",  "ETag",         "Content-Disposition"};

bool is_body_header(std::string_view name) {
  for (auto h : kBodyHeaders) {
    if (http::iequals(h, name)) return true;
  }
  return false;
}

bool is_json_type(std::optional<std::string_view> ct) {
  if (!ct) return false;
  for (char c : *ct) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return ct->starts_with("application/json");
}

// The body's text when it is at most the limit; empty when longer or unreadable.
asio::awaitable<std::string> read_limited(http::Body& body) {
  if (!body.is_stream()) {
    if (body.data().size() > kRejectionBodyLimit) co_return std::string();
    co_return body.data();
  }
  std::string out;
  for (;;) {
    auto piece = co_await body.source()->next();
    if (!piece) co_return std::string();
    if (piece->empty()) break;
    if (out.size() + piece->size() > kRejectionBodyLimit) co_return std::string();
    out.append(*piece);
  }
  co_return out;
}

class JsonErrors final : public http::Layer {
 public:
  JsonErrors(http::ServicePtr inner,
             std::function<bool(const http::Request&, const http::Response&)> leave_alone)
      : Layer(std::move(inner)), leave_alone_(std::move(leave_alone)) {}

  asio::awaitable<http::Response> call(http::Request& req) const override {
    http::Response res = co_await inner_->call(req);
    if (res.status < 400 || res.status > 599) co_return res;
    if (is_json_type(res.headers.get("Content-Type"))) co_return res;
    if (leave_alone_ && leave_alone_(req, res)) co_return res;
    auto rewritten = rewrite(std::move(res));
    co_return co_await std::move(rewritten);
  }

 private:
  // A coroutine of its own: what it holds would make every answer's frame too large for the
  // thread's store of frames, and most answers pass without it.
  static asio::awaitable<http::Response> rewrite(http::Response res) {
    const std::string text = core::text::to_valid_utf8(co_await read_limited(res.body));
    http::Response out = ApiError::rejection(res.status, text).into_response();
    for (const auto& f : res.headers.fields()) {
      if (!is_body_header(f.name)) out.headers.add(f.name, f.value);
    }
    out.headers.set("Content-Type", "application/json");
    co_return out;
  }

  std::function<bool(const http::Request&, const http::Response&)> leave_alone_;
};

class ClientNameLayer final : public http::Layer {
 public:
  using Layer::Layer;

  asio::awaitable<http::Response> call(http::Request& req) const override {
    if (const auto* ctx = req.extensions.get<transport::ConnectionContext>()) {
      std::optional<std::string> name;
      if (auto raw = req.headers.get("x-client-name")) {
        name = core::protocol::sanitize_client_name(*raw);
      }
      ctx->note_request(name ? std::optional<std::string_view>(*name) : std::nullopt);
    }
    // Not a coroutine of its own: the inner answer is this answer.
    return inner_->call(req);
  }
};

}  // namespace

http::ServicePtr json_errors(
    http::ServicePtr inner,
    std::function<bool(const http::Request&, const http::Response&)> leave_alone) {
  return std::make_shared<JsonErrors>(std::move(inner), std::move(leave_alone));
}

http::ServicePtr client_name_layer(http::ServicePtr inner) {
  return std::make_shared<ClientNameLayer>(std::move(inner));
}

}  // namespace keel::server::api
