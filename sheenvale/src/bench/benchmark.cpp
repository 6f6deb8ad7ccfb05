/*
 * Times the steps a picture passes through at three sizes, then uses the readings to fit plans for
 * typical streams and prints the result as one line of JSON. benchmark_mode drives run_benchmark,
 * which asks a BenchMeasurer for one step and size at a time and fills a table of milliseconds
 * that plan_for later reads. The machine's measurer keeps state between calls: encoding leaves the
 * pictures that decoding needs, and decoding leaves the frame that the conversion needs. A step
 * that fails leaves a gap in the table and does not end the run.
 */
#include "sheenvale/bench/benchmark.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "keel/core/json.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/encoder/encoder.hpp"
#include "sheenvale/plan/fit.hpp"
#include "sheenvale/probe/probe.hpp"
#include "sheenvale/run/bicubic.hpp"
#include "sheenvale/run/pipeline.hpp"

namespace sheenvale {
namespace {

namespace json = keel::core::json;
using Clock = std::chrono::steady_clock;

// Positions here are the columns of a Row, and run_benchmark reports columns 0, 1 and 2 as 1080p,
// 2160p and 8K. The order must stay ascending, since each size's cost is foretold from the one
// before.
constexpr std::array kSizes{BenchSize::P1080, BenchSize::P2160, BenchSize::P8k};
// The order of the report's items; its length also sizes the table of readings.
constexpr std::array kSteps{BenchStep::Decode, BenchStep::FromDecoder, BenchStep::Upscale,
                            BenchStep::ToEncoder, BenchStep::Encode};
// Decoding needs the encoder's pictures and the decoder's conversion a decoded one, so the
// encoder goes first.
constexpr std::array kMeasureOrder{BenchStep::Encode, BenchStep::Decode, BenchStep::FromDecoder,
                                   BenchStep::Upscale, BenchStep::ToEncoder};
// Each size has four times the pixels of the one below.
constexpr double kSizeRatio = 4;
// How long an encoded picture may take to come back before the encoder counts as stuck.
constexpr std::chrono::seconds kDeliveryLimit{60};
// Decoding is timed over the whole encoded run of pictures, which the decoder's threads
// overlap as they do in a stream; the first round is the warm-up.
constexpr int kDecodeRounds = 3;

struct Dims {
  int width;
  int height;
};

Dims dims(BenchSize size) {
  switch (size) {
    case BenchSize::P1080:
      return {1920, 1080};
    case BenchSize::P2160:
      return {3840, 2160};
    case BenchSize::P8k:
      return {7680, 4320};
  }
  return {1920, 1080};
}

const char* label(BenchSize size) {
  switch (size) {
    case BenchSize::P1080:
      return "1080p";
    case BenchSize::P2160:
      return "2160p";
    case BenchSize::P8k:
      return "8K";
  }
  return "";
}

// Both conversions share a group, so only the text from method tells them apart in the report.
const char* group(BenchStep step) {
  switch (step) {
    case BenchStep::Decode:
      return "decode";
    case BenchStep::FromDecoder:
    case BenchStep::ToEncoder:
      return "convert";
    case BenchStep::Upscale:
      return "upscale";
    case BenchStep::Encode:
      return "encode";
  }
  return "";
}

std::string method(BenchStep step) {
  switch (step) {
    case BenchStep::Decode:
      return "HEVC Main 10 (libavcodec)";
    case BenchStep::FromDecoder:
      return "10-bit 4:2:0 to two planes (libswscale)";
    case BenchStep::Upscale:
      return kBicubic;
    case BenchStep::ToEncoder:
      return "two planes to the encoder's 10-bit planes";
    case BenchStep::Encode:
      return "HEVC Main 10 (x265 " + PipelineOptions{}.preset + ")";
  }
  return "";
}

// The enum value is the row in the table, whatever the order of kSteps or kMeasureOrder, so each
// value must stay below kSteps.size().
std::size_t at(BenchStep step) { return static_cast<std::size_t>(step); }

// Milliseconds of one step at each size; absent where it was not measured.
using Row = std::array<std::optional<double>, kSizes.size()>;

// The row's cost for a picture of `width` x `height`: the measured size nearest in pixels,
// scaled by the pixel ratio.
std::optional<double> cost_at(const Row& row, int width, int height) {
  double mp = static_cast<double>(width) * height;
  std::optional<double> best;
  double distance = INFINITY;
  for (std::size_t s = 0; s < row.size(); ++s) {
    if (!row[s]) continue;
    Dims d = dims(kSizes[s]);
    double size_mp = static_cast<double>(d.width) * d.height;
    // Distance is taken on the logarithm, so half and double the pixels are equally far. For
    // 2560x1440 the ratio to 1080p is 1.78 (0.58 away) and to 2160p 0.44 (0.81 away), so the 1080p
    // reading is used and 20 ms becomes about 35.6 ms. A row with no readings gives no cost.
    double off = std::abs(std::log(mp / size_mp));
    if (off < distance) {
      distance = off;
      best = *row[s] * mp / size_mp;
    }
  }
  return best;
}

// The rate is a fraction so that 24000/1001 stays exact, and mbps is turned into bits per second
// in plan_for.
struct TypicalStream {
  const char* title;
  const char* screen;
  int width;
  int height;
  std::uint32_t fps_num;
  std::uint32_t fps_den;
  const char* layout;
  bool tv;
  double mbps;
};

// The streams the report fits plans for: what screens most often ask of this worker.
constexpr TypicalStream kTypicalStreams[] = {
    {"1080p24 flat", "TV", 1920, 1080, 24000, 1001, "mono", true, 10},
    {"1080p30 flat", "headset", 1920, 1080, 30, 1, "mono", false, 12},
    {"1080p60 side-by-side", "headset", 1920, 1080, 60, 1, "sbs_half", false, 20},
    {"2160p60 side-by-side", "headset", 3840, 2160, 60, 1, "sbs_half", false, 60},
};

// Feeds the measured costs to the planner as if the stream had been asked for, then reads the
// outcome back. fit_plan returns its choice through info, so the ladder, rung, output size and
// costs below are valid only after that call.
BenchPlan plan_for(const TypicalStream& stream, const std::array<Row, kSteps.size()>& ms) {
  ServiceOptions options;
  const Row& upscale = ms[at(BenchStep::Upscale)];
  // An upscaler that was not measured is not offered: the plan would count it as free.
  options.upscaler = upscale[0] ? kBicubic : "";
  // The cost of making a 3840x2160 picture. If only 1080p was measured, cost_at scales it up: 5 ms
  // becomes 20 ms.
  options.bicubic_ms = cost_at(upscale, 3840, 2160);

  StreamInfo info;
  info.width = stream.width;
  info.height = stream.height;
  info.fps_num = info.source_fps_num = stream.fps_num;
  info.fps_den = info.source_fps_den = stream.fps_den;
  info.source_fps = static_cast<double>(stream.fps_num) / stream.fps_den;
  info.layout = stream.layout;
  info.projection = "flat";
  info.codec = "hevc";
  info.bit_rate = stream.mbps * 1000000;
  info.duration_sec = 600;
  info.lay_out(options.seg_sec);

  PlanAsk ask;
  ask.item = stream.title;
  ask.hdr = true;
  ask.fi = true;
  ask.up = "1";
  ask.tv = stream.tv;

  // The rest of a frame is reading the source picture; the encoder cost is per megapixel of
  // the largest output the worker makes.
  auto decode = cost_at(ms[at(BenchStep::Decode)], stream.width, stream.height);
  auto convert = cost_at(ms[at(BenchStep::FromDecoder)], stream.width, stream.height);
  auto encode = cost_at(ms[at(BenchStep::Encode)], options.up_max_width, options.up_max_height);
  Learned known;
  double other = decode.value_or(0) + convert.value_or(0);
  // With neither step measured this is left as constructed, so that a missing reading is not
  // passed on as a cost of zero.
  if (other > 0) known.first = other / 8;
  if (encode && *encode > 0) {
    // Milliseconds per million output pixels: were the largest output 3840x2160 and its cost 41.5
    // ms, this would give about 5.
    known.second =
        *encode * 1000000 / (static_cast<double>(options.up_max_width) * options.up_max_height);
  }
  fit_plan(ask, info, options, known);

  // at() throws if the chosen rung lies outside the ladder, where plain indexing would read past
  // its end.
  const Rung& rung = info.ladder.at(static_cast<std::size_t>(info.rung));
  BenchPlan plan;
  plan.title = stream.title;
  plan.screen = stream.screen;
  plan.upscaler = rung.name();
  plan.hdr = info.hdr ? info.hdr_network : "SDR";
  plan.size = std::to_string(info.out_width) + "x" + std::to_string(info.out_height);
  plan.fps = info.fps;
  plan.interpolated = info.interpolate;
  plan.ms = frame_ms(rung, info.costs, info.hdr, info.interpolate);
  // The chooser's own frame budget at the output rate.
  plan.budget = choose({rung}, info.costs, info.fps, false, false, false, 0).budget;
  plan.why = info.why;
  return plan;
}

// Rounds for the JSON only; the plans are fitted with the full values. 4.1666 becomes 4.17.
double hundredths(double v) { return std::round(v * 100) / 100; }

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes its own copy because it sorts. The list must not be empty, or n / 2 - 1 would wrap round;
// {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median ms of `work` over the counted runs, after the warm-up ones.
template <typename Work>
double median_of_runs(Work&& work) {
  // Warm-up runs do the same work but their times are dropped. The median keeps one run that was
  // interrupted from shifting the result.
  std::vector<double> times;
  for (int i = 0; i < kBenchWarmup + kBenchFrames; ++i) {
    auto t = Clock::now();
    work();
    double ms = ms_since(t);
    if (i >= kBenchWarmup) times.push_back(ms);
  }
  return median(std::move(times));
}

// A diagonal ramp with a little grain sliding left four pixels a frame, and a band drifting
// down over it, so the encoder has texture and motion that is not one plain shift. The grain
// stays faint: white noise would cost the encoder far more than a film does.
Picture test_picture(int width, int height, int frame) {
  // Everything is computed from the position and the frame number, so each run encodes the same
  // pictures.
  Picture p = Picture::blank(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint16_t* row = p.luma.data() + static_cast<std::size_t>(y) * width;
    std::uint32_t band = static_cast<std::uint32_t>((y + 2 * frame) / 8 % 32);
    for (int x = 0; x < width; ++x) {
      auto u = static_cast<std::uint32_t>(x + 4 * frame);
      // Hashing u and not x ties the grain to the moving ramp: the grain at x in one frame is the
      // grain at x + 4 in the frame before. The unsigned products are meant to wrap.
      std::uint32_t h = (u * 73856093u) ^ (static_cast<std::uint32_t>(y) * 19349663u);
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      // Stays within ten bits: at most 64 + 767 + 7 + 31 = 869, which the shift by 6 turns into
      // 55616. A larger ramp or band must keep the sum below 1024.
      std::uint32_t v = 64 + (u + static_cast<std::uint32_t>(y)) % 768 + (h & 7) + band;
      row[x] = static_cast<std::uint16_t>(v << 6);
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    std::uint16_t* row = p.chroma.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width / 2; ++x) {
      // Both chroma values run from 448 to 575, close around the neutral 512, so the colours stay
      // weak.
      auto cb = static_cast<std::uint32_t>(448 + (x + 2 * frame + y) % 128);
      auto cr = static_cast<std::uint32_t>(448 + (y + frame) % 128);
      row[2 * x] = static_cast<std::uint16_t>(cb << 6);
      row[2 * x + 1] = static_cast<std::uint16_t>(cr << 6);
    }
  }
  return p;
}

// One deleter for all four library types. The FFmpeg calls that want a pointer to the pointer get
// the address of the local parameter, which they set to null.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
template <typename T>
using Owned = std::unique_ptr<T, CodecFree>;

EnhanceError decoder_error(int status) {
  return EnhanceError("The decoder stopped (" + std::to_string(status) + ").");
}

// Runs the real codec and conversion code. For a given size, encode must succeed before decode,
// and decode before from_decoder; otherwise they return an error.
class MachineMeasurer final : public BenchMeasurer {
 public:
  tl::expected<BenchTime, EnhanceError> measure(BenchStep step, BenchSize size) override {
    auto began = Clock::now();
    // Starts as an error, so a step value that matches no case is reported and not timed.
    tl::expected<double, EnhanceError> ms = tl::unexpected(EnhanceError("There is no such step."));
    try {
      switch (step) {
        case BenchStep::Decode:
          ms = decode(size);
          break;
        case BenchStep::FromDecoder:
          ms = from_decoder(size);
          break;
        case BenchStep::Upscale:
          ms = upscale(size);
          break;
        case BenchStep::ToEncoder:
          ms = to_encoder(size);
          break;
        case BenchStep::Encode:
          ms = encode(size);
          break;
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory becomes an ordinary error for this step and size, so run_benchmark
      // can go on with the next step.
      return tl::unexpected(
          EnhanceError("This machine has too little memory for pictures of this size."));
    }
    if (!ms) return tl::unexpected(ms.error());
    // The second figure covers setup and warm-up too; run_benchmark uses it to foretell how long
    // the next size will take.
    return BenchTime{*ms, ms_since(began)};
  }

 private:
  // What one encode leaves for decode: the stream header from prime and the pictures in the order
  // they were delivered.
  struct Stream {
    std::string hvcc;
    std::vector<EncodedPicture> pictures;
  };
  // Guarded by mu. count rises for every callback, pictures only for those that brought one, so a
  // difference between them means a lost picture.
  struct Delivered {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
    std::vector<EncodedPicture> pictures;
  };

  // The run's own encoder settings for a 30 fps stream of this size. Each picture is timed from
  // its submission to its delivery, which may come on the encoder's own thread.
  tl::expected<double, EnhanceError> encode(BenchSize size) {
    Dims d = dims(size);
    StreamInfo info;
    info.out_width = d.width;
    info.out_height = d.height;
    info.fps_num = 30;
    info.fps_den = 1;
    info.fps = 30;
    // Outlives the encoder, whose last deliveries may run while it closes.
    auto out = std::make_shared<Delivered>();
    EncoderConfig config = encoder_config(info, SourceColor{}, 1000, PipelineOptions{});
    // Each picture is timed from its submission to its delivery, which needs the encoder to
    // give it back from its own call; a stream's frame threads only make it faster.
    config.frame_threads = 1;
    auto made = Encoder::make(config);
    if (!made) return tl::unexpected(made.error());
    Encoder& encoder = **made;
    auto format = encoder.prime();
    if (!format) return tl::unexpected(format.error());
    std::vector<double> times;
    for (int i = 0; i < kBenchWarmup + kBenchFrames; ++i) {
      // Drawn before the clock starts, so that making the test picture is not counted.
      Picture picture = test_picture(d.width, d.height, i);
      auto t = Clock::now();
      // The callback holds its own share of out, so a delivery that comes after an early return
      // still has somewhere to write.
      auto sent = encoder.encode(picture, i == 0, [out](std::optional<EncodedPicture> p) {
        std::lock_guard lock(out->mu);
        if (p) out->pictures.push_back(std::move(*p));
        ++out->count;
        out->cv.notify_all();
      });
      if (!sent) return tl::unexpected(sent.error());
      std::unique_lock lock(out->mu);
      auto want = static_cast<std::size_t>(i) + 1;
      // The count is checked under the lock before waiting, so a delivery made inside encode
      // itself is not missed. The next picture is sent only after this one is back, so each time
      // belongs to one picture alone.
      if (!out->cv.wait_for(lock, kDeliveryLimit, [&] { return out->count >= want; })) {
        return tl::unexpected(EnhanceError("The encoder held a picture back."));
      }
      double ms = ms_since(t);
      if (out->pictures.size() != want) {
        return tl::unexpected(EnhanceError("The encoder lost a picture."));
      }
      if (i >= kBenchWarmup) times.push_back(ms);
    }
    if (auto done = encoder.complete_frames(); !done) return tl::unexpected(done.error());
    std::lock_guard lock(out->mu);
    // Stored only after every picture came back, so a failed encode leaves nothing for decode. The
    // warm-up pictures are kept too, as later ones may refer to them.
    streams_[size] = Stream{format->hvcc, std::move(out->pictures)};
    return median(times);
  }

  tl::expected<double, EnhanceError> decode(BenchSize size) {
    auto found = streams_.find(size);
    if (found == streams_.end()) {
      return tl::unexpected(EnhanceError("There are no encoded pictures to decode."));
    }
    const Stream& stream = found->second;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return tl::unexpected(decoder_error(AVERROR_DECODER_NOT_FOUND));
    Owned<AVCodecContext> ctx(avcodec_alloc_context3(codec));
    Owned<AVPacket> packet(av_packet_alloc());
    Owned<AVFrame> frame(av_frame_alloc());
    Owned<AVFrame> last(av_frame_alloc());
    if (!ctx || !packet || !frame || !last) throw std::bad_alloc();
    // Allocated with the library's own allocator because freeing the context frees it as well. The
    // zeroed padding is needed since the bitstream readers may read past the end, and the header
    // must be in place before avcodec_open2.
    ctx->extradata =
        static_cast<std::uint8_t*>(av_mallocz(stream.hvcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) throw std::bad_alloc();
    std::memcpy(ctx->extradata, stream.hvcc.data(), stream.hvcc.size());
    ctx->extradata_size = static_cast<int>(stream.hvcc.size());
    // As the title decoder opens it: as many threads as the machine has.
    ctx->thread_count = 0;
    if (int s = avcodec_open2(ctx.get(), codec, nullptr); s < 0) {
      return tl::unexpected(decoder_error(s));
    }
    std::size_t count = 0;
    // Empties the decoder of every frame that is ready. Needing more input or reaching the end is
    // normal and gives 0; other negative codes are passed on. The newest frame stays in last for
    // from_decoder.
    auto take = [&]() -> int {
      while (true) {
        int s = avcodec_receive_frame(ctx.get(), frame.get());
        if (s < 0) return s == AVERROR(EAGAIN) || s == AVERROR_EOF ? 0 : s;
        ++count;
        // av_frame_move_ref does not release what its target holds, so the older frame must be let
        // go first or its buffers would leak.
        av_frame_unref(last.get());
        av_frame_move_ref(last.get(), frame.get());
      }
    };
    std::vector<double> times;
    for (int round = 0; round < kBenchWarmup + kDecodeRounds; ++round) {
      // The null packet at the end of a round puts the decoder into draining, where it refuses new
      // packets; the flush makes it ready for the same pictures again.
      avcodec_flush_buffers(ctx.get());
      count = 0;
      auto t = Clock::now();
      for (std::size_t i = 0; i < stream.pictures.size(); ++i) {
        const EncodedPicture& p = stream.pictures[i];
        // av_new_packet overwrites the packet's fields, so the previous payload has to be released
        // first.
        av_packet_unref(packet.get());
        if (av_new_packet(packet.get(), static_cast<int>(p.data.size())) < 0) {
          throw std::bad_alloc();
        }
        std::memcpy(packet->data, p.data.data(), p.data.size());
        packet->pts = static_cast<std::int64_t>(i);
        if (p.key) packet->flags |= AV_PKT_FLAG_KEY;
        int s = avcodec_send_packet(ctx.get(), packet.get());
        // EAGAIN means the packet was not taken because frames are waiting. Reading them out makes
        // room, and the same packet is sent again.
        while (s == AVERROR(EAGAIN)) {
          if (int e = take(); e < 0) return tl::unexpected(decoder_error(e));
          s = avcodec_send_packet(ctx.get(), packet.get());
        }
        if (s < 0) return tl::unexpected(decoder_error(s));
        if (int e = take(); e < 0) return tl::unexpected(decoder_error(e));
      }
      // Tells the decoder that no more input comes, so that the frames its threads still hold come
      // out in the last take.
      if (int s = avcodec_send_packet(ctx.get(), nullptr); s < 0 && s != AVERROR_EOF) {
        return tl::unexpected(decoder_error(s));
      }
      if (int e = take(); e < 0) return tl::unexpected(decoder_error(e));
      double ms = ms_since(t);
      // A short count would make the time per picture wrong, so the step fails and gives no
      // reading.
      if (count != stream.pictures.size()) {
        return tl::unexpected(EnhanceError("The decoder gave " + std::to_string(count) + " of " +
                                           std::to_string(stream.pictures.size()) + " pictures."));
      }
      // The whole round is divided by its pictures: 12 pictures in 60 ms count as 5 ms each, even
      // if one alone takes longer to pass through the threads.
      if (round >= kBenchWarmup) times.push_back(ms / static_cast<double>(count));
    }
    decoded_[size] = std::move(last);
    return median(times);
  }

  // The decoder's way to the worker's picture form for layouts it does not copy itself.
  tl::expected<double, EnhanceError> from_decoder(BenchSize size) {
    auto found = decoded_.find(size);
    if (found == decoded_.end()) {
      return tl::unexpected(EnhanceError("There is no decoded picture to convert."));
    }
    const AVFrame& f = *found->second;
    // 4:2:0 chroma needs even sides, so an odd one loses a pixel: 1081 becomes 1080.
    int w = f.width & ~1;
    int h = f.height & ~1;
    Owned<SwsContext> sws(sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), w,
                                         h, AV_PIX_FMT_P010LE, SWS_POINT, nullptr, nullptr,
                                         nullptr));
    if (!sws) return tl::unexpected(EnhanceError("The picture conversion did not open."));
    Picture out = Picture::blank(w, h);
    std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(out.luma.data()),
                            reinterpret_cast<std::uint8_t*>(out.chroma.data()), nullptr, nullptr};
    // Strides are in bytes: w luma samples of 2 bytes, and w / 2 chroma pairs of 4 bytes, which
    // come to the same.
    int strides[4] = {w * 2, w * 2, 0, 0};
    return median_of_runs(
        [&] { sws_scale(sws.get(), f.data, f.linesize, 0, f.height, dst, strides); });
  }

