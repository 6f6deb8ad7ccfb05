#include <gtest/gtest.h>

#include <stdexcept>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/transport/serve.hpp"
#include "keel/transport/testing/service_call.hpp"

namespace ip = boost::asio::ip;
namespace http = keel::transport::http;
namespace serve = keel::transport::serve;
using keel::transport::ConnectionContext;
using keel::transport::ConnectionRegistry;
using keel::transport::testing::call;
using keel::transport::testing::request;
using keel::transport::testing::ScriptedService;

namespace {

struct StreamCounterTest : ::testing::Test {
  std::shared_ptr<ConnectionRegistry> registry =
      ConnectionRegistry::with_events(std::make_shared<keel::core::testing::ManualClock>(),
                                      std::make_shared<keel::core::testing::RecordingEventSink>());
  keel::transport::ConnectionGuard guard =
      registry->register_tcp({ip::make_address("127.0.0.1"), 9});
  const ConnectionContext& ctx = guard.context();

  http::Response answer(ScriptedService::Make make) {
    auto svc = serve::connection_service(std::make_shared<ScriptedService>(std::move(make)), ctx);
    auto req = request(http::Method::Get, "/x");
    return call(*svc, req);
  }
};

TEST_F(StreamCounterTest, StreamsEndWithTheirBodiesAndFailuresAreCounted) {
  struct Case {
    const char* name;
    unsigned status;
    std::optional<http::BodyEnd> end;  // nullopt: the answer is dropped unsent
    bool failed;
  };
  const Case cases[] = {
      {"sent", 200, http::BodyEnd::Complete, false},
      {"client error sent", 404, http::BodyEnd::Complete, false},
      {"server error", 503, http::BodyEnd::Complete, true},
      {"body failed", 200, http::BodyEnd::Failed, true},
      {"body dropped", 200, http::BodyEnd::Dropped, true},
      {"dropped unsent", 200, std::nullopt, true},
  };
  std::uint64_t failed = 0;
  for (const auto& c : cases) {
    {
      auto res = answer(
          [&](http::Request&) { return http::Response::with_body(c.status, "text/plain", "b"); });
      EXPECT_EQ(ctx.stats->open_streams.load(), 1u) << c.name;
      if (c.end) res.body.finish(*c.end);
    }
    failed += c.failed ? 1 : 0;
    EXPECT_EQ(ctx.stats->open_streams.load(), 0u) << c.name;
    EXPECT_EQ(ctx.stats->failed_streams.load(), failed) << c.name;
    EXPECT_EQ(registry->totals().failed_streams.load(), failed) << c.name;
  }
  EXPECT_EQ(ctx.stats->total_streams.load(), std::size(cases));
  EXPECT_EQ(registry->totals().total_streams.load(), std::size(cases));
  EXPECT_EQ(registry->totals().open_streams.load(), 0u);
}

TEST_F(StreamCounterTest, TwoStreamingAnswersAreTwoOpenStreams) {
  auto make = [](http::Request&) { return http::Response::with_body(200, "text/plain", "b"); };
  auto first = answer(make);
  auto second = answer(make);
  EXPECT_EQ(ctx.stats->open_streams.load(), 2u);
  first.body.finish(http::BodyEnd::Complete);
  EXPECT_EQ(ctx.stats->open_streams.load(), 1u);
  EXPECT_EQ(registry->totals().open_streams.load(), 1u);
}

TEST_F(StreamCounterTest, AFailingHandlerIsAFailedStream) {
  EXPECT_THROW(answer([](http::Request&) -> http::Response { throw std::runtime_error("bug"); }),
               std::runtime_error);
  EXPECT_EQ(ctx.stats->failed_streams.load(), 1u);
  EXPECT_EQ(ctx.stats->open_streams.load(), 0u);
}

TEST_F(StreamCounterTest, TheContextLayerPutsThisConnectionOnTheRequest) {
  auto other = registry->register_tcp({ip::make_address("10.0.0.1"), 1});
  std::uint64_t seen = 0;
  auto inner = std::make_shared<ScriptedService>([&](http::Request& req) {
    seen = req.extensions.get<ConnectionContext>()->id;
    return http::Response();
  });
  auto svc = serve::connection_context_layer(ctx, inner);
  auto req = request(http::Method::Get, "/");
  req.extensions.insert(other.context());
  call(*svc, req);
  EXPECT_EQ(seen, ctx.id);
}

TEST(ServeEnd, ClientWentAway) {
  namespace error = boost::asio::error;
  EXPECT_TRUE(serve::client_went_away({{}, true}));
  for (auto ec :
       {error::make_error_code(error::connection_reset), error::make_error_code(error::broken_pipe),
        error::make_error_code(error::operation_aborted), error::make_error_code(error::timed_out),
        error::make_error_code(error::misc_errors::eof)}) {
    EXPECT_TRUE(serve::client_went_away({ec, false})) << ec.message();
  }
  EXPECT_FALSE(serve::client_went_away({error::make_error_code(error::no_buffer_space), false}));
  EXPECT_FALSE(serve::client_went_away({error::make_error_code(error::message_size), false}));
}

}  // namespace
