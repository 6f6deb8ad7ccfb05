/*
 * Connects a title's description to the readers of its pictures and sound. media_sources returns
 * three factories: one picks the picture reader by the kind of title and its file names, the
 * others give the sound's sample entry and a running sound source. The helpers above them
 * translate StreamInfo into the forms that the ffmpeg readers take.
 */
#include "sheenvale/api/media_sources.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "sheenvale/base/log.hpp"
#include "sheenvale/decode/decoder.hpp"
#include "sheenvale/ffmpeg/sound_reader.hpp"

namespace sheenvale {
namespace {

// A part without a recorded offset is placed at 0.
std::vector<TvPart> tv_parts(const StreamInfo& info) {
  std::vector<TvPart> parts;
  parts.reserve(info.parts.size());
  for (std::size_t i = 0; i < info.parts.size(); ++i) {
    double offset = i < info.part_offsets.size() ? info.part_offsets[i] : 0;
    parts.push_back(TvPart{info.parts[i].local_path, info.parts[i].url, offset});
  }
  return parts;
}

bool mp4_family(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  // A part without a name is what the server serves as MP4.
  if (file_name.empty()) return true;
  // Judged by the extension alone, in any case: "Film.MP4" passes, "film.mkv" and a bare "film" do
  // not.
  if (dot == std::string::npos) return false;
  std::string ext = file_name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "mp4" || ext == "m4v" || ext == "mov";
}

// The sound of the running stream through the sound reader; a take that fails leaves its
// segment silent and says why in the log.
class ReaderSound final : public SoundSource {
 public:
  // info.sound must be set, since it is dereferenced here; the sound factory checks it first. The
  // end tick is the duration in sound ticks, rounded up, plus one, so a fraction of a tick at the
  // end is still covered.
  ReaderSound(const StreamInfo& info, double start)
      : reader_(tv_parts(info), *info.sound, start),
        end_tick_(static_cast<std::int64_t>(std::ceil(info.duration_sec * kSoundRate)) + 1) {}

  std::vector<SoundSample> take(std::int64_t from, std::optional<std::int64_t> to,
                                int wait_ms) override {
    // Without an end the take runs to the title's end. When from already lies at or past that, the
    // range is still one tick long and never empty or reversed.
    auto taken = reader_.take(from, to.value_or(std::max(end_tick_, from + 1)), wait_ms);
    if (taken) return std::move(*taken);
    logf("sound: " + taken.error().text());
    return {};
  }
  void stop() override { reader_.stop(); }

 private:
  SoundReader reader_;
  const std::int64_t end_tick_;
};

}  // namespace

FfmpegTitle ffmpeg_title(const StreamInfo& info) {
  FfmpegTitle t;
  t.parts = tv_parts(info);
  t.width = info.width;
  t.height = info.height;
  t.codec = info.codec;
  // This is the rate of the source, not the output rate in fps_num, which can differ.
  t.fps_num = static_cast<int>(info.source_fps_num);
  t.fps_den = static_cast<int>(info.source_fps_den);
  t.hdr = info.hdr;
  t.source_pq = info.source_pq;
  t.source_color = info.source_color;
  t.burn = info.burn;
  return t;
}

// One part outside the MP4 family sends the whole title through ffmpeg, as a single reader serves
// all its parts.
bool reads_through_ffmpeg(const StreamInfo& info) {
  if (info.tv) return true;
  for (const auto& part : info.parts) {
    if (!mp4_family(part.file_name)) return true;
  }
  return false;
}

tl::expected<void, EnhanceError> FfmpegPictureSource::seek(double seconds) {
  return pictures_.seek(seconds);
}

// Three outcomes stay apart: an error, an empty optional when the reader has no picture to give,
// and a picture with its time.
tl::expected<std::optional<DecodedFrame>, EnhanceError> FfmpegPictureSource::read() {
  auto frame = pictures_.read();
  if (!frame) return tl::unexpected(frame.error());
  if (!*frame) return std::optional<DecodedFrame>();
  return DecodedFrame{std::move((*frame)->picture), (*frame)->pts};
}

MediaSources media_sources() {
  MediaSources s;
  s.pictures = [](const StreamInfo& info) -> std::unique_ptr<PictureSource> {
    if (reads_through_ffmpeg(info))
      return std::make_unique<FfmpegPictureSource>(ffmpeg_title(info));
    return std::make_unique<Decoder>(info.parts, info.part_offsets);
  };
  s.sound_entry = [](const StreamInfo& info) -> tl::expected<std::string, EnhanceError> {
    if (!info.sound || info.parts.empty()) {
      return tl::unexpected(EnhanceError("This title has no sound to carry."));
    }
    // The entry is read from the first part alone and stands for the title.
    return sound_sample_entry(*info.sound, tv_parts(info).front());
  };
  s.sound = [](const StreamInfo& info, double start) -> std::unique_ptr<SoundSource> {
    // Null tells the caller that the stream is silent.
    if (!info.sound) return nullptr;
    return std::make_unique<ReaderSound>(info, start);
  };
  return s;
}

}  // namespace sheenvale
