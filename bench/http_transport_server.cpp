// The server's real listener and router on 127.0.0.1, for load tests: prints "port N" once it
// listens and serves until standard input closes (or a line arrives). The connections run on
// `loops` single-threaded connection loops (0: on the shared context's threads), as the host
// runs them; the accept task on the shared context.
//   http_transport_server [port] [threads] [loops]
#include <iostream>
#include <string>

#include "api_bench_server.hpp"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::stoi(argv[1]) : 0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 4;
  const int loops = argc > 3 ? std::stoi(argv[3]) : threads;
  if (port < 0 || port > 65535 || threads < 1 || threads > 64 || loops < 0 || loops > 64) {
    std::cerr << "usage: http_transport_server [port] [threads 1..64] [loops 0..64]\n";
    return 2;
  }
  keel::bench::ApiBenchServer server;
  server.port = static_cast<std::uint16_t>(port);
  server.threads = threads;
  server.loops = loops;
  server.after = [](const keel::transport::ConnectionRegistry& registry) {
    const auto& totals = registry.totals();
    std::cout << "streams " << totals.total_streams.load() << " failed "
              << totals.failed_streams.load() << " connections " << totals.connections.load()
              << std::endl;
  };
  return server.run();
}
