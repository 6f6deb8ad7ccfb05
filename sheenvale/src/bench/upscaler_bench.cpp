/*
 * Benchmarks upscaling methods on one still image. The still is cropped and converted twice, to
 * the output size as the reference and to the input size as the source. Every method in the list
 * scales that source, first one picture at a time for the timing statistics, then in a pipelined
 * burst that must be drained before its clock is read. The last picture of the first stretch is
 * scored against the reference by luma PSNR and SSIM, and may be saved as a PNG. A method that
 * fails gets a line saying so, and the loop moves on to the next.
 */
#include "sheenvale/bench/upscaler_bench.hpp"

#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "keel/core/num.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/nets/tensor_layer.hpp"
#include "sheenvale/run/bicubic.hpp"
#include "sheenvale/scale/neural_scaler.hpp"
#include "sheenvale/scale/scale_method.hpp"
#include "sheenvale/scale/tiled_scaler.hpp"
#include "sheenvale/shaders/shader_scaler.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound for both sides of a size argument and of the still itself.
constexpr int kLargestSide = 16384;
// An image file larger than this is not a still worth benching.
constexpr std::size_t kLargestImageFile = 512u << 20;
// Calls made before the timings count; their figures are read and dropped.
constexpr int kWarmUp = 5;
// Pictures in the pipelined burst, and the divisor that turns its total time into a time per
// picture.
constexpr int kQueued = 60;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Lets a unique_ptr own the context, so the early returns in fit_picture and write_png release it
// too.
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Sws = std::unique_ptr<SwsContext, SwsFree>;

// The streams' plain rung, Catmull-Rom on the processor, timed like the GPU scalers; the
// processor is its device, so its device time is its wall time. It always waits.
class ProcessorBicubic final : public BenchScaler {
 public:
  ProcessorBicubic(int out_width, int out_height)
      : out_width_(out_width), out_height_(out_height) {}
  std::string description() const override {
    return std::string(kBicubicDescription) + " on the processor";
  }
  bool pipelined() const override { return pipelined_; }
  void set_pipelined(bool on) override { pipelined_ = on; }
  ScaledPicture scale(const Picture& in) override {
    auto began = Clock::now();
    auto out = std::make_shared<Picture>(scale_bicubic(in, out_width_, out_height_));
    // The flag changes only the bookkeeping: the picture is computed before scale returns either
    // way, but a pipelined call adds nothing to the timing.
    if (!pipelined_) {
      const double ms = ms_since(began);
      timing_.gpu_ms += ms;
      timing_.wall_ms += ms;
      timing_.calls += 1;
    }
    return out;
  }
  // Nothing can be outstanding, because scale hands back finished pictures.
  tl::expected<void, EnhanceError> drain() override { return {}; }
  std::pair<double, double> take_both() override { return timing_.take_both(); }

 private:
  int out_width_, out_height_;
  bool pipelined_ = false;
  ScaleTiming timing_;
};

// Creates or truncates the file and reports success only if every byte was written and close
// succeeded as well. A failure midway leaves a partial file behind.
bool write_all(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal may interrupt the write before any byte is taken, so the same range is tried again.
    // A short write is handled by advancing done and looping.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

// Sets the conversion between full-range RGB and BT.709 video-range YCbCr.
void bt709(SwsContext* sws, bool rgb_in) {
  // In the calls below, the 1 or 0 after each table marks full or video range. The last three
  // arguments are neutral: brightness 0, then contrast and saturation of 1.0 in 16.16 fixed point.
  const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
  const int* yuv = sws_getCoefficients(SWS_CS_ITU709);
  if (rgb_in) {
    sws_setColorspaceDetails(sws, rgb, 1, yuv, 0, 0, 1 << 16, 1 << 16);
  } else {
    sws_setColorspaceDetails(sws, yuv, 0, rgb, 1, 0, 1 << 16, 1 << 16);
  }
}

void print(std::FILE* out, const std::string& line) { std::fputs((line + "\n").c_str(), out); }

}  // namespace

