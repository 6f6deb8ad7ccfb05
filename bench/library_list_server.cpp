// The server's real listener and router answering GET /v1/library for a catalogue of N made-up
// titles, for load tests: prints "port P" once it listens and serves until standard input
// closes.
//   library_list_server [titles] [threads]
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api_bench_server.hpp"
#include "keel/core/dto/catalogue.hpp"

namespace kc = keel::core;
namespace ks = keel::server;

namespace {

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
  auto library = std::make_shared<keel::bench::FixedLibrary>(
      std::make_shared<const kc::library::LibrarySnapshot>(7, 1'700'000'000'000, std::move(items)));
  keel::bench::ApiBenchServer server;
  server.threads = threads;
  server.loops = threads;
  server.fill = [&](ks::api::ApiState& state) { state.library = library; };
  return server.run();
}
