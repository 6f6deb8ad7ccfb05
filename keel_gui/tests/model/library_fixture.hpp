#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/shared_index.hpp"
#include "keel/core/library/snapshot.hpp"

namespace keel::gui::model::testing {

/// A valid item or part id text for a number: the prefix and 16 base32 characters.
inline std::string id_text(std::string_view prefix, std::uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string text(prefix);
  // n in base 32, 16 digits, most significant first.
  for (int i = 15; i >= 0; --i) text.push_back(i * 5 < 64 ? kAlphabet[(n >> (i * 5)) & 31] : 'a');
  return text;
}

inline core::dto::ItemId item_id(std::uint64_t n) {
  return *core::dto::ItemId::parse(id_text("i_", n));
}
inline core::dto::PartId part_id(std::uint64_t n) {
  return *core::dto::PartId::parse(id_text("p_", n));
}

/// A ready title with `parts` parts named "<title> pt<k>.mp4", added at `added_ms`.
inline core::dto::ItemRecord item(std::uint64_t n, std::string title, std::size_t parts = 1,
                                  std::int64_t added_ms = 0) {
  core::dto::ItemRecord it{.id = item_id(n)};
  it.title = std::move(title);
  it.added_ms = added_ms;
  it.sort_ms = added_ms;
  for (std::size_t k = 0; k < parts; ++k) {
    core::dto::PartRecord p{.id = part_id(n * 100 + k)};
    p.index = static_cast<std::uint32_t>(k);
    p.file_name = it.title + " pt" + std::to_string(k + 1) + ".mp4";
    p.playable.mode = core::dto::ServingMode::Direct;
    it.parts.push_back(std::move(p));
  }
  return it;
}

inline std::shared_ptr<const core::library::LibrarySnapshot> snapshot(
    std::uint64_t revision, std::vector<core::dto::ItemRecord> items) {
  return std::make_shared<const core::library::LibrarySnapshot>(revision, 0, std::move(items));
}

/// A snapshot of these shared records, in this order (records of an earlier snapshot stay the
/// same objects, as the library shares unchanged titles), with a thumbnail table.
inline std::shared_ptr<const core::library::LibrarySnapshot> snapshot_of(
    std::uint64_t revision, std::vector<core::library::ItemList::ItemPtr> items,
    core::library::ThumbIndex thumbs = {}) {
  core::library::ItemIndex::Editor index{core::library::ItemIndex{}};
  core::library::SnapshotCounts counts;
  for (const auto& it : items) {
    index.put(it->id, it);
    counts.count(*it);
  }
  const core::library::LibrarySnapshot plain(revision, 0, {});
  return std::make_shared<const core::library::LibrarySnapshot>(
      revision, 0, core::library::ItemList::from_ptrs(std::move(items)), std::move(index).done(),
      plain.part_index(), std::move(thumbs), counts);
}

/// The shared records of a snapshot, in order.
inline std::vector<core::library::ItemList::ItemPtr> records(
    const core::library::LibrarySnapshot& snap) {
  std::vector<core::library::ItemList::ItemPtr> out;
  snap.items().for_each_ptr([&](const auto& p) { out.push_back(p); });
  return out;
}

/// A snapshot of `items` taken at `now_ms` in which every second title has a thumbnail, as a
/// library half through its thumbnail jobs.
inline std::shared_ptr<const core::library::LibrarySnapshot> with_every_second_thumb(
    std::int64_t now_ms, std::vector<core::dto::ItemRecord> items) {
  const core::library::LibrarySnapshot plain(1, now_ms, std::move(items));
  core::library::ThumbIndex::Editor thumbs{core::library::ThumbIndex{}};
  std::size_t i = 0;
  for (const auto& it : plain.items()) {
    if (i++ % 2 == 0) {
      thumbs.put(it.id, core::library::ThumbEntry{.path = "/cache/thumbs/" + it.id.text() + ".jpg",
                                                  .etag = "\"" + it.id.text() + "\""});
    }
  }
  return std::make_shared<const core::library::LibrarySnapshot>(
      1, now_ms, plain.items(), plain.item_index(), plain.part_index(), std::move(thumbs).done(),
      plain.counts());
}

}  // namespace keel::gui::model::testing
