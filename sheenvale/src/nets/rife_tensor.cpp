#include "sheenvale/nets/rife_tensor.hpp"

#include <cstring>
#include <limits>
#include <system_error>

#include "keel/core/json.hpp"
#include "sheenvale/nets/half.hpp"
#include "sheenvale/nets/tensor_layer.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale::nets {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;

constexpr std::uintmax_t kMaxManifest = 16u << 20;
constexpr std::uintmax_t kMaxWeights = 1024u << 20;

tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

}  // namespace

std::optional<std::vector<std::uint16_t>> rearrange_rife(int k, int cin, int cout,
                                                         std::span<const std::uint16_t> from) {
  if ((k != 3 && k != 4) || cin < 0 || cout < 0) return std::nullopt;
  const std::size_t ci_n = static_cast<std::size_t>(cin), co_n = static_cast<std::size_t>(cout);
  const std::size_t kk = static_cast<std::size_t>(k) * static_cast<std::size_t>(k);
  std::size_t count = 0;
  if (__builtin_mul_overflow(kk, ci_n, &count) || __builtin_mul_overflow(count, co_n, &count) ||
      from.size() < count) {
    return std::nullopt;
  }
  std::vector<std::uint16_t> to(count);
  if (k == 3) {
    for (std::size_t ci = 0; ci < ci_n; ++ci) {
      for (std::size_t ky = 0; ky < 3; ++ky) {
        for (std::size_t kx = 0; kx < 3; ++kx) {
          for (std::size_t co = 0; co < co_n; ++co) {
            to[((ky * 3 + kx) * ci_n + ci) * co_n + co] =
                from[((ci * 3 + ky) * 3 + kx) * co_n + co];
          }
        }
      }
    }
    return to;
  }
  // Output pixel 2i + p takes kernel taps 3 and 1 (p 0) or 2 and 0 (p 1).
  static constexpr std::size_t kTap[2][2] = {{3, 1}, {2, 0}};
  for (std::size_t py = 0; py < 2; ++py) {
    for (std::size_t px = 0; px < 2; ++px) {
      const std::size_t phase = py * 2 + px;
      for (std::size_t ty = 0; ty < 2; ++ty) {
        for (std::size_t tx = 0; tx < 2; ++tx) {
          for (std::size_t ci = 0; ci < ci_n; ++ci) {
            for (std::size_t co = 0; co < co_n; ++co) {
              to[(((phase * 2 + ty) * 2 + tx) * ci_n + ci) * co_n + co] =
                  from[((ci * 4 + kTap[py][ty]) * 4 + kTap[px][tx]) * co_n + co];
            }
          }
        }
      }
    }
  }
  return to;
}

std::optional<fs::path> RifeTensor::manifest_url(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  return detail::paired_manifest(
      {*folder / "rife" / "rife-lite.json", *folder / ".." / "rife" / "rife-lite.json"});
}

std::optional<fs::path> RifeTensor::manifest_url() { return manifest_url(shader_directory()); }

std::vector<std::string> RifeTensor::required_layers() {
  std::vector<std::string> names = {"head.cnn0", "head.cnn1", "head.cnn2", "head.cnn3"};
  for (int j = 0; j < 5; ++j) {
    const std::string b = "block" + std::to_string(j);
    names.push_back(b + ".conv0");
    names.push_back(b + ".conv1");
    for (int r = 0; r < 8; ++r) names.push_back(b + ".res" + std::to_string(r));
    names.push_back(b + ".last");
  }
  return names;
}

tl::expected<std::unique_ptr<RifeTensor>, EnhanceError> RifeTensor::make(
    std::shared_ptr<gpu::Device> device, int W, int H) {
  return make(std::move(device), W, H, manifest_url());
}

