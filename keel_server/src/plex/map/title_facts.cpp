// The title facts of Plex-shaped titles live beside the Plex mapping they read.

#include "keel/core/ascii.hpp"
#include "keel/core/text.hpp"
#include "keel/server/platform/title.hpp"
#include "keel/server/plex/map/video.hpp"

namespace keel::server::platform {

namespace title {

// Builds the input for stereo detection from the first part's path and the picture size.
// `/films/Movie 3D/movie.mkv` gives the file name `movie.mkv` and the folder name `Movie 3D`. With
// no part or no path the file name is empty, but the size may still come from the title's media.
core::rules::StereoInfo plex_stereo(const plex::Metadata& m, const NamingOptions& naming) {
  const plex::Part* part = plex::map::first_part(m);
  const std::string_view path = part && part->file ? std::string_view(*part->file) : "";
  // Both separators count, so a Windows path splits as well as a Unix one.
  const std::size_t cut = path.find_last_of("/\\");
  core::rules::StereoInput in;
  in.file_name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (cut != std::string_view::npos) {
    const std::string_view folder_path = path.substr(0, cut);
    const std::size_t before = folder_path.find_last_of("/\\");
    const std::string_view folder =
        before == std::string_view::npos ? folder_path : folder_path.substr(before + 1);
    // For `/movie.mkv` the folder path is empty, so the folder name stays unset instead of being
    // set to an empty name.
    if (!folder.empty()) in.folder_name = folder;
  }
  if (const auto info = plex::map::video_info(m)) {
    in.width = info->width;
    in.height = info->height;
  }
  return core::rules::stereo::detect_stereo(in, {naming.strip_site_prefix});
}

}  // namespace title

TitleFacts TitleFacts::from_plex(const plex::Metadata& m, const NamingOptions& naming) {
  TitleFacts f;
  const plex::Part* part = plex::map::first_part(m);
  const plex::Stream* stream = part ? plex::map::first_video_stream(*part) : nullptr;
  // Without a known width and height there is no video block at all, even when the stream has a
  // codec or a profile.
  if (const auto info = plex::map::video_info(m)) {
    VideoFacts v;
    v.fps = info->fps;
    v.codec = info->codec;
    v.width = info->width;
    v.height = info->height;
    v.hdr = info->hdr;
    if (stream) {
      if (stream->profile) v.profile = core::ascii::lowered(*stream->profile);
      if (stream->chroma_subsampling) {
        const std::string chroma = core::text::trim_white_space(*stream->chroma_subsampling);
        // Any other chroma text leaves the field unset.
        if (chroma == "4:2:0" || chroma == "4:2:2" || chroma == "4:4:4") v.chroma = chroma;
      }
      v.bit_depth = stream->bit_depth;
      v.interlaced = stream->scan_type == "interlaced";
      // video_info reports Sdr both for an ordinary transfer and for a missing one; this flag
      // tells the two apart.
      v.colour_known = stream->color_trc.has_value();
    }
    f.video = std::move(v);
  }
  const auto stereo = title::plex_stereo(m, naming);
  f.three_d = title::is_three_d(stereo.layout, stereo.projection);
  f.frame_packed = title::is_frame_packed(stereo.layout);
  f.source = title::remote_source(m.rating_key);
  if (part && part->size && part->duration) {
    f.bit_rate_bps = title::rate_from_size_ms(*part->size, *part->duration);
  }
  // True for any first part, even one without a file path.
  f.has_file = part != nullptr;
  if (stream) {
    // Widening keeps an absent value absent, so it can't be mistaken for profile or compatibility
    // id 0.
    const auto widen = [](const std::optional<std::uint8_t>& v) -> std::optional<std::int64_t> {
      if (!v) return std::nullopt;
      return *v;
    };
    f.dv_hdr10_base = title::dolby_vision_hdr10_base(stream->dovi_present.value_or(false),
                                                     widen(stream->dovi_profile),
                                                     widen(stream->dovi_bl_compat_id));
  }
  return f;
}

}  // namespace keel::server::platform
