/*
 * Times a 1080p grey ramp scaled to 4K by a neural scaler and then lifted by an Agcm, in two
 * arrangements: the lift applied after the scale, or its begin step handed to the scaler as a
 * callable. Each arrangement is run through the same median routine, twice and in alternation. The
 * last picture of each run is kept in a shared pointer, so the two arrangements can also be
 * compared by their 10-bit luma.
 */
#include "sheenvale/bench/lift_bench.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>

#include "sheenvale/base/log.hpp"
#include "sheenvale/hdr/agcm.hpp"
#include "sheenvale/scale/neural_scaler.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;

// Pictures run after the very first one whose times are still thrown away.
constexpr int kWarmup = 5;

// The 10-bit codes of the luma plane, the picture's `luma` list up to the scale by 1023.
std::vector<std::uint16_t> luma_codes(const Picture& p) {
  std::vector<std::uint16_t> codes(p.luma.size());
  std::transform(p.luma.begin(), p.luma.end(), codes.begin(),
                 [](std::uint16_t s) { return static_cast<std::uint16_t>(s >> 6); });
  return codes;
}

}  // namespace

// One leading plus is dropped because from_chars does not accept it. Empty text, trailing
// characters as in "12x", and values outside int give 40. Zero and negative numbers pass through,
// and lift_bench_median raises them to 1.
int lift_bench_frames(const std::string& word) {
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 40;
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    return 40;
  }
  return static_cast<int>(v);
}

tl::expected<double, EnhanceError> lift_bench_median(
    int count, const std::function<tl::expected<double, EnhanceError>()>& step) {
  // Each value needs at least one timed picture.
  count = std::max(count, 1);
  // The first call is checked for failure but its time is dropped. With a count of 40, step runs 1
  // + 5 + 40 = 46 times.
  if (auto first = step(); !first) return tl::make_unexpected(first.error());
  std::vector<double> kept;
  for (int i = 1; i <= count + kWarmup; ++i) {
    auto ms = step();
    if (!ms) return tl::make_unexpected(ms.error());
    if (i > kWarmup) kept.push_back(*ms);
  }
  std::sort(kept.begin(), kept.end());
  // Exactly count values were kept, so the index is in range; for 40 values this is index 20, the
  // upper of the two middle ones.
  return kept[static_cast<std::size_t>(count) / 2];
}

int lift_bench(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  const auto folder = shader_directory();
  if (words.size() < 3 || !folder) {
    std::fputs("usage: --lift-bench <network> <ane|tensor> <hdr folder> [frames]\n", err);
    return 2;
  }
  const std::string& network = words[0];
  const std::string& unit = words[1];
  const std::string& hdr_folder = words[2];
  const int count = words.size() > 3 ? lift_bench_frames(words[3]) : 40;
  auto failed = [&](const EnhanceError& e) {
    std::fprintf(err, "lift bench: %s\n", e.text().c_str());
    return 1;
  };
  // Only the word "tensor" picks the GPU; another word runs on the Neural Engine, yet is printed
  // as given.
  auto scaler =
      NeuralScaler::make(network, 1920, 1080, 3840, 2160,
                         unit == "tensor" ? NeuralUnit::TensorGpu : NeuralUnit::NeuralEngine);
  if (!scaler) return failed(scaler.error());
  const ToneParams tone{.peak = 1000,
                        .contrast = 100,
                        .middle_grey = 50,
                        .saturation = 1,
                        .strength = 100,
                        .bt601 = false};
  auto agcm = Agcm::make(
      AgcmSetup{3840, 2160, 1920, 1080, std::nullopt, tone, *folder / hdr_folder, nullptr});
  if (!agcm) return failed(agcm.error());
  const Picture ramp = NeuralScaler::grey_ramp(1920, 1080);
  if (ramp.luma.empty()) return 1;

  std::shared_ptr<Picture> last;
  // Returns the milliseconds for one picture and leaves the result in last, which the comparison
  // below reads.
  auto one_way = [&](bool beside) -> tl::expected<double, EnhanceError> {
    const auto t0 = Clock::now();
    auto up = beside ? (*scaler)->scale(ramp, [&] { return (*agcm)->begin(ramp); })
                     : (*scaler)->scale(ramp);
    if (!up) return tl::make_unexpected(up.error());
    auto lifted = (*agcm)->apply(**up, ramp);
    if (!lifted) return tl::make_unexpected(lifted.error());
    last = std::move(*lifted);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  double after[2] = {0, 0}, beside[2] = {0, 0};
  bool same = true;
  for (int pass = 0; pass < 2; ++pass) {
    auto a = lift_bench_median(count, [&] { return one_way(false); });
    if (!a) return failed(a.error());
    // Holds on to this picture, since the next run replaces last.
    const std::shared_ptr<Picture> sequential = last;
    auto b = lift_bench_median(count, [&] { return one_way(true); });
    if (!b) return failed(b.error());
    after[pass] = *a;
    beside[pass] = *b;
    // Once a pass differs, the answer stays "NO"; the exit code is still 0.
    if (same) same = luma_codes(*sequential) == luma_codes(*last);
  }
  std::fprintf(out,
               "%s on %s + %s, 1080p to 4K: one after the other %.2f / %.2f ms a frame, beside "
               "%.2f / %.2f; same picture: %s\n",
               network.c_str(), unit.c_str(), hdr_folder.c_str(), after[0], after[1], beside[0],
               beside[1], same ? "yes" : "NO");
  return 0;
}

}  // namespace sheenvale
