#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/scale/picture_scaler.hpp"

namespace sheenvale {

/// The "--bench" mode: fits one still image to the input size, upscales it with each method
/// many times and prints, per method, device and wall time, throughput queued back to back,
/// and luma PSNR and SSIM against the image fitted straight to the output size. `args` are the
/// words after the option. Returns 2 after printing the usage line to `err` for bad arguments
/// or an image that does not load, else 0 (also when methods failed).
int upscaler_bench(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

inline constexpr const char* kBenchUsage =
    "usage: Sheenvale --bench <method,...> <in WxH> <out WxH> <image> [frames] [png dir]";

/// The method word that runs the processor's Catmull-Rom upscaler (the streams' plain rung).
inline constexpr const char* kProcessorBicubicWord = "cpu-bicubic";

struct BenchArgs {
  std::vector<std::string> methods;
  int in_width = 0, in_height = 0, out_width = 0, out_height = 0;
  std::filesystem::path image;
  int frames = 120;
  std::optional<std::filesystem::path> png_dir;
};

/// "WxH", the x in either case: the pieces that read as decimal integers must be exactly two.
/// Sizes of 4:2:0 pictures only: even, from 2 to 16384.
std::optional<std::pair<int, int>> parse_bench_size(std::string_view text);

/// The arguments, or nothing for a usage error: fewer than four words, no method, a size that
/// does not read, or a picture count below 1 (a count that is not a number is 120).
std::optional<BenchArgs> parse_bench_args(const std::vector<std::string>& args);

/// An 8-bit RGB still image, rows packed.
struct StillImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

/// The image file read (PNG, JPEG and what else the image reader knows); nothing when it cannot
/// be read or is larger than 16384 on a side.
std::optional<StillImage> load_still(const std::filesystem::path& path);

/// The image filled into `width` × `height` (the centred crop of that aspect, Lanczos-scaled)
/// as a BT.709 video-range 10-bit 4:2:0 picture.
tl::expected<Picture, EnhanceError> fit_picture(const StillImage& image, int width, int height);

/// The luma plane row by row, each 10-bit code divided by 1023.
std::vector<double> luma_values(const Picture& picture);

/// 10 × log10(1 / mse), the mean squared error floored at 1e-12 (identical pictures: 120 dB).
double psnr(const std::vector<double>& a, const std::vector<double>& b);

/// Mean structural similarity over 8 × 8 windows every 4 samples (C1 = 0.0001, C2 = 0.0009,
/// variances over 63); the sum is divided by 1 when there are no windows.
double ssim(const std::vector<double>& a, const std::vector<double>& b, int width, int height);

/// The picture as an 8-bit RGB PNG file; false when it could not be written.
bool write_png(const Picture& picture, const std::filesystem::path& file);

/// The scaler a method word names: "vt-ll2…" the tiled frame processor (overlap 16, or the
/// number after "vt-ll2-o"), a network name the neural upscaler, "cpu-bicubic" the processor's
/// bicubic, anything else the shader scaler for the parsed method.
tl::expected<std::unique_ptr<BenchScaler>, EnhanceError> bench_scaler(const std::string& word,
                                                                      int in_width, int in_height,
                                                                      int out_width,
                                                                      int out_height);

/// The overlap a "vt-ll2" word asks for.
int tiled_overlap(std::string_view word);

}  // namespace sheenvale
