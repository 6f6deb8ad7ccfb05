#include <utility>

#include "keel/transport/serve.hpp"

namespace keel::transport::serve {

namespace {

namespace asio = boost::asio;

class ContextLayer final : public http::Layer {
 public:
  ContextLayer(transport::ConnectionContext ctx, http::ServicePtr inner)
      : Layer(std::move(inner)), ctx_(std::move(ctx)) {}

  asio::awaitable<http::Response> call(http::Request& req) const override {
    req.extensions.insert(ctx_);
    co_return co_await inner_->call(req);
  }

 private:
  transport::ConnectionContext ctx_;
};

class CountStreams final : public http::Layer {
 public:
  CountStreams(transport::ConnectionContext ctx, http::ServicePtr inner)
      : Layer(std::move(inner)), ctx_(std::move(ctx)) {}

  asio::awaitable<http::Response> call(http::Request& req) const override {
    auto guard = std::make_shared<transport::StreamGuard>(ctx_.stats);
    http::Response res;
    try {
      res = co_await inner_->call(req);
    } catch (...) {
      guard->mark_failed();
      throw;
    }
    if (res.status >= 500) guard->mark_failed();
    res.body.on_end([guard](http::BodyEnd end) mutable {
      if (end != http::BodyEnd::Complete) guard->mark_failed();
      guard.reset();
    });
    co_return res;
  }

 private:
  transport::ConnectionContext ctx_;
};

}  // namespace

http::ServicePtr connection_context_layer(transport::ConnectionContext ctx,
                                          http::ServicePtr inner) {
  return std::make_shared<ContextLayer>(std::move(ctx), std::move(inner));
}

http::ServicePtr count_streams(transport::ConnectionContext ctx, http::ServicePtr inner) {
  return std::make_shared<CountStreams>(std::move(ctx), std::move(inner));
}

http::ServicePtr connection_service(http::ServicePtr router,
                                    const transport::ConnectionContext& ctx) {
  return count_streams(ctx, connection_context_layer(ctx, std::move(router)));
}

}  // namespace keel::transport::serve
