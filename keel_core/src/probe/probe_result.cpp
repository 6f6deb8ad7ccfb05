/*
 * Turns probe results into JSON and back, and keeps the derived video fields fps and interlaced in
 * step with the fields they come from. The to_json functions build a value tree. There are two
 * ways back: the from_json functions decode such a tree and return an error text, while read_plain
 * pulls the same record straight from a json::Reader and reports only true or false. Both readers
 * list the same keys with the same required set and share the decoders of nested records, so a new
 * field has to go into to_json and into both of them. Both end by refreshing the derived video
 * fields and dropping an unusable duration.
 */
#include "keel/core/probe/probe_result.hpp"

#include <array>
#include <bitset>
#include <cmath>
#include <string_view>

#include "keel/core/json_plain.hpp"

namespace keel::core::probe {
namespace {

using json::Value;

using json::finite_or_null;
using json::or_null;

// An array form must hold every field; the message names the record.
tl::expected<void, std::string> check_array_length(const Value& v, std::size_t fields,
                                                   std::string_view record) {
  // Values that are not arrays pass through here untouched; only an array of the wrong length is
  // stopped. An AudioInfo array of 4 values, for example, fails against the expected 5.
  if (v.is_array() && v.size() != fields) {
    return tl::unexpected(json::invalid_length(
        v.size(),
        "struct " + std::string(record) + " with " + std::to_string(fields) + " elements"));
  }
  return {};
}

// The index of the matched text is cast straight to the enum, so the order of the texts in
// enum_table must follow the enumerator values. plain_video relies on the same table in the same
// way.
tl::expected<dto::HdrFormat, std::string> get_hdr(const Value& v) {
  auto index = json::get_enum(v, enum_table<dto::HdrFormat>().texts);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<dto::HdrFormat>(*index);
}

tl::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> get_sar(const Value& v) {
  auto parts = json::get_array(v, json::get_u32);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  // get_array accepts a list of any length, so the pair is checked here before its elements are
  // indexed: [4, 3] gives {4, 3}, while [4] is an error instead of a read past the end.
  if (parts->size() != 2)
    return tl::unexpected(json::invalid_length(parts->size(), "a tuple of size 2"));
  return std::pair{(*parts)[0], (*parts)[1]};
}

// Used by both readers, so the tree form and the streamed form of this field are decoded by the
// same rules.
tl::expected<rules::ContainerMetadata, std::string> get_container_metadata(const Value& v) {
  return rules::container_metadata_from_json(v);
}

tl::expected<dto::ContentRect, std::string> get_content_rect(const Value& v) {
  return dto::ContentRect::from_json(v);
}

// A duration that does not describe a file (negative, or a stored null) reads as absent.
void drop_unusable_duration(ProbeResult& p) {
  // Zero is kept, and so is an absent value. Negative numbers, infinities and NaN are cleared;
  // isfinite is what catches the last two, since infinity would pass the comparison with 0.0.
  if (p.duration_sec && !(std::isfinite(*p.duration_sec) && *p.duration_sec >= 0.0)) {
    p.duration_sec.reset();
  }
}

}  // namespace

// The ratio is stored as two plain integers, with 0 and 0 together meaning that there is none. A
// pair with one zero, such as 0:1, still counts as present and is returned as it stands.
std::optional<std::pair<std::uint32_t, std::uint32_t>> VideoInfo::sar() const noexcept {
  if (sar_num == 0 && sar_den == 0) return std::nullopt;
  return std::pair{sar_num, sar_den};
}

// Inverse of sar(), except that an explicit {0, 0} cannot be told from an absent ratio: it reads
// back as nullopt, and to_json then writes null for it.
void VideoInfo::set_sar(std::optional<std::pair<std::uint32_t, std::uint32_t>> sar) noexcept {
  sar_num = sar ? sar->first : 0;
  sar_den = sar ? sar->second : 0;
}

double VideoInfo::derived_fps() const noexcept {
  // A zero denominator gives 0.0 instead of a division by zero. The cast comes before the division
  // to keep the fraction: 30000 / 1001 gives about 29.97, where integer division would give 29.
  return fps_den == 0 ? 0.0 : static_cast<double>(fps_num) / static_cast<double>(fps_den);
}

bool VideoInfo::derived_interlaced() const noexcept {
  // An absent field order counts as not interlaced, and so does any text other than these four;
  // the comparison is case-sensitive.
  return field_order && (*field_order == "tt" || *field_order == "bb" || *field_order == "tb" ||
                         *field_order == "bt");
}

// Must run after the last change to fps_num, fps_den or field_order, because nothing updates fps
// and interlaced on its own. Both JSON readers call it once the whole video record has been read.
void VideoInfo::refresh_wire() noexcept {
  fps = derived_fps();
  interlaced = derived_interlaced();
}

dto::VideoRecord VideoInfo::to_wire() const {
  // The refresh works on a copy, so this const method gives current derived values even when those
  // of the object itself are stale. The cast then moves only the VideoRecord base out of the copy
  // and leaves the rest of VideoInfo behind.
  VideoInfo copy = *this;
  copy.refresh_wire();
  return static_cast<dto::VideoRecord&&>(std::move(copy));
}

bool VideoInfo::wire_is_current() const noexcept {
  // Exact comparison of the doubles is intended: refresh_wire stores the result of the same
  // calculation, so a current value matches without a tolerance.
  return fps == derived_fps() && interlaced == derived_interlaced();
}

// fps and interlaced are left out because they follow from fps_num, fps_den and field_order; the
// readers compute them again.
Value to_json(const VideoInfo& v) {
  Value j = Value::object();
  j["codec"] = v.codec;
  j["codec_tag"] = v.codec_tag;
  j["profile"] = or_null(v.profile);
  j["width"] = v.width;
  j["height"] = v.height;
  j["fps_num"] = v.fps_num;
  j["fps_den"] = v.fps_den;
  j["bit_rate_bps"] = or_null(v.bit_rate_bps);
  j["bit_depth"] = or_null(v.bit_depth);
  j["pix_fmt"] = or_null(v.pix_fmt);
  j["hdr"] = dto::to_json(v.hdr);
  j["start_time_sec"] = finite_or_null(v.start_time_sec);
  j["nb_frames"] = or_null(v.nb_frames);
  j["field_order"] = or_null(v.field_order);
  // Goes through sar() so that the stored 0 and 0 become null rather than the array [0, 0].
  const auto sar = v.sar();
  j["sar"] = sar ? Value::array({sar->first, sar->second}) : Value(nullptr);
  return j;
}

Value to_json(const AudioInfo& a) {
  Value j = Value::object();
  j["codec"] = a.codec;
  j["channels"] = a.channels;
  j["language"] = or_null(a.language);
  j["sample_rate"] = or_null(a.sample_rate);
  j["bit_rate_bps"] = or_null(a.bit_rate_bps);
  return j;
}

Value to_json(const ProbeResult& p) {
  Value j = Value::object();
  j["format_name"] = p.format_name;
  j["duration_sec"] = finite_or_null(p.duration_sec);
  j["size_bytes"] = or_null(p.size_bytes);
  j["bit_rate_bps"] = or_null(p.bit_rate_bps);
  j["video"] = p.video ? to_json(*p.video) : Value(nullptr);
  // With no audio streams this stays an empty array, not null. The key is required when reading,
  // so it has to be written in every case.
  Value audio = Value::array();
  for (const auto& a : p.audio) audio.push_back(to_json(a));
  j["audio"] = std::move(audio);
  j["subtitle_streams"] = p.subtitle_streams;
  Value languages = Value::array();
  for (const auto& l : p.subtitle_languages) languages.push_back(l);
  j["subtitle_languages"] = std::move(languages);
  Value over = Value::array();
  // The loop variable is a real bool on purpose: iterating a std::vector<bool> yields proxy
  // objects, and auto would hand one of those to push_back.
  for (bool b : p.subtitles_over_picture) over.push_back(b);
  j["subtitles_over_picture"] = std::move(over);
  j["container_metadata"] =
      p.container_metadata ? rules::to_json(*p.container_metadata) : Value(nullptr);
  j["content_rect"] = p.content_rect ? dto::to_json(*p.content_rect) : Value(nullptr);
  return j;
}

tl::expected<VideoInfo, std::string> video_info_from_json(const Value& value) {
  // The 15 is the number of fields given to the reader below. Adding a field without raising it
  // would make a complete array form fail. The same holds for the 5 and the 11 in the two readers
  // that follow.
  if (auto ok = check_array_length(value, 15, "VideoInfo"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  VideoInfo v;
  // Read into a local because VideoInfo holds the ratio as two integers, not as an optional pair;
  // set_sar translates it once reading has succeeded.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sar;
  auto ok = json::ObjectReader("VideoInfo")
                .reject_duplicates()
                .required("codec", json::into(v.codec, json::get_string))
                .required("codec_tag", json::into(v.codec_tag, json::get_string))
                .optional("profile", json::into_optional(v.profile, json::get_string))
                .required("width", json::into(v.width, json::get_u32))
                .required("height", json::into(v.height, json::get_u32))
                .required("fps_num", json::into(v.fps_num, json::get_u32))
                .required("fps_den", json::into(v.fps_den, json::get_u32))
                .optional("bit_rate_bps", json::into_optional(v.bit_rate_bps, json::get_u64))
                .optional("bit_depth", json::into_optional(v.bit_depth, json::get_u8))
                .optional("pix_fmt", json::into_optional(v.pix_fmt, json::get_string))
                .required("hdr", json::into(v.hdr, get_hdr))
                .required("start_time_sec", json::into(v.start_time_sec, json::get_f64))
                .optional("nb_frames", json::into_optional(v.nb_frames, json::get_u64))
                .optional("field_order", json::into_optional(v.field_order, json::get_string))
                .optional("sar", json::into_optional(sar, get_sar))
                .read(value);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  v.set_sar(sar);
  // The derived fields are not among the keys above, so without this call a decoded record would
  // not have fps and interlaced computed from what was read.
  v.refresh_wire();
  return v;
}

tl::expected<AudioInfo, std::string> audio_info_from_json(const Value& value) {
  if (auto ok = check_array_length(value, 5, "AudioInfo"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  AudioInfo a;
  auto ok = json::ObjectReader("AudioInfo")
                .reject_duplicates()
                .required("codec", json::into(a.codec, json::get_string))
                .required("channels", json::into(a.channels, json::get_u32))
                .optional("language", json::into_optional(a.language, json::get_string))
                .optional("sample_rate", json::into_optional(a.sample_rate, json::get_u32))
                .optional("bit_rate_bps", json::into_optional(a.bit_rate_bps, json::get_u64))
                .read(value);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return a;
}

tl::expected<ProbeResult, std::string> probe_result_from_json(const Value& value) {
  if (auto ok = check_array_length(value, 11, "ProbeResult"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // Filled in place by the reader below. On an error it is dropped and only the message is
  // returned, so no caller sees a half-read result.
  ProbeResult p;
  // The two subtitle lists are optional keys with plain vectors as targets: when a key is missing,
  // its vector stays empty, and the result does not show whether the key was there.
  auto ok =
      json::ObjectReader("ProbeResult")
          .reject_duplicates()
          .required("format_name", json::into(p.format_name, json::get_string))
          .optional("duration_sec", json::into_optional(p.duration_sec, json::get_f64))
          .optional("size_bytes", json::into_optional(p.size_bytes, json::get_u64))
          .optional("bit_rate_bps", json::into_optional(p.bit_rate_bps, json::get_u64))
          .optional("video", json::into_optional(p.video, video_info_from_json))
          .required("audio", json::into(p.audio,
                                        [](const Value& v) {
                                          return json::get_array(v, audio_info_from_json);
                                        }))
          .required("subtitle_streams", json::into(p.subtitle_streams, json::get_u32))
          .optional("subtitle_languages",
                    json::into(p.subtitle_languages,
                               [](const Value& v) { return json::get_array(v, json::get_string); }))
          .optional("subtitles_over_picture",
                    json::into(p.subtitles_over_picture,
                               [](const Value& v) { return json::get_array(v, json::get_bool); }))
          .optional("container_metadata",
                    json::into_optional(p.container_metadata, get_container_metadata))
          .optional(
              "content_rect",
              json::into(p.content_rect,
                         [](const Value& v)
                             -> tl::expected<dto::SharedValue<dto::ContentRect>, std::string> {
                           // The target is a SharedValue, not a std::optional, so null is handled
                           // here: it becomes an empty SharedValue, which to_json writes as null
                           // again.
                           if (v.is_null()) return dto::SharedValue<dto::ContentRect>();
                           auto rect = get_content_rect(v);
                           if (!rect) return tl::make_unexpected(std::move(rect.error()));
                           return dto::SharedValue<dto::ContentRect>(*rect);
                         }))
          .read(value);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  drop_unusable_duration(p);
  return p;
}

namespace {

using json::Reader;
using namespace json::plain;

bool plain_video(Reader& r, VideoInfo& v) {
  // The position of a key in this list is the k that the switch below receives, so the keys, the
  // bits of the required mask and the case labels must be changed together. Inserting a key in the
  // middle shifts all three.
  static constexpr std::array<std::string_view, 15> kKeys{
      "codec",   "codec_tag",      "profile",      "width",       "height",
      "fps_num", "fps_den",        "bit_rate_bps", "bit_depth",   "pix_fmt",
      "hdr",     "start_time_sec", "nb_frames",    "field_order", "sar"};
  // codec, codec_tag, width, height, fps_num, fps_den, hdr, start_time_sec
  const std::bitset<15> required(0b000'1100'0111'1011);
  return plain_object(r, kKeys, required, [&](std::size_t k) -> bool {
    switch (k) {
      case 0:
        return plain_text_into(r, v.codec);
      case 1:
        return plain_text_into(r, v.codec_tag);
      case 2:
        return plain_opt_text(r, v.profile);
      case 3:
        return plain_uint(r, v.width);
      case 4:
        return plain_uint(r, v.height);
      case 5:
        return plain_uint(r, v.fps_num);
      case 6:
        return plain_uint(r, v.fps_den);
      case 7:
        return plain_opt_uint(r, v.bit_rate_bps);
      case 8:
        return plain_opt_uint(r, v.bit_depth);
      case 9:
        return plain_opt_text(r, v.pix_fmt);
      case 10: {
        std::size_t i = 0;
        // The index goes through a local and reaches v.hdr only after a match, so an unknown text
        // never becomes an enum value.
        if (!plain_enum(r, enum_table<dto::HdrFormat>().texts, i)) return false;
        v.hdr = static_cast<dto::HdrFormat>(i);
        return true;
      }
      case 11:
        return plain_f64(r, v.start_time_sec);
      case 12:
        return plain_opt_uint(r, v.nb_frames);
      case 13:
        return plain_opt_text(r, v.field_order);
      // Reached for k = 14, the sar key. Unlike the other cases it fills a local first, because
      // the ratio is stored through set_sar.
      default: {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> sar;
        const bool read = plain_or_null(r, sar, [](Reader& rr, auto& o) {
          std::array<std::uint32_t, 2> x{};
          std::size_t n = 0;
          // The n < 2 test runs before x[n++], so a third element is refused without touching
          // memory past x. [16, 11] ends with n = 2 and is accepted; [16] ends with n = 1 and
          // fails the last check.
          if (!plain_array(rr, [&] { return n < 2 && plain_uint(rr, x[n++]); }) || n != 2) {
            return false;
          }
          o = std::pair{x[0], x[1]};
          return true;
        });
        // Runs even when the read failed; sar is then still empty and stores 0 and 0, and the
        // false returned next makes the caller give up the record anyway.
        v.set_sar(sar);
        return read;
      }
    }
  });
}

bool plain_audio(Reader& r, AudioInfo& a) {
  static constexpr std::array<std::string_view, 5> kKeys{"codec", "channels", "language",
                                                         "sample_rate", "bit_rate_bps"};
  // Bit k of the mask belongs to kKeys[k], counted from the right: 0b00011 makes codec and
  // channels required and leaves the other three optional, as in audio_info_from_json.
  return plain_object(r, kKeys, std::bitset<5>(0b00011), [&](std::size_t k) -> bool {
    switch (k) {
      case 0:
        return plain_text_into(r, a.codec);
      case 1:
        return plain_uint(r, a.channels);
      case 2:
        return plain_opt_text(r, a.language);
      case 3:
        return plain_opt_uint(r, a.sample_rate);
      default:
        return plain_opt_uint(r, a.bit_rate_bps);
    }
  });
}

}  // namespace

// Writes into p while it reads, so after false some fields may already be set and p must not be
// used as a result. There is no error text; probe_result_from_json is the reader that gives one.
bool read_plain(Reader& r, ProbeResult& p) {
  static constexpr std::array<std::string_view, 11> kKeys{"format_name",
                                                          "duration_sec",
                                                          "size_bytes",
                                                          "bit_rate_bps",
                                                          "video",
                                                          "audio",
                                                          "subtitle_streams",
                                                          "subtitle_languages",
                                                          "subtitles_over_picture",
                                                          "container_metadata",
                                                          "content_rect"};
  // format_name, audio, subtitle_streams
  const std::bitset<11> required(0b000'0110'0001);
  const bool ok = plain_object(r, kKeys, required, [&](std::size_t k) -> bool {
    switch (k) {
      case 0:
        return plain_text_into(r, p.format_name);
      case 1:
        return plain_or_null(r, p.duration_sec, [](Reader& rr, auto& o) {
          double x = 0;
          if (!plain_f64(rr, x)) return false;
          o = x;
          return true;
        });
      case 2:
        return plain_opt_uint(r, p.size_bytes);
      case 3:
        return plain_opt_uint(r, p.bit_rate_bps);
      case 4:
        // The video is built in a local and moved into p.video only when it is complete. The
        // refresh waits for the whole object, since field_order or the rate may come at any place
        // in it.
        return plain_or_null(r, p.video, [](Reader& rr, auto& o) {
          VideoInfo v;
          if (!plain_video(rr, v)) return false;
          v.refresh_wire();
          o = std::move(v);
          return true;
        });
      case 5:
        return plain_list(r, p.audio, plain_audio);
      case 6:
        return plain_uint(r, p.subtitle_streams);
      case 7:
        return plain_list(r, p.subtitle_languages, plain_text);
      case 8: {
        // std::vector<bool> has no bool elements to take a reference to, so each value is read
        // into a local bool and appended. The list replaces the one in p only when every element
        // was a bool.
        std::vector<bool> over;
        if (!plain_array(r, [&] {
              bool b = false;
              if (!is(r, Reader::Kind::Bool) || !r.read_bool(b)) return false;
              over.push_back(b);
              return true;
            })) {
          return false;
        }
        p.subtitles_over_picture = std::move(over);
        return true;
      }
      case 9:
        return plain_or_null(r, p.container_metadata, [](Reader& rr, auto& o) {
          return plain_document(rr, o, get_container_metadata);
        });
      default: {
        // SharedValue needs its own null handling here, as in the tree reader. The null is only
        // peeked at first, so read_null must still consume it for the reader to move on to the
        // next key.
        const auto k2 = r.peek();
        if (!k2) return false;
        if (*k2 == Reader::Kind::Null) {
          p.content_rect = {};
          return r.read_null();
        }
        dto::ContentRect rect;
        if (!plain_document(r, rect, get_content_rect)) return false;
        p.content_rect = dto::SharedValue<dto::ContentRect>(rect);
        return true;
      }
    }
  });
  if (!ok) return false;
  // The same last step as in probe_result_from_json; without it the two readers would disagree on
  // a negative duration.
  drop_unusable_duration(p);
  return true;
}

}  // namespace keel::core::probe
