/*
 * Writes the catalogue records as JSON text straight into a json::Writer, and builds the URL paths
 * that go with them. Each write_json overload opens an object and hands its fields to member,
 * which writes the key and lets put choose the form from the field's type; nested records come
 * back through write_json. The to_json functions run the same writers and parse the text again, so
 * both forms stay alike. An empty stored thumb or media path means "derive it from the ids", and
 * the writers and the path functions both follow that rule.
 */
#include "keel/core/dto/catalogue.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "keel/core/dto/catalogue_writer.hpp"

namespace keel::core::dto {
namespace {

using json::Value;

// Marks the wrappers that put tests as a bool and then dereferences. A new optional-like wrapper
// needs a specialization here, or put will not take its null branch for it.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<CompactOptional<T>> : std::true_type {};
template <class T>
struct IsOptional<SharedValue<T>> : std::true_type {};
template <class T>
struct IsOptional<SharedFacts<T>> : std::true_type {};

// Marks the types that put writes as an array. RareList is listed because it can be cast to a
// const std::vector reference, which is what put_list takes.
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsList<RareList<T>> : std::true_type {};

// Declared ahead because put_list and put call each other, and for elements such as std::string or
// numbers the call in put_list needs a declaration already in sight.
template <class T>
void put(json::Writer& w, const T& v);

template <class T>
void put_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& e : list) put(w, e);
  w.end_array();
}

// std::vector<bool> hands out proxies, not references to bool, so it gets its own loop; as a
// non-template overload it is preferred over the template above.
void put_list(json::Writer& w, const std::vector<bool>& list) {
  w.begin_array();
  for (const bool b : list) w.value(b);
  w.end_array();
}

