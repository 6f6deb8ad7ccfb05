#pragma once

// The catalogue's wire records: the library list, items, parts and their facts. Writing only;
// each record becomes one JSON object with its members in declared order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/compact_optional.hpp"
#include "keel/core/dto/content_rect.hpp"
#include "keel/core/dto/enums.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/core/dto/overrides.hpp"
#include "keel/core/json.hpp"
#include "keel/core/opt_text.hpp"
#include "keel/core/pooled_text.hpp"
#include "keel/core/rare_list.hpp"
#include "keel/core/shared_text.hpp"

namespace keel::core::dto {

/// An optional value kept on the heap and shared by copies, for large members that are often
/// absent or the same in two records (a title's video facts are its first part's). Reads like
/// `std::optional`; compares by value; changing it through `->` or `*` copies a shared value
/// first, so copies never see each other's changes.
template <class T>
class SharedValue {
 public:
  SharedValue() noexcept = default;
  SharedValue(std::nullopt_t) noexcept {}
  SharedValue(T value) : block_(new Block{{1}, std::move(value)}) {}
  SharedValue(const std::optional<T>& value) : block_(value ? new Block{{1}, *value} : nullptr) {}
  SharedValue(const SharedValue& other) noexcept : block_(other.block_) { retain(); }
  SharedValue(SharedValue&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedValue& operator=(const SharedValue& other) noexcept {
    SharedValue copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedValue& operator=(SharedValue&& other) noexcept {
    SharedValue taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~SharedValue() { release(); }

  bool has_value() const noexcept { return block_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return block_->value; }
  const T* operator->() const noexcept { return block_ ? &block_->value : nullptr; }
  /// The value, or nullptr.
  const T* get() const noexcept { return block_ ? &block_->value : nullptr; }
  T& operator*() { return own(); }
  T* operator->() { return &own(); }
  /// Throws std::bad_optional_access when empty.
  const T& value() const {
    if (!block_) throw std::bad_optional_access();
    return block_->value;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return block_ ? block_->value : static_cast<T>(std::forward<U>(fallback));
  }
  void reset() noexcept {
    release();
    block_ = nullptr;
  }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    return a.block_ == b.block_ || (a.block_ && b.block_ && a.block_->value == b.block_->value);
  }
  friend bool operator==(const SharedValue& a, std::nullopt_t) noexcept { return !a.block_; }

 private:
  // One pointer wide, with the count beside the value: a catalogue holds several of these a
  // title, and a shared_ptr's second word and control block cost 24 bytes each.
  struct Block {
    std::atomic<std::uint32_t> refs;
    T value;
  };

  void retain() noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  }
  T& own() {
    // Records are changed only while one owner builds them; a shared value is copied first.
    if (block_->refs.load(std::memory_order_acquire) > 1) {
      SharedValue copy(block_->value);
      std::swap(block_, copy.block_);
    }
    return block_->value;
  }

  Block* block_ = nullptr;
};

/// An optional record shared by pointer, which may live inside a larger shared record that
/// keeps it alive: a part's video facts are read where its file's probe result holds them, so
/// a library keeps no second block of them a title. Reads like `std::optional`, compares by
/// value; read-only (assign a new value to change it).
template <class T>
class SharedFacts {
 public:
  SharedFacts() noexcept = default;
  SharedFacts(std::nullopt_t) noexcept {}
  SharedFacts(T value) : ptr_(std::make_shared<const T>(std::move(value))) {}
  SharedFacts(const std::optional<T>& value)
      : ptr_(value ? std::make_shared<const T>(*value) : nullptr) {}
  /// `*value`, which lives inside what `owner` holds and is kept alive by it.
  template <class Owner>
  SharedFacts(std::shared_ptr<const Owner> owner, const T& value) noexcept
      : ptr_(std::move(owner), &value) {}

  bool has_value() const noexcept { return ptr_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return *ptr_; }
  const T* operator->() const noexcept { return ptr_.get(); }
  /// Throws std::bad_optional_access when empty.
  const T& value() const {
    if (!ptr_) throw std::bad_optional_access();
    return *ptr_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return ptr_ ? *ptr_ : static_cast<T>(std::forward<U>(fallback));
  }
  void reset() noexcept { ptr_.reset(); }

  friend bool operator==(const SharedFacts& a, const SharedFacts& b) {
    return a.ptr_ == b.ptr_ || (a.ptr_ && b.ptr_ && *a.ptr_ == *b.ptr_);
  }
  friend bool operator==(const SharedFacts& a, std::nullopt_t) noexcept { return !a.ptr_; }

 private:
  std::shared_ptr<const T> ptr_;
};

/// Video facts of a part or title.
struct VideoRecord {
  PooledText codec;
  OptPooledText profile;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
  CompactOptional<std::uint64_t> bit_rate_bps;
  OptPooledText pix_fmt;
  std::optional<std::uint8_t> bit_depth;
  HdrFormat hdr = HdrFormat::Sdr;
  /// Written only when true.
  bool interlaced = false;
  /// Sample aspect ratio; each of the two is left out when 0.
  std::uint32_t sar_num = 0;
  std::uint32_t sar_den = 0;

  friend bool operator==(const VideoRecord&, const VideoRecord&) = default;
};

/// A part's audio-only rendition.
struct AudioRecord {
  PooledText codec;
  std::uint64_t bytes = 0;
  PooledText mime;
  std::string etag;

  friend bool operator==(const AudioRecord&, const AudioRecord&) = default;
};

/// How a part is served (the `playable` member).
struct ServingRecord {
  ServingMode mode = ServingMode::Pending;
  std::optional<std::uint64_t> bytes;
  PooledText mime;
  /// Shared with the snapshot's media source.
  std::optional<SharedText> etag;
  OptText reason;
  /// Left out of the JSON when absent.
  SharedValue<AudioRecord> if_decoder;

