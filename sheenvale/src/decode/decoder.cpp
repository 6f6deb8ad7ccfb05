/*
 * Turns the compressed video of a title split into MP4 parts into pictures in presentation order.
 * The read() loop drives the work: decode() loads one sample's bytes and sends them to libavcodec,
 * collect() sorts finished pictures into a pending list, and read() hands out the earliest. When a
 * part's samples run out, the decoder is drained and the next part opened, its offset placing its
 * pictures on the title's timeline. seek() chooses the part and the sync sample to begin from.
 */
#include "sheenvale/decode/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

constexpr std::uint64_t kWindow = 4194304;
constexpr int kTimeScale = 90000;

EnhanceError stopped(int status) {
  return EnhanceError("The Mac's decoder stopped (" + std::to_string(status) + ").");
}

// The decoder's planar 4:2:0 picture (8 or 10 bits).
PlanarPicture planar(const AVFrame& f, bool ten_bit) {
  PlanarPicture p;
  // Only the plane pointers are copied, so the result is valid until the frame is unreferenced.
  for (int i = 0; i < 3; ++i) {
    p.planes[i] = f.data[i];
    p.strides[i] = f.linesize[i];
  }
  p.ten_bit = ten_bit;
  return p;
}

}  // namespace

Decoder::Decoder(std::vector<TitlePart> parts, std::vector<double> offsets)
    : parts_(std::move(parts)), offsets_(std::move(offsets)) {
  // A missing offset becomes 0 and a surplus one is dropped, so every part index is also valid in
  // offsets_.
  offsets_.resize(parts_.size(), 0.0);
}

Decoder::~Decoder() {
  close_session();
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  sws_freeContext(sws_);
}

// Forgetting the format along with the context keeps open() from matching a decoder that is gone.
// Closing twice is harmless.
void Decoder::close_session() {
  avcodec_free_context(&session_);
  session_format_.reset();
  drained_ = false;
}

// Opens a part on first use and keeps it in tracks_. A failure is not kept, so a later call tries
// again.
tl::expected<const Mp4Track*, EnhanceError> Decoder::track(int index) {
  if (auto it = tracks_.find(index); it != tracks_.end()) return &it->second;
  const TitlePart& part = parts_.at(static_cast<std::size_t>(index));
  auto made = Mp4Track::open(part.url, part.file_name);
  if (!made) return tl::make_unexpected(made.error());
  return &tracks_.emplace(index, std::move(*made)).first->second;
}

// With offsets 0, 60 and 120, a seek to 75 s opens part 1 at 15 s. A time before the first offset
// is clamped to the start of part 0.
tl::expected<void, EnhanceError> Decoder::seek(double seconds) {
  if (parts_.empty()) return {};
  std::size_t index = 0;
  while (index + 1 < parts_.size() && seconds >= offsets_[index + 1]) ++index;
  return open(static_cast<int>(index), std::max(seconds - offsets_[index], 0.0));
}

