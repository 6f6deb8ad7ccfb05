#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/testing/outside_order.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/listeners.hpp"

namespace keel::server::testing {

/// Answers through `inner`; its requests may come from tools the test runs (see outside_order).
class OutsideOrderedService final : public transport::http::Layer {
 public:
  using Layer::Layer;
  boost::asio::awaitable<transport::http::Response> call(
      transport::http::Request& req) const override {
    core::testing::outside_order::request_starts();
    auto answer = co_await inner_->call(req);
    core::testing::outside_order::request_ends();
    co_return answer;
  }
};

/// A real listener on 127.0.0.1 and a free port, served by two runtime threads. The test may
/// set up `state` after the start, before its first request.
class TestServer {
 public:
  using RouterFactory =
      std::function<transport::http::ServicePtr(std::shared_ptr<const api::ApiState>)>;

  /// Makes the server's state around its connection registry, for its runtime.
  using StateFactory = std::function<std::shared_ptr<api::ApiState>(
      std::shared_ptr<transport::ConnectionRegistry>, boost::asio::any_io_executor)>;

  explicit TestServer(RouterFactory make_router = api::build_router,
                      std::chrono::nanoseconds header_timeout = std::chrono::seconds(5))
      : TestServer(std::move(make_router), bare_state, header_timeout) {}

  /// The server of the state `make_state` builds, as the server start builds it.
  TestServer(RouterFactory make_router, const StateFactory& make_state,
             std::chrono::nanoseconds header_timeout = std::chrono::seconds(5))
      : settings_tx(std::make_shared<const core::Settings>(ephemeral())),
        registry(transport::ConnectionRegistry::with_events(core::SystemClock::make(), events)),
        state(make_state(registry, io.get_executor())),
        binder{nullptr,
               settings_tx.subscribe(),
               std::make_shared<OutsideOrderedService>(make_router(state)),
               registry,
               header_timeout,
               std::chrono::milliseconds(1500),
               io.get_executor()} {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    auto bound = binder.bind_tcp(*settings_tx.get());
    if (!bound) throw std::runtime_error(bound.error());
    server.emplace(std::move(*bound));
    port = server->address.port();
  }

  ~TestServer() {
    if (server) stop_and_wait(std::chrono::seconds(10));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  /// A state that holds only a clock and the registry; the test sets up the rest.
  static std::shared_ptr<api::ApiState> bare_state(
      std::shared_ptr<transport::ConnectionRegistry> registry, boost::asio::any_io_executor) {
    return std::make_shared<api::ApiState>(
        api::ApiState{core::SystemClock::make(), std::move(registry)});
  }

  static core::Settings ephemeral() {
    core::Settings s;
    s.network.port = 0;
    return s;
  }

  /// Raises the stop signal and waits for the listener to drain; false when it did not in time.
  bool stop_and_wait(std::chrono::nanoseconds limit) {
    server->stop.stop();
    auto task = std::move(*server).into_drain();
    server.reset();
    auto done = boost::asio::co_spawn(io, task.wait(), boost::asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<core::testing::RecordingEventSink> events =
      std::make_shared<core::testing::RecordingEventSink>();
  core::WatchSender<std::shared_ptr<const core::Settings>> settings_tx;
  std::shared_ptr<transport::ConnectionRegistry> registry;
  std::shared_ptr<api::ApiState> state;
  transport::listeners::Binder binder;
  std::optional<transport::listeners::TcpServer> server;
  std::uint16_t port = 0;
};

}  // namespace keel::server::testing