// Reads a size such as "1920x1080", with either case of x. Pieces that fail to parse are dropped,
// and exactly two numbers must remain, so "1920" and "1920x1080x2" are both refused.
std::optional<std::pair<int, int>> parse_bench_size(std::string_view text) {
  std::vector<int> numbers;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find_first_of("xX", from);
    const std::string_view piece =
        text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (auto v = keel::core::num::parse_int<int>(piece)) numbers.push_back(*v);
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  if (numbers.size() != 2) return std::nullopt;
  for (int v : numbers) {
    // Sides must be even because the 4:2:0 pictures carry chroma at half the width and height;
    // 1921x1080 is refused.
    if (v < 2 || v > kLargestSide || v % 2 != 0) return std::nullopt;
  }
  return std::pair{numbers[0], numbers[1]};
}

// Expects the method list, input size, output size and image path, then optionally a frame count
// and a PNG folder. The folder is positional, so it can be given only after a frames word.
std::optional<BenchArgs> parse_bench_args(const std::vector<std::string>& args) {
  if (args.size() < 4) return std::nullopt;
  BenchArgs a;
  std::size_t from = 0;
  const std::string& list = args[0];
  for (;;) {
    const std::size_t at = list.find(',', from);
    std::string word = list.substr(from, at == std::string::npos ? std::string::npos : at - from);
    // Empty entries are skipped, so "a,,b" names two methods, while a list of commas alone ends in
    // the usage error.
    if (!word.empty()) a.methods.push_back(std::move(word));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (a.methods.empty()) return std::nullopt;
  auto in = parse_bench_size(args[1]);
  auto out = parse_bench_size(args[2]);
  if (!in || !out) return std::nullopt;
  std::tie(a.in_width, a.in_height) = *in;
  std::tie(a.out_width, a.out_height) = *out;
  a.image = args[3];
  // A frames word that does not parse leaves the default of BenchArgs in place.
  if (args.size() > 4) {
    // The statistics need a timed picture: a count below 1 is a usage error.
    if (auto frames = keel::core::num::parse_int<int>(args[4])) {
      if (*frames < 1) return std::nullopt;
      a.frames = *frames;
    }
  }
  if (args.size() > 5) a.png_dir = args[5];
  return a;
}

std::optional<StillImage> load_still(const std::filesystem::path& path) {
  auto text = nets::detail::read_file(path, kLargestImageFile);
  // The decoder takes its length as an int, so the size has to fit before the cast below.
  if (!text || text->empty() || text->size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const stbi_uc*>(text->data());
  const int len = static_cast<int>(text->size());
  int w = 0, h = 0, channels = 0;
  // The dimensions are read from the header first, so an oversized image is turned away before its
  // pixels are decoded.
  if (stbi_info_from_memory(bytes, len, &w, &h, &channels) == 0 || w <= 0 || h <= 0 ||
      w > kLargestSide || h > kLargestSide) {
    return std::nullopt;
  }
  // The final 3 asks for RGB whatever the file holds; channels receives the file's own count and
  // is not used further.
  stbi_uc* pixels = stbi_load_from_memory(bytes, len, &w, &h, &channels, 3);
  if (!pixels) return std::nullopt;
  StillImage image;
  image.width = w;
  image.height = h;
  // The pixels are copied into the vector, so the decoder's buffer can be freed right after.
  image.rgb.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 3);
  stbi_image_free(pixels);
  return image;
}

// Crops the still to the target's aspect and scales the crop to a 10-bit 4:2:0 picture, so the
// image is never stretched to fit. Height must not be zero, which parse_bench_size ensures for the
// bench.
tl::expected<Picture, EnhanceError> fit_picture(const StillImage& image, int width, int height) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return tl::make_unexpected(EnhanceError("The still image is empty."));
  }
  // The crop of the target's aspect, centred, whole pixels.
  const double target = static_cast<double>(width) / height;
  const double aspect = static_cast<double>(image.width) / image.height;
  int cw = image.width, ch = image.height;
  // A still narrower than the target keeps its full width and loses rows. For 4000x3000 to
  // 1920x1080, ch is 4000 / 1.778 = 2250 and cy is (3000 - 2250) / 2 = 375. The clamp keeps
  // rounding from giving an empty crop or one larger than the still.
  if (aspect <= target) {
    ch = std::clamp(static_cast<int>(std::lround(image.width / target)), 1, image.height);
  } else {
    cw = std::clamp(static_cast<int>(std::lround(target * image.height)), 1, image.width);
  }
  const int cx = (image.width - cw) / 2, cy = (image.height - ch) / 2;
  Sws sws(sws_getContext(cw, ch, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_P010LE,
                         SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                         nullptr));
  if (!sws) {
    return tl::make_unexpected(
        EnhanceError("No pixel transfer to " + size_text(width, height) + " x420."));
  }
  bt709(sws.get(), true);
  Picture picture = Picture::blank(width, height);
  // Points at the crop's top left pixel while the stride stays that of the whole still, so the
  // crop needs no copy of its own.
  const std::uint8_t* src[] = {image.rgb.data() +
                               (static_cast<std::size_t>(cy) * image.width + cx) * 3};
  const int src_stride[] = {image.width * 3};
  std::uint8_t* dst[] = {reinterpret_cast<std::uint8_t*>(picture.luma.data()),
                         reinterpret_cast<std::uint8_t*>(picture.chroma.data())};
  // Both strides are equal: a luma row has width samples of two bytes, and a chroma row has width
  // / 2 interleaved pairs of the same sample size.
  const int dst_stride[] = {width * 2, width * 2};
  // The return value is the number of rows produced, so anything but the full height counts as a
  // failure.
  if (sws_scale(sws.get(), src, src_stride, 0, ch, dst, dst_stride) != height) {
    return tl::make_unexpected(
        EnhanceError("No pixel transfer to " + size_text(width, height) + " x420."));
  }
  return picture;
}