tl::expected<void, EnhanceError> Decoder::open(int index, double from) {
  auto got = track(index);
  if (!got) return tl::make_unexpected(got.error());
  const Mp4Track* t = *got;
  // Cached bytes are addressed by their offset within one part's file, so they would be wrong data
  // for another part.
  if (index != part_) {
    cache_.clear();
    cache_offset_ = 0;
  }
  part_ = index;
  track_ = t;
  part_offset_ = offsets_[static_cast<std::size_t>(index)];
  next_ = 0;
  // Decoding has to begin at a sync sample: with those at 0, 2 and 4 s, a request for 3.5 s starts
  // at 2 s. The earlier pictures are not dropped here, so read() returns them too. If none
  // qualifies, sample 0 is used.
  for (std::size_t i = 0; i < t->samples.size(); ++i) {
    if (t->samples[i].sync && t->samples[i].pts <= from + 0.000001) next_ = i;
  }
  {
    std::lock_guard lock(pending_lock_);
    pending_.clear();
  }
  if (!t->format)
    return tl::make_unexpected(
        EnhanceError("The Mac could not open a decoder for this part (-1)."));
  if (session_ && session_format_ == t->format) {
    // The same stream shape: keep the decoder, forget what it held for the old position.
    avcodec_flush_buffers(session_);
    // The flush also ended draining, so the decoder takes packets again and will need another
    // drain at the end.
    drained_ = false;
    return {};
  }
  close_session();
  const VideoFormat& format = *t->format;
  const AVCodec* codec =
      avcodec_find_decoder(format.codec == "hvc1" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) {
    return tl::make_unexpected(EnhanceError("The Mac could not open a decoder for this part (" +
                                            std::to_string(AVERROR_DECODER_NOT_FOUND) + ")."));
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx)
    return tl::make_unexpected(
        EnhanceError("The Mac could not open a decoder for this part (-12)."));
  // The context owns this buffer and frees it with av_free, so it has to come from libav's
  // allocator. The zeroed padding is there because bitstream readers may run past the end.
  ctx->extradata =
      static_cast<std::uint8_t*>(av_mallocz(format.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (ctx->extradata) {
    std::memcpy(ctx->extradata, format.config.data(), format.config.size());
    ctx->extradata_size = static_cast<int>(format.config.size());
  }
  ctx->pkt_timebase = AVRational{1, kTimeScale};
  // Decoding runs beside x265, whose wavefront stalls whenever one of its threads is pushed
  // off a core; half the cores decode well ahead of any encoding rate.
  ctx->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
  int status = avcodec_open2(ctx, codec, nullptr);
  if (status < 0) {
    avcodec_free_context(&ctx);
    return tl::make_unexpected(EnhanceError("The Mac could not open a decoder for this part (" +
                                            std::to_string(status) + ")."));
  }
  session_ = ctx;
  session_format_ = t->format;
  if (!frame_) frame_ = av_frame_alloc();
  if (!packet_) packet_ = av_packet_alloc();
  return {};
}

// The returned view points into cache_ and lasts only until the next refill or change of part, so
// decode() copies it into a packet at once.
tl::expected<std::string_view, EnhanceError> Decoder::bytes(const Sample& sample) {
  if (sample.size > kMaxSampleBytes) {
    return tl::make_unexpected(EnhanceError("The part holds a picture too large to read."));
  }
  // Keeps offset + kWindow below from wrapping around.
  if (sample.offset > std::numeric_limits<std::uint64_t>::max() - kWindow) {
    return tl::make_unexpected(EnhanceError("The part ended inside a picture."));
  }
  std::uint64_t end = sample.offset + sample.size;
  if (sample.offset >= cache_offset_ && end <= cache_offset_ + cache_.size()) {
    return std::string_view(cache_).substr(sample.offset - cache_offset_, sample.size);
  }
  // Asks for at least a whole window, so the samples that follow usually need no request. A
  // 50,000-byte sample at offset 1,000,000 fetches up to 5,194,304, and one at 1,050,000 is then
  // served from the cache.
  auto got = http_range(track_->url, sample.offset, std::max(end, sample.offset + kWindow));
  if (!got) return tl::make_unexpected(got.error());
  cache_ = std::move(got->data);
  cache_offset_ = sample.offset;
  // Near the end of the file the reply may be shorter than the window; that matters only if the
  // sample itself is cut.
  if (cache_.size() < sample.size) {
    return tl::make_unexpected(EnhanceError("The part ended inside a picture."));
  }
  return std::string_view(cache_).substr(0, sample.size);
}

void Decoder::note_failure(double pts, int status) {
  ++decode_errors_;
  if (decode_errors_ <= 5) {
    logf("decoder: a picture at " + fmt(3, pts) + " s did not decode (" + std::to_string(status) +
         ")");
  }
}

// Takes every finished picture until the decoder wants more input or is fully drained, both of
// which count as success. A damaged picture is counted and skipped; other decoder errors end the
// read.
tl::expected<void, EnhanceError> Decoder::collect() {
  while (true) {
    int status = avcodec_receive_frame(session_, frame_);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return {};
    if (status < 0) return tl::make_unexpected(stopped(status));
    std::int64_t ts = frame_->best_effort_timestamp != AV_NOPTS_VALUE
                          ? frame_->best_effort_timestamp
                          : frame_->pts;
    double pts = ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) / kTimeScale;
    // Rounds down to even sizes, since 4:2:0 chroma has half the width and height: 1921 becomes
    // 1920.
    int w = frame_->width & ~1;
    int h = frame_->height & ~1;
    if ((frame_->decode_error_flags != 0) || w < 2 || h < 2) {
      note_failure(pts, AVERROR_INVALIDDATA);
      av_frame_unref(frame_);
      continue;
    }
    std::shared_ptr<Picture> picture = pool_.take(w, h);
    auto format = static_cast<AVPixelFormat>(frame_->format);
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
      from_planar(planar(*frame_, false), *picture);
    } else if (format == AV_PIX_FMT_YUV420P10LE) {
      from_planar(planar(*frame_, true), *picture);
    } else {
      // Other layouts go through swscale to the two-plane 10-bit form with values on top.
      sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, format, w, h,
                                  AV_PIX_FMT_P010LE, SWS_POINT, nullptr, nullptr, nullptr);
      if (!sws_) {
        av_frame_unref(frame_);
        return tl::make_unexpected(stopped(AVERROR(EINVAL)));
      }
      std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(picture->luma.data()),
                              reinterpret_cast<std::uint8_t*>(picture->chroma.data()), nullptr,
                              nullptr};
      // Both rows take w * 2 bytes: w luma samples of 2 bytes, or w / 2 chroma pairs of 4 bytes.
      int strides[4] = {w * 2, w * 2, 0, 0};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, strides);
    }
    av_frame_unref(frame_);
    DecodedFrame out{std::move(picture), part_offset_ + pts};
    std::lock_guard lock(pending_lock_);
    // Keeps pending_ sorted by time, with equal times in order of arrival: 1.04 goes between 1.00
    // and 1.08.
    auto at = std::upper_bound(pending_.begin(), pending_.end(), out.pts,
                               [](double t, const DecodedFrame& f) { return t < f.pts; });
    pending_.insert(at, std::move(out));
  }
}

