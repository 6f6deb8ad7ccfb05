#include "keel/core/dto/catalogue.hpp"

#include <string_view>
#include <utility>

namespace keel::core::dto {
namespace {

using json::Value;

template <class T>
Value or_null(const std::optional<T>& v) {
  if (!v) return Value(nullptr);
  if constexpr (WireEnum<T>) {
    return to_json(*v);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
    // Widen so the value is a number, never a character.
    return Value(static_cast<std::uint32_t>(*v));
  } else {
    return Value(*v);
  }
}

template <class T>
Value or_null(const CompactOptional<T>& v) {
  return json::or_null(v);
}
Value or_null(const OptText& v) { return json::or_null(v); }
Value or_null(const OptPooledText& v) { return json::or_null(v); }

Value or_null_record(const auto& v) {
  if (!v) return Value(nullptr);
  return to_json(*v);
}

template <class T>
Value array_of(const std::vector<T>& list) {
  Value out = Value::array();
  for (const auto& e : list) {
    if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
      out.push_back(to_json(e));
    } else {
      out.push_back(Value(static_cast<T>(e)));
    }
  }
  return out;
}

Value bools(const std::vector<bool>& list) {
  Value out = Value::array();
  for (bool b : list) out.push_back(Value(b));
  return out;
}

}  // namespace

AggregateState aggregate_item_state(std::span<const PartRecord> parts) {
  static constexpr ItemState kPrecedence[] = {ItemState::Settling, ItemState::Error,
                                              ItemState::Unsupported, ItemState::Processing};
  for (ItemState wanted : kPrecedence) {
    for (const PartRecord& part : parts) {
      if (part.state == wanted) return {wanted, part.state_detail};
    }
  }
  return {ItemState::Ready, std::nullopt};
}

std::string thumb_path(const ItemId& item) {
  std::string out = "/v1/items/";
  out.append(item.text()).append("/thumb");
  return out;
}

std::optional<std::string> thumb_path_of(const ItemRecord& item) {
  if (item.thumb_path && item.thumb_path->empty()) return thumb_path(item.id);
  return static_cast<std::optional<std::string>>(item.thumb_path);
}

std::string media_path(const ItemId& item, const PartId& part) {
  std::string out = "/v1/items/";
  out.append(item.text()).append("/parts/").append(part.text()).append("/media");
  return out;
}

std::string media_path_of(const ItemRecord& item, const PartRecord& part) {
  return part.media_path.empty() ? media_path(item.id, part.id) : part.media_path.str();
}

std::string subtitle_path(const ItemId& item, const PartId& part, std::uint32_t index) {
  std::string out = "/v1/items/";
  out.append(item.text()).append("/parts/").append(part.text()).append("/subtitles/");
  out.append(std::to_string(index));
  return out;
}

Value to_json(const VideoRecord& r) {
  Value o = Value::object();
  o["codec"] = r.codec;
  o["profile"] = or_null(r.profile);
  o["width"] = r.width;
  o["height"] = r.height;
  o["fps"] = r.fps;
  o["fps_num"] = r.fps_num;
  o["fps_den"] = r.fps_den;
  o["bit_rate_bps"] = or_null(r.bit_rate_bps);
  o["bit_depth"] = or_null(r.bit_depth);
  o["hdr"] = to_json(r.hdr);
  o["pix_fmt"] = or_null(r.pix_fmt);
  if (r.interlaced) o["interlaced"] = true;
  if (r.sar_num != 0) o["sar_num"] = r.sar_num;
  if (r.sar_den != 0) o["sar_den"] = r.sar_den;
  return o;
}

Value to_json(const AudioRecord& r) {
  Value o = Value::object();
  o["codec"] = r.codec;
  o["bytes"] = r.bytes;
  o["mime"] = r.mime;
  o["etag"] = r.etag;
  return o;
}

Value to_json(const ServingRecord& r) {
  Value o = Value::object();
  o["mode"] = to_json(r.mode);
  o["bytes"] = or_null(r.bytes);
  o["mime"] = r.mime;
  o["etag"] = or_null(r.etag);
  o["reason"] = or_null(r.reason);
  if (r.if_decoder) o["if_decoder"] = to_json(*r.if_decoder);
  return o;
}

Value to_json(const AudioTrackRecord& r) {
  Value o = Value::object();
  o["codec"] = r.codec;
  o["channels"] = r.channels;
  o["language"] = or_null(r.language);
  return o;
}

Value to_json(const SubtitleRecord& r) {
  Value o = Value::object();
  o["index"] = r.index;
  o["language"] = or_null(r.language);
  o["format"] = r.format;
  o["path"] = r.path;
  return o;
}

Value to_json(const StereoRecord& r) {
  Value o = Value::object();
  o["projection"] = to_json(r.projection);
  o["fov_deg"] = or_null(r.fov_deg);
  o["layout"] = to_json(r.layout);
  o["swap_eyes"] = r.swap_eyes;
  o["source"] = to_json(r.source);
  o["projection_source"] = to_json(r.projection_source);
  o["eye_width"] = r.eye_width;
  o["eye_height"] = r.eye_height;
  o["needs_choice"] = r.needs_choice;
  o["unsupported"] = or_null(r.unsupported);
  o["content_rect"] = or_null_record(r.content_rect);
  return o;
}

Value to_json(const PartRecord& r, const ItemId& item) {
  Value o = Value::object();
  o["id"] = to_json(r.id);
  o["index"] = r.index;
  o["number"] = or_null(r.number);
  o["file_name"] = r.file_name;
  o["added_ms"] = r.added_ms;
  o["duration_sec"] = or_null(r.duration_sec);
  o["original_bytes"] = r.original_bytes;
  o["state"] = to_json(r.state);
  o["state_detail"] = or_null(r.state_detail);
  o["video"] = or_null_record(r.video);
  o["start_pts_us"] = or_null(r.start_pts_us);
  o["playable"] = to_json(r.playable);
  o["media_path"] = r.media_path.empty() ? media_path(item, r.id) : r.media_path.str();
  o["subtitles"] = array_of(r.subtitles.view());
  if (!r.picture_subtitles.empty()) o["picture_subtitles"] = array_of(r.picture_subtitles.view());
  if (!r.subtitles_over_picture.empty()) {
    o["subtitles_over_picture"] = bools(r.subtitles_over_picture);
  }
  return o;
}

Value to_json(const ItemRecord& r) {
  Value o = Value::object();
  o["id"] = to_json(r.id);
  o["revision"] = r.revision;
  o["title"] = r.title;
  o["sort_ms"] = r.sort_ms;
  o["added_ms"] = r.added_ms;
  o["state"] = to_json(r.state);
  o["state_detail"] = or_null(r.state_detail);
  o["duration_sec"] = or_null(r.duration_sec);
  o["total_bytes"] = r.total_bytes;
  {
    Value parts = Value::array();
    for (const PartRecord& part : r.parts) parts.push_back(to_json(part, r.id));
    o["parts"] = std::move(parts);
  }
  o["missing_parts"] = array_of(r.missing_parts.view());
  o["video"] = or_null_record(r.video);
  o["audio"] = array_of(r.audio);
  o["stereo"] = to_json(r.stereo);
  o["short_clip"] = r.short_clip;
  o["thumb_path"] = or_null(thumb_path_of(r));
  o["overrides"] = or_null_record(r.overrides);
  return o;
}

Value to_json(const LibraryRecord& r) {
  Value o = Value::object();
  o["revision"] = r.revision;
  o["generated_ms"] = r.generated_ms;
  o["items"] = array_of(r.items);
  return o;
}

}  // namespace keel::core::dto
