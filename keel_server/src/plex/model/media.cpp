/*
 * Describes how Media, Part and Stream objects are read from JSON, each from its own key table
 * through read_record. A Media holds parts and a Part holds streams, which is the path the video
 * and track mappings later walk. Most Stream keys use the ordinary field reader, but sampling
 * rate, bitrate and the two Dolby Vision numbers use the lenient one. Changing those four to the
 * ordinary reader would change how odd values are treated.
 */
#include "keel/server/plex/model/media.hpp"

#include "record_reader.hpp"

namespace keel::server::plex {

namespace {

using model::detail::Field;
using model::detail::field;
using model::detail::lenient;

// Keys in field order: the order of the array form too.
constexpr std::array<Field<Stream>, 26> kStreamFields{{
    {"id", field<&Stream::id>},
    {"streamType", field<&Stream::stream_type>},
    {"key", field<&Stream::key>},
    {"forced", field<&Stream::forced>},
    {"codec", field<&Stream::codec>},
    {"displayTitle", field<&Stream::display_title>},
    {"extendedDisplayTitle", field<&Stream::extended_display_title>},
    {"languageCode", field<&Stream::language_code>},
    {"language", field<&Stream::language>},
    {"channels", field<&Stream::channels>},
    {"samplingRate", lenient<&Stream::sampling_rate>},
    {"bitrate", lenient<&Stream::bitrate>},
    {"default", field<&Stream::is_default>},
    {"selected", field<&Stream::selected>},
    {"frameRate", field<&Stream::frame_rate>},
    {"bitDepth", field<&Stream::bit_depth>},
    {"width", field<&Stream::width>},
    {"height", field<&Stream::height>},
    {"colorTrc", field<&Stream::color_trc>},
    {"profile", field<&Stream::profile>},
    {"chromaSubsampling", field<&Stream::chroma_subsampling>},
    {"scanType", field<&Stream::scan_type>},
    {"pixelAspectRatio", field<&Stream::pixel_aspect_ratio>},
    {"DOVIPresent", field<&Stream::dovi_present>},
    {"DOVIProfile", lenient<&Stream::dovi_profile>},
    {"DOVIBLCompatID", lenient<&Stream::dovi_bl_compat_id>},
}};

// `size` and `duration` together give the bit rate in the title facts, and `file` gives the names
// used for stereo detection.
constexpr std::array<Field<Part>, 8> kPartFields{{
    {"id", field<&Part::id>},
    {"key", field<&Part::key>},
    {"file", field<&Part::file>},
    {"duration", field<&Part::duration>},
    {"size", field<&Part::size>},
    {"container", field<&Part::container>},
    {"indexes", field<&Part::indexes>},
    {"Stream", field<&Part::streams>},
}};

// `width`, `height` and `videoCodec` stand in when the video stream lacks its own values.
constexpr std::array<Field<Media>, 6> kMediaFields{{
    {"width", field<&Media::width>},
    {"height", field<&Media::height>},
    {"videoCodec", field<&Media::video_codec>},
    {"videoResolution", field<&Media::video_resolution>},
    {"container", field<&Media::container>},
    {"Part", field<&Media::parts>},
}};

}  // namespace

// Whether `key` was present matters later: the track mapping takes a subtitle stream with a key
// for a sidecar and one without for an embedded stream.
bool read(core::json::Reader& r, Stream& out, std::string_view f) {
  return model::detail::read_record(r, out, "Stream", kStreamFields, f);
}
bool read(core::json::Reader& r, Part& out, std::string_view f) {
  return model::detail::read_record(r, out, "Part", kPartFields, f);
}
bool read(core::json::Reader& r, Media& out, std::string_view f) {
  return model::detail::read_record(r, out, "Media", kMediaFields, f);
}

}  // namespace keel::server::plex
