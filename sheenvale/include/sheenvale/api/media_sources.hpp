#pragma once

#include <memory>

#include "sheenvale/decode/picture_source.hpp"
#include "sheenvale/ffmpeg/pictures.hpp"
#include "sheenvale/run/sources.hpp"
#include "sheenvale/title/stream_info.hpp"

namespace sheenvale {

/// What the ffmpeg picture source reads of a description: its parts, working size, source
/// rate, colour and burn-in.
FfmpegTitle ffmpeg_title(const StreamInfo& info);

/// Whether the run reads the title through ffmpeg: TV streams, and parts in a container the
/// MP4 reader cannot read. Otherwise the MP4 reader and its decoder read it.
bool reads_through_ffmpeg(const StreamInfo& info);

/// The ffmpeg picture source as the run reads it. Used from one thread at a time.
class FfmpegPictureSource final : public PictureSource {
 public:
  explicit FfmpegPictureSource(FfmpegTitle title) : pictures_(std::move(title)) {}
  tl::expected<void, EnhanceError> seek(double seconds) override;
  tl::expected<std::optional<DecodedFrame>, EnhanceError> read() override;
  SourceColor source_color() override { return pictures_.source_color(); }
  double start_shift() override { return pictures_.start_shift(); }

 private:
  FFmpegPictures pictures_;
};

/// The run's sources of pictures and sound: the picture source chosen for the title's road,
/// the sound sample entry and the sound reader of a description's sound plan (through ffmpeg).
MediaSources media_sources();

}  // namespace sheenvale
