#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/inline_text.hpp"
#include "keel/core/library/item_list.hpp"
#include "keel/core/library/shared_index.hpp"
#include "keel/core/mp4/patch_plan.hpp"
#include "keel/core/pooled_text.hpp"

namespace keel::core::library {

/// Where a part's bytes come from.
struct MediaSource {
  enum class Kind : std::uint8_t { File, BlurayFilm };
  Kind kind = Kind::File;
  /// Paths are kept as text, shared with the model's file record.
  SharedText path;
  /// Shared with the part record's.
  SharedText etag;
  PooledText mime;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  /// Present only for patched serving.
  std::shared_ptr<const mp4::PatchPlan> plan;

  friend bool operator==(const MediaSource& a, const MediaSource& b) {
    return a.kind == b.kind && a.path == b.path && a.etag == b.etag && a.mime == b.mime &&
           a.size == b.size && a.mtime_ms == b.mtime_ms &&
           (a.plan == b.plan || (a.plan && b.plan && *a.plan == *b.plan));
  }
};

/// A part's converted sound file in the cache.
struct SoundSource {
  std::string path;
  std::string etag;
  PooledText mime = "audio/mp4";
  std::uint64_t size = 0;
  /// Of the source file.
  std::int64_t mtime_ms = 0;
  friend bool operator==(const SoundSource&, const SoundSource&) = default;
};

/// A part's converted sound, or the sentence saying why there is none.
using SoundEntry = std::variant<SoundSource, std::string>;

/// The part index entry of one part.
struct PartEntry {
  /// Absent when the part cannot be served.
  std::optional<MediaSource> media;
  /// Absent for most parts (their sound plays as it is), so kept on the heap.
  dto::SharedValue<SoundEntry> sound;
  /// The part's subtitle files, in the order of the part's `subtitles` records.
  RareList<std::string> subtitles;

  /// The converted sound, or nullptr.
  const SoundSource* sound_source() const noexcept {
    return sound ? std::get_if<SoundSource>(&*sound) : nullptr;
  }
  /// Why the converted sound is not there yet, or nullptr.
  const std::string* sound_note() const noexcept {
    return sound ? std::get_if<std::string>(&*sound) : nullptr;
  }
  friend bool operator==(const PartEntry&, const PartEntry&) = default;
};

/// The thumbnail of a title.
struct ThumbEntry {
  /// Shared with the file's record of its thumbnail.
  SharedText path;
  /// Inside the entry: each title has its own, and it is short.
  InlineText etag;
  std::uint64_t size = 0;
  friend bool operator==(const ThumbEntry&, const ThumbEntry&) = default;
};

/// A part as the snapshot finds it by id: its title, its position there, its index entry.
struct PartSlot {
  std::shared_ptr<const dto::ItemRecord> item;
  std::uint32_t position = 0;
  /// Null when the part has no index entry (no media source, sound entry or subtitle file).
  std::shared_ptr<const PartEntry> entry;

  friend bool operator==(const PartSlot& a, const PartSlot& b) {
    const bool same_entry = a.entry == b.entry || (a.entry && b.entry && *a.entry == *b.entry);
    return a.item == b.item && a.position == b.position && same_entry;
  }
};

/// The id of a shared title: the title index keeps no second copy of it.
struct ItemIdOf {
  const dto::ItemId& operator()(const std::shared_ptr<const dto::ItemRecord>& item) const {
    return item->id;
  }
  static bool names(const std::shared_ptr<const dto::ItemRecord>& item, const dto::ItemId& id) {
    return item && item->id == id;
  }
};
/// The id of the part a slot points at: the part index keeps no second copy of it.
struct PartIdOf {
  const dto::PartId& operator()(const PartSlot& slot) const {
    return slot.item->parts[slot.position].id;
  }
  static bool names(const PartSlot& slot, const dto::PartId& id) {
    return slot.item && slot.position < slot.item->parts.size() && (PartIdOf{}(slot) == id);
  }
};

/// Both put only values that name their key (`std::invalid_argument` otherwise).
using ItemIndex =
    SharedIndex<dto::ItemId, std::shared_ptr<const dto::ItemRecord>, std::hash<dto::ItemId>,
                SelfKeyedEntries<dto::ItemId, std::shared_ptr<const dto::ItemRecord>, ItemIdOf>>;
using PartIndex = SharedIndex<dto::PartId, PartSlot, std::hash<dto::PartId>,
                              SelfKeyedEntries<dto::PartId, PartSlot, PartIdOf>>;
using ThumbIndex = SharedIndex<dto::ItemId, ThumbEntry>;

/// Titles per state, and short clips.
struct SnapshotCounts {
  std::uint32_t items = 0;
  std::uint32_t parts = 0;
  std::uint32_t settling = 0;
  std::uint32_t processing = 0;
  std::uint32_t unsupported = 0;
  std::uint32_t error = 0;
  std::uint32_t short_clips = 0;

