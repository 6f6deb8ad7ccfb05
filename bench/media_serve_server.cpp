// The server's real listener and media route serving one file as a direct part, for load tests:
// prints "port N" and "path P" once it listens and serves until standard input closes.
//   media_serve_server FILE [threads]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/listeners.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kc = keel::core;
namespace ks = keel::server;

namespace {

class OneFile final : public keel::server::LibraryPort {
 public:
  std::shared_ptr<const kc::library::LibrarySnapshot> snap;
  std::shared_ptr<const kc::library::LibrarySnapshot> snapshot() const override { return snap; }
  kc::Result<keel::server::ApplyOutcome> apply(kc::library::Observation) override {
    return tl::unexpected(kc::Error::unimplemented("bench"));
  }
  keel::server::ProgressMap progress() const override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: media_serve_server FILE [threads]\n";
    return 2;
  }
  const fs::path file = fs::canonical(argv[1]);
  const int threads = argc > 2 ? std::stoi(argv[2]) : 4;
  auto os = std::make_shared<kc::OsFileSystem>();
  auto policy =
      kc::PathPolicy::resolve(*os, {file.parent_path()}, file.parent_path() / ".media-bench-cache");
  if (!policy) {
    std::cerr << policy.error().text() << "\n";
    return 1;
  }
  kc::WatchSender<std::shared_ptr<const kc::PathPolicy>> policy_tx(
      std::make_shared<const kc::PathPolicy>(std::move(*policy)));

  const auto meta = os->metadata(file);
  kc::dto::ItemRecord item{.id = *kc::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
  kc::dto::PartRecord part{.id = *kc::dto::PartId::parse("p_aaaaaaaaaaaaaaaa")};
  part.playable.mode = kc::dto::ServingMode::Direct;
  item.parts.push_back(part);
  kc::library::LibrarySnapshot plain(1, 0, {item});
  kc::library::PartIndex::Editor index{plain.part_index()};
  auto slot = *index.find(part.id);
  kc::library::MediaSource media;
  media.path = file;
  media.etag = "\"bench\"";
  media.mime = "video/mp4";
  media.size = meta->size;
  media.mtime_ms = meta->mtime_ms;
  slot.entry = std::make_shared<const kc::library::PartEntry>(kc::library::PartEntry{media, {}});
  index.put(part.id, slot);
  auto library = std::make_shared<OneFile>();
  library->snap = std::make_shared<const kc::library::LibrarySnapshot>(
      1, 0, plain.items(), plain.item_index(), std::move(index).done(), kc::library::ThumbIndex{},
      plain.counts());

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
  state->fs = os;
  state->plans = std::make_shared<kc::mp4::PlanCache>();
  state->policy.emplace(policy_tx.subscribe());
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
  std::cout << "port " << server->address.port() << "\n"
            << "path /v1/items/" << item.id << "/parts/" << part.id << "/media" << std::endl;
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