// One value of a member: null for an optional that holds none, the wire text of an enum or id,
// a list as an array, a record as its object.
template <class T>
void put(json::Writer& w, const T& v) {
  // The branch order matters: the first match wins. These two text types go to the writer whole,
  // before the general optional test could unwrap them.
  if constexpr (std::is_same_v<T, OptText> || std::is_same_v<T, OptPooledText>) {
    w.value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      put(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (WireEnum<T>) {
    w.value(to_text(v));
  } else if constexpr (std::is_same_v<T, ItemId> || std::is_same_v<T, PartId>) {
    w.value(v.view());
  } else if constexpr (IsList<T>::value) {
    put_list(w, static_cast<const std::vector<typename T::value_type>&>(v));
  } else if constexpr (std::is_same_v<T, ContentRect> || std::is_same_v<T, Overrides>) {
    // Rare: a title whose picture was measured or whose choices the user changed.
    w.value(to_json(v));
  } else if constexpr (requires { write_json(w, v); }) {
    // Holds only for records whose writer needs nothing but the record. PartRecord does not
    // qualify, as its write_json also takes the item id.
    write_json(w, v);
  } else {
    w.value(v);
  }
}

template <class T>
void member(json::Writer& w, std::string_view key, const T& v) {
  w.key(key);
  put(w, v);
}

// The record's form read back from the text it writes, for callers that edit or embed it.
template <class... Record>
Value tree_of(const Record&... record) {
  // The writer fills this string in place, so it has to outlive the write. The parse result is
  // dereferenced without a test, which relies on write_json having emitted one complete value.
  std::string text;
  json::Writer w(text);
  write_json(w, record...);
  return *json::parse(text);
}

}  // namespace

// Picks the first state in kPrecedence that some part has, with the detail of the earliest such
// part. For parts in the states Processing, Error, Error the result is Error with the second
// part's detail. No parts, or none in a listed state, gives Ready without a detail.
AggregateState aggregate_item_state(std::span<const PartRecord> parts) {
  static constexpr ItemState kPrecedence[] = {ItemState::Settling, ItemState::Error,
                                              ItemState::Unsupported, ItemState::Processing};
  // The states form the outer loop so that precedence beats part order; swapping the loops would
  // return whichever listed part comes first.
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

// Keeps three cases apart: no path stays none, an empty path becomes the one built from the item
// id, and other text is returned as stored.
std::optional<std::string> thumb_path_of(const ItemRecord& item) {
  if (item.thumb_path && item.thumb_path->empty()) return thumb_path(item.id);
  return static_cast<std::optional<std::string>>(item.thumb_path);
}

std::string media_path(const ItemId& item, const PartId& part) {
  std::string out = "/v1/items/";
  out.append(item.text()).append("/parts/").append(part.text()).append("/media");
  return out;
}

// Here the path is plain text, not an optional, so emptiness alone decides between the derived and
// the stored path.
std::string media_path_of(const ItemRecord& item, const PartRecord& part) {
  return part.media_path.empty() ? media_path(item.id, part.id) : part.media_path.str();
}

// With index 3 the path ends in "/subtitles/3", after the item and part segments that media_path
// uses too.
std::string subtitle_path(const ItemId& item, const PartId& part, std::uint32_t index) {
  std::string out = "/v1/items/";
  out.append(item.text()).append("/parts/").append(part.text()).append("/subtitles/");
  out.append(std::to_string(index));
  return out;
}

void write_json(json::Writer& w, const VideoRecord& r) {
  w.begin_object();
  member(w, "codec", r.codec);
  member(w, "profile", r.profile);
  member(w, "width", r.width);
  member(w, "height", r.height);
  member(w, "fps", r.fps);
  member(w, "fps_num", r.fps_num);
  member(w, "fps_den", r.fps_den);
  member(w, "bit_rate_bps", r.bit_rate_bps);
  member(w, "bit_depth", r.bit_depth);
  member(w, "hdr", r.hdr);
  member(w, "pix_fmt", r.pix_fmt);
  // From here on a key is left out when it has nothing to say, whereas an unset optional passed to
  // member appears as null. The two sar values are tested separately, so one can appear without
  // the other.
  if (r.interlaced) member(w, "interlaced", true);
  if (r.sar_num != 0) member(w, "sar_num", r.sar_num);
  if (r.sar_den != 0) member(w, "sar_den", r.sar_den);
  w.end_object();
}

void write_json(json::Writer& w, const AudioRecord& r) {
  w.begin_object();
  member(w, "codec", r.codec);
  member(w, "bytes", r.bytes);
  member(w, "mime", r.mime);
  member(w, "etag", r.etag);
  w.end_object();
}

void write_json(json::Writer& w, const ServingRecord& r) {
  w.begin_object();
  member(w, "mode", r.mode);
  member(w, "bytes", r.bytes);
  member(w, "mime", r.mime);
  member(w, "etag", r.etag);
  member(w, "reason", r.reason);
  // Unwrapped here because going through member with the optional itself would write a null
  // instead of leaving the key out.
  if (r.if_decoder) member(w, "if_decoder", *r.if_decoder);
  w.end_object();
}

void write_json(json::Writer& w, const AudioTrackRecord& r) {
  w.begin_object();
  member(w, "codec", r.codec);
  member(w, "channels", r.channels);
  member(w, "language", r.language);
  w.end_object();
}

void write_json(json::Writer& w, const SubtitleRecord& r) {
  w.begin_object();
  member(w, "index", r.index);
  member(w, "language", r.language);
  member(w, "format", r.format);
  member(w, "path", r.path);
  w.end_object();
}

void write_json(json::Writer& w, const StereoRecord& r) {
  w.begin_object();
  member(w, "projection", r.projection);
  member(w, "fov_deg", r.fov_deg);
  member(w, "layout", r.layout);
  member(w, "swap_eyes", r.swap_eyes);
  member(w, "source", r.source);
  member(w, "projection_source", r.projection_source);
  member(w, "eye_width", r.eye_width);
  member(w, "eye_height", r.eye_height);
  member(w, "needs_choice", r.needs_choice);
  member(w, "unsupported", r.unsupported);
  member(w, "content_rect", r.content_rect);
  w.end_object();
}

// Takes the owning item's id because the derived media path contains it and the part alone cannot
// supply it.
void write_json(json::Writer& w, const PartRecord& r, const ItemId& item) {
  w.begin_object();
  member(w, "id", r.id);
  member(w, "index", r.index);
  member(w, "number", r.number);
  member(w, "file_name", r.file_name);
  member(w, "added_ms", r.added_ms);
  member(w, "duration_sec", r.duration_sec);
  member(w, "original_bytes", r.original_bytes);
  member(w, "state", r.state);
  member(w, "state_detail", r.state_detail);
  member(w, "video", r.video);
  member(w, "start_pts_us", r.start_pts_us);
  member(w, "playable", r.playable);
  // Same choice as media_path_of, made here so that a stored path is written without first being
  // copied into a new string. The two must keep the same rule.
  if (r.media_path.empty()) {
    member(w, "media_path", media_path(item, r.id));
  } else {
    member(w, "media_path", r.media_path);
  }
  member(w, "subtitles", r.subtitles);
  // These two lists disappear when empty, while "subtitles" is written in either case.
  if (!r.picture_subtitles.empty()) member(w, "picture_subtitles", r.picture_subtitles);
  if (!r.subtitles_over_picture.empty()) {
    member(w, "subtitles_over_picture", r.subtitles_over_picture);
  }
  w.end_object();
}

void write_json(json::Writer& w, const ItemRecord& r) {
  w.begin_object();
  member(w, "id", r.id);
  member(w, "revision", r.revision);
  member(w, "title", r.title);
  member(w, "sort_ms", r.sort_ms);
  member(w, "added_ms", r.added_ms);
  member(w, "state", r.state);
  member(w, "state_detail", r.state_detail);
  member(w, "duration_sec", r.duration_sec);
  member(w, "total_bytes", r.total_bytes);
  // The array is opened by hand because each part's writer needs r.id, which member and put have
  // no way to pass along.
  w.key("parts").begin_array();
  for (const PartRecord& part : r.parts) write_json(w, part, r.id);
  w.end_array();
  member(w, "missing_parts", r.missing_parts);
  member(w, "video", r.video);
  member(w, "audio", r.audio);
  member(w, "stereo", r.stereo);
  member(w, "short_clip", r.short_clip);
  // Mirrors thumb_path_of: only a present but empty path is derived. A missing one falls to the
  // other branch and is written as null.
  if (r.thumb_path && r.thumb_path->empty()) {
    member(w, "thumb_path", thumb_path(r.id));
  } else {
    member(w, "thumb_path", r.thumb_path);
  }
  member(w, "overrides", r.overrides);
  w.end_object();
}

void write_json(json::Writer& w, const LibraryRecord& r) {
  w.begin_object();
  member(w, "revision", r.revision);
  member(w, "generated_ms", r.generated_ms);
  member(w, "items", r.items);
  w.end_object();
}

// Each of these costs a full write and a parse; where only text is wanted, write_json does the job
// without the tree.
Value to_json(const VideoRecord& r) { return tree_of(r); }
Value to_json(const AudioRecord& r) { return tree_of(r); }
Value to_json(const ServingRecord& r) { return tree_of(r); }
Value to_json(const AudioTrackRecord& r) { return tree_of(r); }
Value to_json(const SubtitleRecord& r) { return tree_of(r); }
Value to_json(const StereoRecord& r) { return tree_of(r); }
Value to_json(const PartRecord& r, const ItemId& item) { return tree_of(r, item); }
Value to_json(const ItemRecord& r) { return tree_of(r); }
Value to_json(const LibraryRecord& r) { return tree_of(r); }

}  // namespace keel::core::dto
