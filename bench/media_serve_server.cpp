// The server's real listener and media route serving one file as a direct part, for load tests:
// prints "port N" and "path P" once it listens and serves until standard input closes.
//   media_serve_server FILE [threads]
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "api_bench_server.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/media.hpp"

namespace fs = std::filesystem;
namespace kc = keel::core;
namespace ks = keel::server;

// Publishes a single file as the only part of a one-item catalogue and serves it through the API's
// media route. The path policy, the snapshot and its part index are built first. The fill callback
// then hands them to the server's state, and the announce callback prints the path a load tester
// should request.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: media_serve_server FILE [threads]\n";
    return 2;
  }
  const fs::path file = fs::canonical(argv[1]);
  const int threads = argc > 2 ? std::stoi(argv[2]) : 4;
  auto os = std::make_shared<kc::OsFileSystem>();
  // The file's own folder is the only root given to the policy, so the canonical path from above
  // lies directly inside it.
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
  // This first snapshot serves only to derive the indexes from the item; its part slot is then
  // copied, given a media entry and put back under the same id.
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
  // The served snapshot reuses the items, item index and counts of the first and differs in its
  // part index; its thumb index is empty.
  auto library = std::make_shared<keel::bench::FixedLibrary>(
      std::make_shared<const kc::library::LibrarySnapshot>(
          1, 0, plain.items(), plain.item_index(), std::move(index).done(),
          kc::library::ThumbIndex{}, plain.counts()));
  keel::bench::ApiBenchServer server;
  server.threads = threads;
  server.loops = threads;
  // Captures by reference are enough here, because run() is called while main's locals are still
  // alive.
  server.fill = [&](ks::api::ApiState& state) {
    state.library = library;
    state.fs = os;
    state.plans = std::make_shared<kc::mp4::PlanCache>();
    state.opened_media = std::make_shared<ks::api::media::OpenCache>();
    state.policy.emplace(policy_tx.subscribe());
  };
  server.announce = [&](std::ostream& out) {
    out << "path /v1/items/" << item.id << "/parts/" << part.id << "/media\n";
  };
  return server.run();
}