  // Doubling into the size, as a stream upscaled to the screen does.
  tl::expected<double, EnhanceError> upscale(BenchSize size) {
    Dims d = dims(size);
    // Half of each side, so the 2160p reading starts from 1920x1080.
    Picture in = test_picture(d.width / 2, d.height / 2, 0);
    // The pipeline makes a new picture for every upscale; so does this.
    return median_of_runs([&] { Picture out = scale_bicubic(in, d.width, d.height); });
  }

  // The copy into the encoder's planes that every encoded picture goes through.
  tl::expected<double, EnhanceError> to_encoder(BenchSize size) {
    Dims d = dims(size);
    Picture in = test_picture(d.width, d.height, 0);
    auto w = static_cast<std::size_t>(d.width);
    auto h = static_cast<std::size_t>(d.height);
    // Allocated once outside the timed runs, so only the copy is measured. Each chroma plane has a
    // quarter of the samples, 960x540 for 1080p.
    std::vector<std::uint16_t> y(w * h);
    std::vector<std::uint16_t> cb((w / 2) * (h / 2));
    std::vector<std::uint16_t> cr(cb.size());
    return median_of_runs([&] { to_planar_ten_bit(in, y.data(), cb.data(), cr.data()); });
  }

  std::map<BenchSize, Stream> streams_;
  std::map<BenchSize, Owned<AVFrame>> decoded_;
};

}  // namespace