// The 10-bit code sits in the upper bits of each sample. Codes are divided by 1023 without
// expanding video range, so white at code 940 becomes about 0.919.
std::vector<double> luma_values(const Picture& picture) {
  std::vector<double> values;
  values.reserve(picture.luma.size());
  for (std::uint16_t s : picture.luma) values.push_back((s >> 6) / 1023.0);
  return values;
}

double psnr(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  const double mse = a.empty() ? 0 : sum / static_cast<double>(a.size());
  return 10 * std::log10(1 / std::max(mse, 1e-12));
}

// Mean structural similarity over 8x8 windows placed every 4 pixels, with all 64 pixels weighted
// equally. Lists shorter than width times height give 0, and so does a picture too small for one
// window.
double ssim(const std::vector<double>& a, const std::vector<double>& b, int width, int height) {
  // The usual stabilising constants, 0.01 and 0.03 squared, for values with a range of 1. They
  // keep the divisor above zero in flat black windows.
  constexpr double c1 = 0.0001, c2 = 0.0009;
  const std::size_t need = static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0);
  if (a.size() < need || b.size() < need) return 0;
  double total = 0;
  std::size_t windows = 0;
  // Only whole windows are visited: a width of 16 gives x = 0, 4 and 8, while a width of 10 gives
  // x = 0 alone and leaves the last two columns out.
  for (int y = 0; y + 8 <= height; y += 4) {
    for (int x = 0; x + 8 <= width; x += 4) {
      double ma = 0, mb = 0;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const std::size_t at = static_cast<std::size_t>(y + j) * width + x + i;
          ma += a[at];
          mb += b[at];
        }
      }
      ma /= 64;
      mb /= 64;
      double va = 0, vb = 0, cov = 0;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const std::size_t at = static_cast<std::size_t>(y + j) * width + x + i;
          va += (a[at] - ma) * (a[at] - ma);
          vb += (b[at] - mb) * (b[at] - mb);
          cov += (a[at] - ma) * (b[at] - mb);
        }
      }
      // Divides by 63 rather than 64 for the sample variance and covariance.
      va /= 63;
      vb /= 63;
      cov /= 63;
      // For two equal windows the numerator and divisor are the same, so the term is 1.
      total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      windows += 1;
    }
  }
  return total / static_cast<double>(std::max<std::size_t>(windows, 1));
}