  /// Adds (or with `sign` -1 takes away) one title.
  void count(const dto::ItemRecord& item, int sign = 1) noexcept;
  friend bool operator==(const SnapshotCounts&, const SnapshotCounts&) = default;
};

/// The immutable catalogue published after every change that altered it. Shared read-only
/// (`std::shared_ptr<const LibrarySnapshot>`) between the model, the hub's channel and every
/// reader; never changed after construction.
///
/// Successive snapshots share the titles that did not change, so publishing costs what
/// changed, not the size of the library. Lookups are single hash lookups, without locks.
class LibrarySnapshot {
 public:
  /// From finished pieces (the model's way): the ordered titles, the title index, the part
  /// index and the thumbnail table, all consistent, with their counts.
  LibrarySnapshot(std::uint64_t revision, std::int64_t generated_ms, ItemList items,
                  ItemIndex item_index, PartIndex parts, ThumbIndex thumbs, SnapshotCounts counts);
  /// From plain titles (parts without index entries, no thumbnails); builds the indexes.
  LibrarySnapshot(std::uint64_t revision, std::int64_t generated_ms,
                  std::vector<dto::ItemRecord> items);

  /// No titles; for a fresh model and for a window without a server.
  static std::shared_ptr<const LibrarySnapshot> empty_at(std::uint64_t revision,
                                                         std::int64_t generated_ms);

  std::uint64_t revision() const noexcept { return revision_; }
  std::int64_t generated_ms() const noexcept { return generated_ms_; }
  /// The titles in display order.
  const ItemList& items() const noexcept { return items_; }
  const SnapshotCounts& counts() const noexcept { return counts_; }

  /// The title with this id, or nullptr. One hash lookup.
  const dto::ItemRecord* item(const dto::ItemId& id) const;
  /// The same by id text; nullptr for a text that is no item id.
  const dto::ItemRecord* item(std::string_view id) const;
  /// The shared record, for holders that outlive this snapshot.
  std::shared_ptr<const dto::ItemRecord> item_ptr(const dto::ItemId& id) const;

  struct FoundPart {
    const dto::ItemRecord* item;
    const dto::PartRecord* part;
  };
  /// The title and the part with this id, or nothing. One hash lookup.
  std::optional<FoundPart> find_part(const dto::PartId& id) const;
  /// The part's index entry (media and sound source), or nullptr.
  const PartEntry* part_entry(const dto::PartId& id) const;
  /// The same entry shared, for a rebuild that keeps it.
  std::shared_ptr<const PartEntry> part_entry_ptr(const dto::PartId& id) const;
  /// The title's thumbnail, or nullptr.
  const ThumbEntry* thumb(const dto::ItemId& id) const;

  const ItemIndex& item_index() const noexcept { return item_index_; }
  const PartIndex& part_index() const noexcept { return parts_; }
  const ThumbIndex& thumb_index() const noexcept { return thumbs_; }

  /// Whether a title can be played by a device other than the headset: ready, or every part
  /// has a media source.
  bool plays_off_headset(const dto::ItemRecord& item) const;

 private:
  std::uint64_t revision_;
  std::int64_t generated_ms_;
  ItemList items_;
  ItemIndex item_index_;
  PartIndex parts_;
  ThumbIndex thumbs_;
  SnapshotCounts counts_;
};

}  // namespace keel::core::library