tl::expected<BenchReport, EnhanceError> run_benchmark(BenchMeasurer& measurer,
                                                      const std::string& chip,
                                                      const BenchProgress& progress) {
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  // Starts with no readings at all; the checks below and the later plans treat an empty entry as
  // not measured.
  std::array<Row, kSteps.size()> ms{};
  std::optional<EnhanceError> first_error;
  double spent = 0;
  for (BenchStep step : kMeasureOrder) {
    Row& row = ms[at(step)];
    const std::string what = std::string(group(step)) + " " + method(step);
    double last_wall = 0;
    for (std::size_t s = 0; s < kSizes.size(); ++s) {
      // Leaving the loop is enough: encoding stops at its first size without a reading, so the
      // larger ones have none either. The same holds for decoded frames below.
      if (step == BenchStep::Decode && !ms[at(BenchStep::Encode)][s]) break;
      if (step == BenchStep::FromDecoder && !ms[at(BenchStep::Decode)][s]) break;
      const std::string where = what + " at " + label(kSizes[s]);
      if (s > 0) {
        // Takes the larger of the last size's real duration and its frame time over all runs, so
        // 3000 ms foretells 12000 ms here. The previous entry is set, because every failure leaves
        // the loop. The smallest size is tried whatever the time already spent.
        double guess =
            std::max(last_wall, *row[s - 1] * (kBenchWarmup + kBenchFrames)) * kSizeRatio;
        if (guess > kBenchSizeLimitMs || spent + guess > kBenchRunLimitMs) {
          say(where + " left out: it would take about " + fmt(1, guess / 1000) + " s");
          break;
        }
      }
      auto got = measurer.measure(step, kSizes[s]);
      // An infinite, NaN or negative reading must not enter the table, where cost_at would scale
      // it into every plan.
      if (got && !(std::isfinite(got->ms) && got->ms >= 0)) {
        got = tl::unexpected(EnhanceError("The step gave no time."));
      }
      if (!got) {
        say(where + " does not run: " + got.error().text());
        // Only the first failure is kept, and it is returned only if no step at all could be
        // reported.
        if (!first_error) first_error = got.error();
        break;
      }
      // A duration that is not a number or is below zero counts as 0, which keeps spent usable;
      // the next guess then rests on the frame time.
      last_wall = std::isfinite(got->wall_ms) ? std::max(got->wall_ms, 0.0) : 0;
      spent += last_wall;
      row[s] = got->ms;
      say(where + ": " + fmt(2, got->ms) + " ms a frame");
    }
  }

  BenchReport report;
  report.gpu = "CPU (" + chip + ")";
  for (BenchStep step : kSteps) {
    const Row& row = ms[at(step)];
    // Sizes run upwards and stop at the first gap, so a step without a 1080p reading has no larger
    // one to report.
    if (!row[0]) continue;
    report.items.push_back(BenchItem{group(step), method(step), *row[0], row[1], row[2]});
  }
  if (report.items.empty()) {
    return tl::unexpected(
        first_error.value_or(EnhanceError("Nothing could be measured on this machine.")));
  }
  for (const auto& stream : kTypicalStreams) report.plans.push_back(plan_for(stream, ms));
  return report;
}

