/*
 * Makes one frame between two raw NV12 files, writes it as NV12, then times the interpolator on
 * the same pair and prints the median. Bytes widen to 16-bit samples on the way in and are rounded
 * back on the way out. The written frame comes from a call of its own, ahead of the 24 timed ones.
 * The result is 2 for arguments or input files that can't be used, 1 when interpolation fails and
 * 0 otherwise, even if the output could not be written.
 */
#include "sheenvale/interpolate/interpolate_check.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "keel/core/num.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/interpolate/interpolator.hpp"

namespace sheenvale::interpolate {
namespace {

constexpr const char* kUsage =
    "usage: --interpolate-file <a.nv12> <b.nv12> <width> <height> <out.nv12> [mono|sbs|ou] "
    "[time]";
// Larger pictures than the interpolator takes need not be read to be refused.
constexpr int kMaxSide = 16384;

void line(std::FILE* out, const std::string& text) {
  std::fputs((text + "\n").c_str(), out);
  std::fflush(out);
}

// The first `need` bytes of the file; nothing when it cannot be read or is shorter.
std::optional<std::string> read_prefix(const std::string& path, std::size_t need) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(need, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(need));
  if (static_cast<std::size_t>(in.gcount()) != need) return std::nullopt;
  return bytes;
}

// Both sides are widened before the product, so it is formed in size_t: 1920 by 1080 gives 3110400
// bytes, two thirds of them luma.
std::size_t nv12_size(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
}

}  // namespace

// Rounds to the nearest byte: 32895 gives 128 and 32896 gives 129. Without the early return,
// samples from 65408 up would reach 256 and wrap to 0.
std::uint8_t nv12_byte(std::uint16_t sample) noexcept {
  if (sample >= 65152) return 255;
  return static_cast<std::uint8_t>((static_cast<unsigned>(sample) + 128) / 256);
}

// No word, or a word other than these two, means mono; an empty optional compares unequal to both.
std::string layout_for(std::optional<std::string_view> word) {
  if (word == "sbs") return "sbs_full";
  if (word == "ou") return "ou_full";
  return "mono";
}

std::optional<Picture> nv12_picture(std::string_view bytes, int width, int height) {
  if (width <= 0 || height <= 0 || bytes.size() < nv12_size(width, height)) return std::nullopt;
  Picture p = Picture::blank(width, height);
  const std::size_t luma = p.luma.size();
  for (std::size_t i = 0; i < luma; ++i) {
    // The cast to unsigned char comes first because char may be signed, and a byte such as 200
    // would then be negative. Byte 16 becomes 4096, which is 10-bit code 64.
    p.luma[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) << 8);
  }
  for (std::size_t i = 0; i < p.chroma.size(); ++i) {
    p.chroma[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[luma + i]) << 8);
  }
  return p;
}

std::string nv12_bytes(const Picture& picture) {
  std::string out;
  out.reserve(picture.luma.size() + picture.chroma.size());
  for (std::uint16_t s : picture.luma) out.push_back(static_cast<char>(nv12_byte(s)));
  for (std::uint16_t s : picture.chroma) out.push_back(static_cast<char>(nv12_byte(s)));
  return out;
}

int interpolate_check(const std::vector<std::string>& args, std::FILE* out) {
  auto usage = [&] {
    line(out, kUsage);
    return 2;
  };
  if (args.size() < 5) return usage();
  auto width = keel::core::num::parse_i32(args[2]);
  auto height = keel::core::num::parse_i32(args[3]);
  if (!width || !height) return usage();
  const int w = *width, h = *height;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return usage();
  const std::size_t need = nv12_size(w, h);
  auto first_bytes = read_prefix(args[0], need);
  auto second_bytes = read_prefix(args[1], need);
  if (!first_bytes || !second_bytes) return usage();

  const std::string layout =
      layout_for(args.size() >= 6 ? std::optional<std::string_view>(args[5]) : std::nullopt);
  auto first = nv12_picture(*first_bytes, w, h);
  auto second = nv12_picture(*second_bytes, w, h);
  if (!first || !second) return 2;
  auto a = std::make_shared<const Picture>(std::move(*first));
  auto b = std::make_shared<const Picture>(std::move(*second));
  first_bytes.reset();
  second_bytes.reset();

  auto made = Interpolator::make(w, h, layout, std::nullopt);
  if (!made) {
    line(out, "interpolate file: " + made.error().text());
    return 1;
  }
  Interpolator& in = **made;
  double at = 0.5;
  if (args.size() >= 7) {
    // A time that does not parse leaves the half-way point in place without a message.
    if (auto t = keel::core::num::parse_f64(args[6]); t && *t != 0.5) {
      at = *t;
      if (!in.has_tensor() && !in.model_takes_time()) {
        line(out,
             "interpolate file: this model makes only the half-way frame (rebuild shaders/rife)");
      }
    }
  }
  auto picture = in.between(a, b, at);
  if (!picture) return 1;
  // The picture is for inspection: a failed write does not stop the timing.
  {
    std::ofstream file(args[4], std::ios::binary | std::ios::trunc);
    const std::string bytes = nv12_bytes(*picture);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  picture.reset();

  in.reset_spent();
  std::vector<double> runs;
  for (int i = 0; i < 24; ++i) {
    // Swapping the pair makes each call from the second on start with the picture the last one
    // ended with, so between() packs one picture instead of two.
    const bool even = i % 2 == 0;
    if (!in.between(even ? a : b, even ? b : a, 0.5)) return 1;
    runs.push_back(in.calls() >= 1 ? in.spent_ms() / static_cast<double>(in.calls()) : 0);
    in.reset_spent();
  }
  // Of 24 sorted times, index 12 is the upper of the two in the middle.
  std::sort(runs.begin(), runs.end());
  const char* profile = std::getenv("VORELAN_RIFE_PROFILE");
  if (profile && (std::string_view(profile) == "1" || std::string_view(profile) == "whole")) {
    line(out, "interpolate file: stages " + in.profile());
  }
  const std::int64_t cuts = in.cuts();
  in.reset_cuts();
  line(out, "interpolate file: " + std::to_string(w) + " x " + std::to_string(h) + " " + layout +
                ", work size " + std::to_string(in.work_width()) + " x " +
                std::to_string(in.work_height()) + ", " + fmt(2, runs[12]) +
                " ms a frame (median of 24), " + std::to_string(cuts) + " scene cuts");
  return 0;
}

}  // namespace sheenvale::interpolate
