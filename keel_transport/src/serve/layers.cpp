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
    // Ends the stream unless its body takes it over: also when the request fails, or when its
    // task is destroyed while it waits.
    struct Open {
      transport::ConnectionStats* stats;
      bool failed = false;
      ~Open() {
        if (stats != nullptr) stats->stream_ended(failed);
      }
    } open{ctx_.stats.get()};
    open.stats->stream_started();
    http::Response res;
    try {
      res = co_await inner_->call(req);
    } catch (...) {
      open.failed = true;
      throw;
    }
    // The hook holds no share of the counters (that would not fit inside it without an
    // allocation of its own): the connection's context outlives its answers' bodies.
    res.body.on_end(
        [s = std::exchange(open.stats, nullptr), failed = res.status >= 500](http::BodyEnd end) {
          s->stream_ended(failed || end != http::BodyEnd::Complete);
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
