#pragma once

// Folder title ids and libraries for the Jellyfin benches.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"

namespace bench {

// The 16 base32 characters of title n, as the folder ids carry them.
inline std::string hash16(std::uint64_t n) {
  char digits[25];
  std::snprintf(digits, sizeof digits, "%024llx", static_cast<unsigned long long>(n + 1));
  return keel::server::jellyfin::folders::parse_number(digits)->substr(2);
}

// A snapshot of `items` whose first parts lie at `paths` (as the library's media entries name
// them), so the folder door groups them into shows by their folders.
inline std::shared_ptr<const keel::core::library::LibrarySnapshot> with_paths(
    const std::vector<keel::core::dto::ItemRecord>& items, const std::vector<std::string>& paths,
    std::uint64_t revision) {
  namespace lib = keel::core::library;
  lib::LibrarySnapshot plain(revision, 0, items);
  lib::PartIndex::Editor index{plain.part_index()};
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto slot = *index.find(items[i].parts.front().id);
    lib::PartEntry entry;
    entry.media = lib::MediaSource{.path = paths[i], .size = 1};
    slot.entry = std::make_shared<const lib::PartEntry>(std::move(entry));
    index.put(items[i].parts.front().id, slot);
  }
  return std::make_shared<const lib::LibrarySnapshot>(revision, 0, plain.items(),
                                                      plain.item_index(), std::move(index).done(),
                                                      lib::ThumbIndex{}, plain.counts());
}

}  // namespace bench