tl::expected<std::unique_ptr<RifeTensor>, EnhanceError> RifeTensor::make(
    std::shared_ptr<gpu::Device> device, int W, int H, const std::optional<fs::path>& manifest) {
  // The size is checked before any file is looked at.
  if (W <= 0 || H <= 0 || W % 128 != 0 || H % 128 != 0) {
    return fail("Frame interpolation's work size " + std::to_string(W) + "x" + std::to_string(H) +
                " is not in 128s.");
  }
  if (!manifest) return fail("Frame interpolation's weights rife-lite.json and .bin are missing.");
  auto text = detail::read_file(*manifest, kMaxManifest);
  if (!text) return tl::make_unexpected(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error().text());
  json::Value doc = parsed->is_object() ? std::move(*parsed) : json::Value::object();
  fs::path bin_path = *manifest;
  bin_path.replace_extension("bin");
  auto bin = detail::read_file(bin_path, kMaxWeights);
  if (!bin) return tl::make_unexpected(bin.error());

  const std::string unexpected = "rife-lite.json is not the network frame interpolation expects.";
  const json::Value* layers = json::lenient::member(doc, "layers");
  const json::Value* scales = json::lenient::member(doc, "scales");
  bool ok = layers && layers->is_array() && scales && scales->is_array() && scales->size() == 5;
  if (ok) {
    for (const json::Value& l : *layers) ok = ok && l.is_object();
  }
  std::unique_ptr<RifeTensor> net(new RifeTensor());
  if (ok) {
    for (std::size_t i = 0; i < 5 && ok; ++i) {
      auto s = detail::exact_integer((*scales)[i]);
      // A block works at W / scale: a scale that is not a positive divisor of 128 cannot work.
      ok = s && *s > 0 && *s <= 128;
      if (ok) net->scales_[i] = static_cast<int>(*s);
    }
  }
  if (!ok) return fail(unexpected);
  net->device_ = device;
  net->w_ = W;
  net->h_ = H;
  auto none = NetBuffer::make(device, 16, Storage::Private);
  if (!none) return fail("No Metal buffer.");
  net->none_ = std::move(*none);

  const Precision precision = storage_precision(*device);
  const std::string out_of_range = "rife-lite.json: a layer out of range.";
  const std::uint64_t length = bin->size();
  for (const json::Value& l : *layers) {
    const json::Value* name_v = json::lenient::member(l, "name");
    auto name = name_v ? json::lenient::get_string(*name_v) : std::nullopt;
    std::array<std::int64_t, 6> n{};
    bool good = name.has_value();
    const char* keys[] = {"cin", "cout", "k", "stride", "weight", "bias"};
    for (std::size_t i = 0; i < 6 && good; ++i) {
      const json::Value* v = json::lenient::member(l, keys[i]);
      auto value = v ? detail::exact_integer(*v) : std::nullopt;
      good = value && *value >= 0;
      if (good) n[i] = *value;
    }
    if (!good) return fail(out_of_range);
    if (!plain_layer_name(*name)) {
      return fail("rife-lite.json: a layer name holds more than letters, digits, \".\" and \"_\".");
    }
    const auto [cin, cout, k, stride, weight, bias] = n;
    if (k != 3 && k != 4) {
      return fail("rife-lite.json: the layer " + *name + " has a kernel of " + std::to_string(k) +
                  "; only 3 and 4 are known.");
    }
    std::uint64_t count = 0;
    if (cin > std::numeric_limits<int>::max() || cout > std::numeric_limits<int>::max() ||
        stride > 16 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(cin), static_cast<std::uint64_t>(cout),
                               &count) ||
        __builtin_mul_overflow(count, static_cast<std::uint64_t>(k * k), &count) ||
        !detail::inside(static_cast<std::uint64_t>(weight), count, 2, length) ||
        !detail::inside(static_cast<std::uint64_t>(bias), static_cast<std::uint64_t>(cout), 2,
                        length)) {
      return fail(out_of_range);
    }
    std::vector<std::uint16_t> raw(count);
    std::memcpy(raw.data(), bin->data() + weight, count * 2);
    auto arranged =
        rearrange_rife(static_cast<int>(k), static_cast<int>(cin), static_cast<int>(cout), raw);
    if (!arranged) return fail(out_of_range);
    std::vector<float> wv(arranged->size());
    for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = from_half((*arranged)[i]);
    std::vector<float> bv(static_cast<std::size_t>(cout));
    for (std::size_t i = 0; i < bv.size(); ++i) {
      std::uint16_t h = 0;
      std::memcpy(&h, bin->data() + bias + 2 * static_cast<std::int64_t>(i), 2);
      bv[i] = from_half(h);
    }
    auto wb = shared_values(device, wv, precision);
    auto bb = shared_values(device, bv, precision);
    if (!wb || !bb) return fail("No Metal buffer.");
    net->layers_.insert_or_assign(
        *name, Layer{static_cast<int>(cin), static_cast<int>(cout), static_cast<int>(stride),
                     static_cast<int>(k), std::move(*wb), std::move(*bb), precision});
  }
  // The nets read these layers; a model without one of them is refused now, not mid-stream.
  for (const std::string& needed : required_layers()) {
    if (!net->layers_.count(needed)) return fail("rife-lite has no " + needed + ".");
  }
  return net;
}

}  // namespace sheenvale::nets
