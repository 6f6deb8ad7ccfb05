#pragma once

// The catalogue's wire records: the library list, items, parts and their facts. Writing only;
// each record becomes one JSON object with its members in declared order.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}
  SharedValue(const std::optional<T>& value)
      : value_(value ? std::make_shared<T>(*value) : nullptr) {}

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  T& operator*() { return own(); }
  T* operator->() { return &own(); }
  /// Throws std::bad_optional_access when empty.
  const T& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  void reset() noexcept { value_.reset(); }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    return a.value_ == b.value_ || (a.value_ && b.value_ && *a.value_ == *b.value_);
  }
  friend bool operator==(const SharedValue& a, std::nullopt_t) noexcept { return !a.value_; }

 private:
  T& own() {
    // Records are changed only while one owner builds them; a shared value is copied first.
    if (value_.use_count() > 1) value_ = std::make_shared<T>(*value_);
    return *value_;
  }

  std::shared_ptr<T> value_;
};

/// Video facts of a part or title.
struct VideoRecord {
  PooledText codec;
  std::optional<PooledText> profile;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 0;
  std::optional<std::uint64_t> bit_rate_bps;
  std::optional<std::uint8_t> bit_depth;
  HdrFormat hdr = HdrFormat::Sdr;
  std::optional<PooledText> pix_fmt;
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
  OptText language;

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
  std::uint32_t index = 0;
  std::optional<std::uint32_t> number;
  /// Shared with the model's file key.
  SharedText file_name;
  std::int64_t added_ms = 0;
  std::optional<double> duration_sec;
  std::uint64_t original_bytes = 0;
  ItemState state = ItemState::Ready;
  OptText state_detail;
  SharedValue<VideoRecord> video;
  std::optional<std::int64_t> start_pts_us;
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
  std::uint64_t revision = 0;
  /// Shared with the model's grouping.
  SharedText title;
  std::int64_t sort_ms = 0;
  std::int64_t added_ms = 0;
  /// From `aggregate_item_state` over the parts.
  ItemState state = ItemState::Ready;
  OptText state_detail;
  std::optional<double> duration_sec;
  std::uint64_t total_bytes = 0;
  std::vector<PartRecord> parts;
  RareList<std::uint32_t> missing_parts;
  /// Usually the first part's, then shared with it.
  SharedValue<VideoRecord> video;
  std::vector<AudioTrackRecord> audio;
  StereoRecord stereo;
  bool short_clip = false;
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
  std::optional<std::string> detail;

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
