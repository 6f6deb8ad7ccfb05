// The server's real listener and router on 127.0.0.1, for load tests: prints "port N" once it
// listens and serves until standard input closes (or a line arrives).
//   http_transport_server [port] [threads]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/listeners.hpp"

namespace asio = boost::asio;
namespace ks = keel::server;

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::stoi(argv[1]) : 0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 4;
  if (port < 0 || port > 65535 || threads < 1 || threads > 64) {
    std::cerr << "usage: http_transport_server [port] [threads 1..64]\n";
    return 2;
  }
  keel::core::Settings settings;
  settings.network.port = static_cast<std::uint16_t>(port);
  keel::core::WatchSender<std::shared_ptr<const keel::core::Settings>> settings_tx(
      std::make_shared<const keel::core::Settings>(settings));

  asio::io_context io(threads);
  auto work = asio::make_work_guard(io);
  auto clock = keel::core::SystemClock::make();
  auto registry =
      keel::transport::ConnectionRegistry::with_events(clock, keel::core::EventBus::make());
  auto state = std::make_shared<ks::api::ApiState>(ks::api::ApiState{clock, registry});
  ks::listeners::Binder binder{
      nullptr,          settings_tx.subscribe(),  ks::api::build_router(state),
      registry,         std::chrono::seconds(30), std::chrono::milliseconds(1500),
      io.get_executor()};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  auto server = binder.bind_tcp(settings);
  if (!server) {
    std::cerr << server.error() << "\n";
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    return 1;
  }
  std::cout << "port " << server->address.port() << std::endl;

  std::string line;
  std::getline(std::cin, line);

  server->stop.stop();
  auto task = std::move(*server).into_drain();
  asio::co_spawn(io, task.wait(), asio::use_future).wait();
  const auto& totals = registry->totals();
  std::cout << "streams " << totals.total_streams.load() << " failed "
            << totals.failed_streams.load() << " connections " << totals.connections.load()
            << std::endl;
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