tl::expected<void, EnhanceError> Decoder::decode(const Sample& sample) {
  auto data = bytes(sample);
  if (!data) return tl::make_unexpected(data.error());
  if (!session_) return tl::make_unexpected(EnhanceError("sample buffer: -1"));
  // av_new_packet overwrites the packet's fields, so the previous buffer must be released first.
  av_packet_unref(packet_);
  if (av_new_packet(packet_, static_cast<int>(data->size())) < 0) {
    return tl::make_unexpected(EnhanceError("block buffer: " + std::to_string(AVERROR(ENOMEM))));
  }
  std::memcpy(packet_->data, data->data(), data->size());
  packet_->pts = std::llround(sample.pts * kTimeScale);
  packet_->dts = AV_NOPTS_VALUE;
  if (sample.sync) packet_->flags |= AV_PKT_FLAG_KEY;
  // EAGAIN means the packet was not consumed, so the same one is sent again after collect() has
  // made room. Invalid data is only noted, and decoding goes on with the next sample.
  while (true) {
    int status = avcodec_send_packet(session_, packet_);
    if (status == AVERROR(EAGAIN)) {
      // The decoder wants its finished pictures taken first.
      auto taken = collect();
      if (!taken) return taken;
      continue;
    }
    if (status == AVERROR_INVALIDDATA) {
      note_failure(sample.pts, status);
    } else if (status < 0) {
      return tl::make_unexpected(stopped(status));
    }
    break;
  }
  return collect();
}

// The null packet tells the decoder that no more input follows, which releases the pictures it
// still holds. It then refuses packets until open() flushes or replaces it.
tl::expected<void, EnhanceError> Decoder::drain() {
  if (drained_ || !session_) return {};
  drained_ = true;
  int status = avcodec_send_packet(session_, nullptr);
  if (status < 0 && status != AVERROR_EOF) return tl::make_unexpected(stopped(status));
  return collect();
}

tl::expected<std::optional<DecodedFrame>, EnhanceError> Decoder::read() {
  while (true) {
    if (!track_) return std::optional<DecodedFrame>{};
    bool all_sent = next_ >= track_->samples.size();
    {
      // This lock ends with the block because collect(), reached through decode() and drain(),
      // takes it again.
      std::lock_guard lock(pending_lock_);
      // With a reorder depth of 2, the earliest picture leaves once 3 are waiting, since a later
      // sample may still yield an earlier picture.
      if (static_cast<int>(pending_.size()) > track_->reorder || (all_sent && !pending_.empty())) {
        DecodedFrame out = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return std::optional<DecodedFrame>{std::move(out)};
      }
    }
    if (!all_sent) {
      auto done = decode(track_->samples[next_]);
      if (!done) return tl::make_unexpected(done.error());
      // Advances only after success, so a read() following an error tries the same sample again.
      ++next_;
      continue;
    }
    if (!drained_) {
      auto done = drain();
      if (!done) return tl::make_unexpected(done.error());
      continue;
    }
    if (static_cast<std::size_t>(part_) + 1 < parts_.size()) {
      auto opened = open(part_ + 1, 0);
      if (!opened) return tl::make_unexpected(opened.error());
      continue;
    }
    // Marks the end of the title: further reads return nothing until a seek opens a part again.
    track_ = nullptr;
    return std::optional<DecodedFrame>{};
  }
}

// The first part's colour stands for the whole title; with no parts, or if that part cannot be
// opened, the default is returned.
SourceColor Decoder::source_color() {
  if (parts_.empty()) return {};
  auto got = track(0);
  if (!got) return {};
  return (*got)->color;
}

}  // namespace sheenvale