// Converts the picture to 8-bit RGB, encodes it in memory and writes the bytes in one go, so an
// encoding failure leaves no file behind.
bool write_png(const Picture& picture, const std::filesystem::path& file) {
  const int w = picture.width, h = picture.height;
  // The converter sees raw pointers and strides only, so plane sizes that did not match would make
  // it read past the vectors. Chroma has w samples a row, Cb and Cr interleaved, over h / 2 rows.
  if (w < 2 || h < 2 || picture.luma.size() != static_cast<std::size_t>(w) * h ||
      picture.chroma.size() != static_cast<std::size_t>(w) * (h / 2)) {
    return false;
  }
  Sws sws(sws_getContext(w, h, AV_PIX_FMT_P010LE, w, h, AV_PIX_FMT_RGB24,
                         SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                         nullptr));
  if (!sws) return false;
  bt709(sws.get(), false);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  const std::uint8_t* src[] = {reinterpret_cast<const std::uint8_t*>(picture.luma.data()),
                               reinterpret_cast<const std::uint8_t*>(picture.chroma.data())};
  const int src_stride[] = {w * 2, w * 2};
  std::uint8_t* dst[] = {rgb.data()};
  const int dst_stride[] = {w * 3};
  if (sws_scale(sws.get(), src, src_stride, 0, h, dst, dst_stride) != h) return false;
  std::vector<std::uint8_t> png;
  // Captures nothing, so that it converts to the plain function pointer the encoder takes; the
  // vector travels through the context argument. Appending keeps it right for any number of calls.
  auto append = [](void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
    auto* from = static_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), from, from + size);
  };
  if (stbi_write_png_to_func(append, &png, w, h, 3, rgb.data(), w * 3) == 0) return false;
  return write_all(file, png);
}

// Takes the overlap from the method word: "vt-ll2-o24" gives 24. A word without that prefix, or
// with no number after it, gives 16.
int tiled_overlap(std::string_view word) {
  constexpr std::string_view with = "vt-ll2-o";
  if (word.substr(0, with.size()) != with) return 16;
  auto v = keel::core::num::parse_int<int>(word.substr(with.size()));
  return v ? *v : 16;
}

// Turns a method word into a scaler. The order matters: the tiled prefix and the processor word
// are tested before ScaleMethod::parse sees the word, and whatever is not neural goes to the
// shader scaler.
tl::expected<std::unique_ptr<BenchScaler>, EnhanceError> bench_scaler(const std::string& word,
                                                                      int in_width, int in_height,
                                                                      int out_width,
                                                                      int out_height) {
  using Made = tl::expected<std::unique_ptr<BenchScaler>, EnhanceError>;
  // Each make returns its own scaler type inside expected, so this passes the error on or moves
  // the pointer into one to the base class.
  auto up = [](auto made) -> Made {
    if (!made) return tl::make_unexpected(made.error());
    return std::unique_ptr<BenchScaler>(std::move(*made));
  };
  if (word.rfind("vt-ll2", 0) == 0) {
    return up(VTTiledScaler::make(in_width, in_height, out_width, out_height, tiled_overlap(word)));
  }
  if (word == kProcessorBicubicWord) {
    return std::unique_ptr<BenchScaler>(std::make_unique<ProcessorBicubic>(out_width, out_height));
  }
  const ScaleMethod method = ScaleMethod::parse(word);
  if (method.kind == ScaleMethod::Kind::Neural) {
    return up(NeuralScaler::make(method.name, in_width, in_height, out_width, out_height));
  }
  return up(ShaderScaler::make(method, in_width, in_height, out_width, out_height));
}

