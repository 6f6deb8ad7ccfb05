#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keel/core/dto/catalogue.hpp"

namespace keel::core::library {

/// The immutable catalogue published after every change that altered it. Shared read-only
/// (`std::shared_ptr<const LibrarySnapshot>`) between the model, the hub's channel and every
/// reader; never changed after construction.
///
/// Holds the titles and their lookup by id; the part index and the thumbnail table join it with
/// the title rebuild.
class LibrarySnapshot {
 public:
  LibrarySnapshot(std::uint64_t revision, std::int64_t generated_ms,
                  std::vector<dto::ItemRecord> items);

  /// No titles; for a fresh model and for a window without a server.
  static std::shared_ptr<const LibrarySnapshot> empty_at(std::uint64_t revision,
                                                         std::int64_t generated_ms);

  std::uint64_t revision() const noexcept { return revision_; }
  std::int64_t generated_ms() const noexcept { return generated_ms_; }
  /// The titles in display order.
  const std::vector<dto::ItemRecord>& items() const noexcept { return items_; }

  /// The title with this id text, or nullptr. One hash lookup.
  const dto::ItemRecord* item(std::string_view id) const;

 private:
  std::uint64_t revision_;
  std::int64_t generated_ms_;
  std::vector<dto::ItemRecord> items_;
  std::unordered_map<std::string, std::size_t> item_index_;
};

}  // namespace keel::core::library
