// The server's real listener and router answering GET /v1/library for a catalogue of N made-up
// titles, for load tests: prints "port P" once it listens and serves until standard input
// closes.
//   library_list_server [titles] [threads]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/listeners.hpp"

namespace asio = boost::asio;
namespace kc = keel::core;
namespace ks = keel::server;

namespace {

class Fixed final : public ks::LibraryPort {
 public:
  std::shared_ptr<const kc::library::LibrarySnapshot> snap;
  std::shared_ptr<const kc::library::LibrarySnapshot> snapshot() const override { return snap; }
  kc::Result<ks::ApplyOutcome> apply(kc::library::Observation) override {
    return tl::unexpected(kc::Error::unimplemented("bench"));
  }
  ks::ProgressMap progress() const override { return {}; }
};

// 16 base32 characters from a number.
std::string hash16(std::uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out(16, 'a');
  for (int i = 15; i >= 0; --i, n >>= 5) out[static_cast<std::size_t>(i)] = kAlphabet[n & 31];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int titles = argc > 1 ? std::stoi(argv[1]) : 2000;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 4;
  std::vector<kc::dto::ItemRecord> items;
  for (int i = 0; i < titles; ++i) {
    kc::dto::ItemRecord item{.id = *kc::dto::ItemId::from_hash16(hash16(i))};
    item.title = "Title number " + std::to_string(i);
    item.duration_sec = 600.0 + i;
    item.total_bytes = 1'000'000'000ULL + i;
    kc::dto::PartRecord part{.id = *kc::dto::PartId::from_hash16(hash16(i))};
    part.file_name = item.title + " 180 SBS.mp4";
    part.media_path = kc::dto::media_path(item.id, part.id);
    item.parts.push_back(std::move(part));
    item.thumb_path = kc::dto::thumb_path(item.id);
    items.push_back(std::move(item));
  }
  auto library = std::make_shared<Fixed>();
  library->snap =
      std::make_shared<const kc::library::LibrarySnapshot>(7, 1'700'000'000'000, std::move(items));

  kc::Settings settings;
  settings.network.port = 0;
  kc::WatchSender<std::shared_ptr<const kc::Settings>> settings_tx(
      std::make_shared<const kc::Settings>(settings));
  asio::io_context io(threads);
  auto work = asio::make_work_guard(io);
  auto clock = kc::SystemClock::make();
  auto registry = keel::transport::ConnectionRegistry::with_events(clock, kc::EventBus::make());
  auto state = std::make_shared<ks::api::ApiState>(ks::api::ApiState{clock, registry});
  state->library = library;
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
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
