#include <memory>
#include <utility>

#include "keel/transport/serve.hpp"

namespace keel::transport::serve {

namespace {

namespace asio = boost::asio;

class ContextLayer final : public http::Layer {
 public:
  ContextLayer(transport::ConnectionContext ctx, http::ServicePtr inner)
      : Layer(std::move(inner)),
        ctx_(std::make_shared<const transport::ConnectionContext>(std::move(ctx))) {}

  // Not a coroutine of its own: the inner answer is this answer, and every request of the
  // connection shares the one context.
  asio::awaitable<http::Response> call(http::Request& req) const override {
    req.extensions.insert_shared(ctx_);
    return inner_->call(req);
  }

 private:
  std::shared_ptr<const transport::ConnectionContext> ctx_;
};

class CountStreams final : public http::Layer {
 public:
  CountStreams(transport::ConnectionContext ctx, http::ServicePtr inner)
      : Layer(std::move(inner)), ctx_(std::move(ctx)) {}

  asio::awaitable<http::Response> call(http::Request& req) const override {
    auto guard = std::make_unique<transport::StreamGuard>(ctx_.stats);
    http::Response res;
    try {
      res = co_await inner_->call(req);
    } catch (...) {
      guard->mark_failed();
      throw;
    }
    if (res.status >= 500) guard->mark_failed();
    // A body's end hooks run exactly once, so the hook owns the guard; a plain pointer fits
    // inside the hook without an allocation of its own.
    res.body.on_end([g = guard.get()](http::BodyEnd end) {
      const std::unique_ptr<transport::StreamGuard> owned(g);
      if (end != http::BodyEnd::Complete) owned->mark_failed();
    });
    guard.release();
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
