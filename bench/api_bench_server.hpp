#pragma once
// The start-up the load-test servers share: the real listener and router on 127.0.0.1 over an
// API state the caller fills, "port N" printed once it listens, served until standard input
// gives a line or closes, then drained. Its runtime is laid out as the host's: a shared context
// runs the accept task, and the connections run on single-threaded connection loops.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_runtime.hpp"
#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/library_port.hpp"
#include "keel/transport/listeners.hpp"

namespace keel::bench {

/// A library that only ever shows one snapshot.
class FixedLibrary final : public server::LibraryPort {
 public:
  explicit FixedLibrary(std::shared_ptr<const core::library::LibrarySnapshot> snap)
      : snap_(std::move(snap)) {}
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override { return snap_; }
  core::Result<server::ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("bench"));
  }
  server::ProgressMap progress() const override { return {}; }

 private:
  std::shared_ptr<const core::library::LibrarySnapshot> snap_;
};

struct ApiBenchServer {
  std::uint16_t port = 0;
  /// The shared context's threads.
  int threads = 4;
  /// The connection loops, one thread each; 0: the connections run on the shared context.
  int loops = 4;
  /// Fills the state before the router is built (library, file access, ...).
  std::function<void(server::api::ApiState&)> fill;
  /// More lines after "port N".
  std::function<void(std::ostream&)> announce;
  /// After the drain, with the registry's totals still there.
  std::function<void(const transport::ConnectionRegistry&)> after;

  /// 0 after a clean run; 1 when the port could not be bound.
  int run() const {
    namespace asio = boost::asio;
    namespace kc = keel::core;
    namespace ks = keel::server;
    kc::Settings settings;
    settings.network.port = port;
    kc::WatchSender<std::shared_ptr<const kc::Settings>> settings_tx(
        std::make_shared<const kc::Settings>(settings));
    BenchRuntime runtime(threads, loops);
    asio::io_context& io = runtime.io();
    auto clock = kc::SystemClock::make();
    auto registry = transport::ConnectionRegistry::with_events(clock, kc::EventBus::make());
    auto state = std::make_shared<ks::api::ApiState>(ks::api::ApiState{clock, registry});
    if (fill) fill(*state);
    transport::listeners::Binder binder{
        nullptr,          settings_tx.subscribe(),  ks::api::build_router(state),
        registry,         std::chrono::seconds(30), std::chrono::milliseconds(1500),
        io.get_executor()};
    runtime.give_loops(binder);
    const auto finish = [&](int code) {
      runtime.stop();
      return code;
    };
    auto server = binder.bind_tcp(settings);
    if (!server) {
      std::cerr << server.error() << "\n";
      return finish(1);
    }
    std::cout << "port " << server->address.port() << "\n";
    if (announce) announce(std::cout);
    std::cout << std::flush;
    std::string line;
    std::getline(std::cin, line);
    server->stop.stop();
    auto task = std::move(*server).into_drain();
    asio::co_spawn(io, task.wait(), asio::use_future).wait();
    if (after) after(*registry);
    return finish(0);
  }
};

}  // namespace keel::bench