std::string report_json(const BenchReport& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("gpu", report.gpu).member("driver", report.driver);
  // A value that is not known leaves its key out and is not written as zero or null, here and for
  // the larger sizes below.
  if (report.vram_mb) w.member("vram_mb", *report.vram_mb);
  w.key("items").begin_array();
  for (const auto& item : report.items) {
    w.begin_object()
        .member("group", item.group)
        .member("name", item.name)
        .member("p1080", hundredths(item.p1080));
    if (item.p2160) w.member("p2160", hundredths(*item.p2160));
    if (item.p8k) w.member("p8k", hundredths(*item.p8k));
    w.end_object();
  }
  w.end_array().key("plans").begin_array();
  for (const auto& plan : report.plans) {
    w.begin_object()
        .member("title", plan.title)
        .member("screen", plan.screen)
        .member("upscaler", plan.upscaler)
        .member("hdr", plan.hdr)
        .member("size", plan.size)
        .member("fps", hundredths(plan.fps))
        .member("interpolated", plan.interpolated)
        .member("ms", hundredths(plan.ms))
        .member("budget", hundredths(plan.budget))
        .member("why", plan.why)
        .end_object();
  }
  w.end_array().end_object();
  return out;
}

std::string error_json(std::string_view message) {
  std::string out;
  json::Writer(out).begin_object().member("error", message).end_object();
  return out;
}

std::unique_ptr<BenchMeasurer> machine_measurer() { return std::make_unique<MachineMeasurer>(); }

// Writes exactly one JSON line to out, the report or an error object, and returns 0 or 1 to match.
// Progress goes to its own stream, flushed line by line so that a reader can follow a long run.
int benchmark_mode(std::FILE* out, std::FILE* progress) {
  auto measurer = machine_measurer();
  auto began = Clock::now();
  // The host keeps only the report line; the log keeps how it was reached.
  auto report = run_benchmark(*measurer, chip_name(), [progress](const std::string& line) {
    logf("main: benchmark: " + line);
    std::fputs(("benchmark: " + line + "\n").c_str(), progress);
    std::fflush(progress);
  });
  if (report) {
    logf("main: benchmark: " + std::to_string(report->items.size()) + " steps measured in " +
         fmt(1, ms_since(began) / 1000) + " s");
  } else {
    logf("main: benchmark: nothing could be measured: " + report.error().text());
  }
  std::string line = report ? report_json(*report) : error_json(report.error().text());
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
  return report ? 0 : 1;
}

}  // namespace sheenvale