// Returns 2 for bad arguments or an unreadable still, 1 if the still cannot be fitted, and
// otherwise 0, even when methods failed.
int upscaler_bench(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto parsed = parse_bench_args(args);
  std::optional<StillImage> image;
  if (parsed) image = load_still(parsed->image);
  if (!parsed || !image) {
    print(err, kBenchUsage);
    return 2;
  }
  const BenchArgs& a = *parsed;
  auto reference = fit_picture(*image, a.out_width, a.out_height);
  auto source = fit_picture(*image, a.in_width, a.in_height);
  if (!reference || !source) {
    // If both conversions failed, the reference's error is the one printed.
    print(err, "bench: " + (reference ? source.error() : reference.error()).description);
    return 1;
  }
  const std::vector<double> reference_luma = luma_values(*reference);
  if (a.png_dir) {
    // Folder and PNG failures are deliberately not acted on; the timings and scores do not depend
    // on them.
    std::error_code ignored;
    std::filesystem::create_directories(*a.png_dir, ignored);
    (void)write_png(*reference, *a.png_dir / "reference.png");
  }
  print(out, "method | GPU ms mean | GPU ms p95 | luma PSNR dB | luma SSIM   (" +
                 size_text(a.in_width, a.in_height) + " -> " +
                 size_text(a.out_width, a.out_height) + ", " + std::to_string(a.frames) +
                 " frames)");
  std::fflush(out);
  for (const std::string& word : a.methods) {
    auto failed = [&](const EnhanceError& e) {
      print(out, word + " | failed: " + e.description);
      std::fflush(out);
    };
    auto made = bench_scaler(word, a.in_width, a.in_height, a.out_width, a.out_height);
    if (!made) {
      failed(made.error());
      continue;
    }
    BenchScaler& scaler = **made;
    std::vector<double> gpu, wall;
    std::shared_ptr<Picture> last;
    bool ok = true;
    for (int call = 0; call < a.frames + kWarmUp; ++call) {
      auto picture = scaler.scale(*source);
      if (!picture) {
        failed(picture.error());
        ok = false;
        break;
      }
      // Taken after every call, warm-up included, so that each kept pair is read right after its
      // own picture.
      auto [g, w] = scaler.take_both();
      if (call >= kWarmUp) {
        gpu.push_back(g);
        wall.push_back(w);
      }
      last = std::move(*picture);
    }
    if (!ok) continue;
    // From here the pictures are queued and their results dropped; last still holds the picture
    // from the timed loop.
    scaler.set_pipelined(true);
    const auto began = Clock::now();
    for (int call = 0; call < kQueued && ok; ++call) {
      auto picture = scaler.scale(*source);
      if (!picture) {
        failed(picture.error());
        ok = false;
      }
    }
    // Starts out as success, so a skipped drain is not mistaken for a failed one; ok is tested
    // first.
    tl::expected<void, EnhanceError> drained;
    if (ok) drained = scaler.drain();
    // Switched off before either failure check leaves this method.
    scaler.set_pipelined(false);
    if (!ok) continue;
    if (!drained) {
      failed(drained.error());
      continue;
    }
    // The clock is read here, after the drain, so the time covers the queued work too: 300 ms in
    // total prints as 5.00 a picture.
    print(out, "  " + scaler.description() + ": " + fmt(2, ms_since(began) / kQueued) +
                   " ms a picture queued back to back");
    // Both the percentile and the median below index into sorted lists, which hold a.frames values
    // each, at least one.
    std::sort(gpu.begin(), gpu.end());
    std::sort(wall.begin(), wall.end());
    double sum = 0;
    for (double g : gpu) sum += g;
    const double mean = sum / static_cast<double>(gpu.size());
    // The index is cut down to a whole number: 10 frames give 9.5, so index 9, the slowest. The
    // min keeps it inside the list.
    const double p95 = gpu[std::min(
        gpu.size() - 1, static_cast<std::size_t>(static_cast<double>(gpu.size()) * 0.95))];
    const double wall_median = wall[wall.size() / 2];
    const std::vector<double> output = luma_values(*last);
    print(out, scaler.description() + " | " + fmt(2, mean) + " | " + fmt(2, p95) + " | " +
                   fmt(2, psnr(reference_luma, output)) + " | " +
                   fmt(4, ssim(reference_luma, output, a.out_width, a.out_height)) +
                   " | wall median " + fmt(2, wall_median));
    if (a.png_dir) (void)write_png(*last, *a.png_dir / (word + ".png"));
    std::fflush(out);
  }
  return 0;
}

}  // namespace sheenvale
