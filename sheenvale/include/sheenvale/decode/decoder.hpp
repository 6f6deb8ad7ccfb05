#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheenvale/decode/picture_source.hpp"
#include "sheenvale/mp4/mp4_track.hpp"
#include "sheenvale/title/stream_info.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace sheenvale {

/// Largest compressed picture that is read; a sample table claiming more is refused before the
/// read is sized.
inline constexpr std::uint32_t kMaxSampleBytes = 64u << 20;

/// Decodes a title's MP4 parts (H.264 and HEVC, read by byte ranges from the server) into
/// 10-bit two-plane pictures in presentation order on one time line. Used from one thread.
class Decoder final : public PictureSource {
 public:
  Decoder(std::vector<TitlePart> parts, std::vector<double> offsets);
  ~Decoder() override;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  /// Opens the part that holds `seconds`, from the key frame at or before it: the pictures
  /// between that key frame and `seconds` are handed out too.
  tl::expected<void, EnhanceError> seek(double seconds) override;
  tl::expected<std::optional<DecodedFrame>, EnhanceError> read() override;
  /// Part 0's colour; all absent when that part cannot be read.
  SourceColor source_color() override;

  /// Pictures that failed to decode since the decoder was made.
  int decode_errors() const noexcept { return decode_errors_; }
  /// The open part, -1 before the first seek.
  int part() const noexcept { return part_; }

 private:
  tl::expected<const Mp4Track*, EnhanceError> track(int index);
  tl::expected<void, EnhanceError> open(int index, double from);
  /// The sample's bytes inside the read-ahead window; valid until the next call.
  tl::expected<std::string_view, EnhanceError> bytes(const Sample& sample);
  tl::expected<void, EnhanceError> decode(const Sample& sample);
  tl::expected<void, EnhanceError> drain();
  tl::expected<void, EnhanceError> collect();
  void close_session();
  void note_failure(double pts, int status);

  std::vector<TitlePart> parts_;
  std::vector<double> offsets_;
  std::map<int, Mp4Track> tracks_;
  int part_ = -1;
  const Mp4Track* track_ = nullptr;
  AVCodecContext* session_ = nullptr;
  std::optional<VideoFormat> session_format_;
  bool drained_ = false;
  std::size_t next_ = 0;
  std::string cache_;
  std::uint64_t cache_offset_ = 0;
  double part_offset_ = 0;
  std::mutex pending_lock_;
  std::vector<DecodedFrame> pending_;
  int decode_errors_ = 0;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  PicturePool pool_;
};

}  // namespace sheenvale