  friend bool operator==(const ServingRecord&, const ServingRecord&) = default;
};

/// One sound track of a title.
struct AudioTrackRecord {
  PooledText codec;
  std::uint32_t channels = 0;
  OptPooledText language;

  friend bool operator==(const AudioTrackRecord&, const AudioTrackRecord&) = default;
};

/// One subtitle track of a part.
struct SubtitleRecord {
  /// The track's number within the part.
  std::uint32_t index = 0;
  std::optional<std::string> language;
  std::string format;
  /// See `subtitle_path`.
  std::string path;

  friend bool operator==(const SubtitleRecord&, const SubtitleRecord&) = default;
};

/// Layout and projection of a title.
struct StereoRecord {
  Projection projection = Projection::Unknown;
  std::optional<std::uint16_t> fov_deg;
  Layout layout = Layout::Unknown;
  bool swap_eyes = false;
  StereoSource source = StereoSource::None;
  StereoSource projection_source = StereoSource::None;
  std::uint32_t eye_width = 0;
  std::uint32_t eye_height = 0;
  bool needs_choice = false;
  std::optional<UnsupportedProjection> unsupported;
  /// Absent when the whole frame holds picture (nearly always: only Blu-ray films measure one).
  SharedValue<ContentRect> content_rect;

  friend bool operator==(const StereoRecord&, const StereoRecord&) = default;
};

/// One file of a title.
struct PartRecord {
  PartId id;
  // Beside the id's 18 bytes, where it fills their padding.
  ItemState state = ItemState::Ready;
  std::uint32_t index = 0;
  std::optional<std::uint32_t> number;
  /// Shared with the model's file key.
  SharedText file_name;
  std::int64_t added_ms = 0;
  CompactOptional<double> duration_sec;
  std::uint64_t original_bytes = 0;
  OptText state_detail;
  /// Usually held inside the file's probe result.
  SharedFacts<VideoRecord> video;
  CompactOptional<std::int64_t> start_pts_us;
  ServingRecord playable;
  /// Empty for the usual path of the part (see `media_path`), which `media_path_of` and the JSON
  /// form build when asked: a large library would keep a copy per part.
  SharedText media_path;
  RareList<SubtitleRecord> subtitles;
  /// Left out of the JSON when empty.
  RareList<std::string> picture_subtitles;
  /// Left out of the JSON when empty.
  RareList<bool> subtitles_over_picture;

  friend bool operator==(const PartRecord&, const PartRecord&) = default;
};

/// One title.
struct ItemRecord {
  ItemId id;
  // The two small members beside the id's 18 bytes, where they fill its padding.
  bool short_clip = false;
  /// From `aggregate_item_state` over the parts.
  ItemState state = ItemState::Ready;
  std::uint64_t revision = 0;
  /// Shared with the model's grouping.
  SharedText title;
  std::int64_t sort_ms = 0;
  std::int64_t added_ms = 0;
  OptText state_detail;
  std::optional<double> duration_sec;
  std::uint64_t total_bytes = 0;
  std::vector<PartRecord> parts;
  RareList<std::uint32_t> missing_parts;
  /// Usually the first part's, then shared with it.
  SharedFacts<VideoRecord> video;
  std::vector<AudioTrackRecord> audio;
  StereoRecord stereo;
  /// Absent without a thumbnail; empty for the usual path (see `thumb_path`), which
  /// `thumb_path_of` and the JSON form build when asked.
  OptText thumb_path;
  /// Absent when the user made no choice.
  SharedValue<Overrides> overrides;

  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

/// The library list.
struct LibraryRecord {
  /// The snapshot's revision, the same number library events carry.
  std::uint64_t revision = 0;
  std::int64_t generated_ms = 0;
  std::vector<ItemRecord> items;

  friend bool operator==(const LibraryRecord&, const LibraryRecord&) = default;
};

/// An item's state and state detail, from its parts.
struct AggregateState {
  ItemState state = ItemState::Ready;
  /// Shared with the part's.
  OptText detail;

  friend bool operator==(const AggregateState&, const AggregateState&) = default;
};

/// The first of settling, error, unsupported, processing that any part has, with the detail of
/// the first part in list order in that state (possibly none); ready with no detail otherwise.
AggregateState aggregate_item_state(std::span<const PartRecord> parts);

/// "/v1/items/<item>/thumb"
std::string thumb_path(const ItemId& item);
/// `item.thumb_path`, with the usual path when it is present and empty.
std::optional<std::string> thumb_path_of(const ItemRecord& item);
/// "/v1/items/<item>/parts/<part>/media"
std::string media_path(const ItemId& item, const PartId& part);
/// `part.media_path`, or the usual path of `item`'s `part` when it holds none.
std::string media_path_of(const ItemRecord& item, const PartRecord& part);
/// "/v1/items/<item>/parts/<part>/subtitles/<index>"
std::string subtitle_path(const ItemId& item, const PartId& part, std::uint32_t index);

json::Value to_json(const VideoRecord& record);
json::Value to_json(const AudioRecord& record);
json::Value to_json(const ServingRecord& record);
json::Value to_json(const AudioTrackRecord& record);
json::Value to_json(const SubtitleRecord& record);
json::Value to_json(const StereoRecord& record);
/// A part whose `media_path` is empty is written with the usual path of `item`'s part.
json::Value to_json(const PartRecord& record, const ItemId& item);
json::Value to_json(const ItemRecord& record);
json::Value to_json(const LibraryRecord& record);

}  // namespace keel::core::dto
