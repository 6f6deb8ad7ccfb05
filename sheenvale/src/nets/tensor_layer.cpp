/*
 * Turns stored convolution weights into layer tables whose weights and biases are prepared for one
 * GPU device. One path finds a JSON manifest with a .bin beside it, checks each layer's numbers
 * against the size of the .bin, and reorders half-precision values. The other takes an already
 * parsed array directory and a blob of 32-bit floats, pads channels to multiples of 16 and builds
 * a fixed list of U-Net layers. Both hand their arrays to the same device upload, and both return
 * the first error in place of a partial table.
 */
#include "sheenvale/nets/tensor_layer.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "sheenvale/nets/half.hpp"
#include "sheenvale/shaders/shader_folder.hpp"

namespace sheenvale::nets {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;

constexpr std::uintmax_t kMaxManifest = 16u << 20;
// 2048u << 20 is 2^31, which still fits a 32-bit unsigned int. Doubling it in this form would wrap
// to 0, so a larger limit needs a wider literal.
constexpr std::uintmax_t kMaxWeights = 2048u << 20;

tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

std::string missing_weights(const std::string& network) {
  return "The AI upscaler's weights for " + network + " are missing.";
}

// Unreadable files and invalid JSON are errors, but a valid document of another type becomes an
// empty object. Callers can then look up members without checking the root, and see a missing
// "layers" or "fold" instead.
tl::expected<json::Value, EnhanceError> read_manifest(const fs::path& path) {
  auto text = detail::read_file(path, kMaxManifest);
  if (!text) return tl::make_unexpected(text.error());
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error().text());
  // Anything but an object reads as an empty one.
  if (!doc->is_object()) return json::Value::object();
  return std::move(*doc);
}

// An absent "fold", or one that is not an exact integer, counts as 2. So 1 and 1.0 give 1, the
// string "1" gives 2, and 3 is an error.
tl::expected<int, EnhanceError> fold_of(const json::Value& doc, const std::string& network) {
  const json::Value* v = json::lenient::member(doc, "fold");
  std::optional<std::int64_t> f = v ? detail::exact_integer(*v) : std::nullopt;
  std::int64_t value = f.value_or(2);
  if (value != 1 && value != 2) {
    std::string n = std::to_string(value);
    return fail(network + " packs " + n + "x" + n +
                "; the GPU network takes NVIDIA's own networks only.");
  }
  return static_cast<int>(value);
}

// The offset is in bytes. memcpy allows odd offsets, which a cast to a uint16_t pointer would not,
// and takes the bytes in host order. There is no bounds check here: the range has to be proved
// with inside() first.
std::uint16_t half_at(std::span<const std::byte> bytes, std::uint64_t offset) {
  std::uint16_t h = 0;
  std::memcpy(&h, bytes.data() + offset, 2);
  return h;
}

// Unlike half_at, this takes an index counted in floats, not bytes, and it too relies on an
// earlier inside() check.
float float_at(std::span<const std::byte> bytes, std::uint64_t index) {
  float f = 0;
  std::memcpy(&f, bytes.data() + index * 4, 4);
  return f;
}

// Rounds a non-negative count up to a multiple of 16: 0 stays 0, 16 stays 16, 17 becomes 32.
std::int64_t round16(std::int64_t n) { return (n + 15) / 16 * 16; }

// Weights and bias share one precision: the one asked for, or else the device's storage precision.
// The dimensions are recorded as given and not compared with the span lengths, so the caller must
// keep them in step.
tl::expected<TensorLayer, EnhanceError> device_layer(std::shared_ptr<gpu::Device> device, int cout,
                                                     int cin, int k, std::span<const float> w,
                                                     std::span<const float> b,
                                                     std::optional<Precision> asked = {}) {
  const Precision precision = asked.value_or(storage_precision(*device));
  auto weights = shared_values(device, w, precision);
  if (!weights) return tl::make_unexpected(weights.error());
  auto bias = shared_values(device, b, precision);
  if (!bias) return tl::make_unexpected(bias.error());
  return TensorLayer{cout, cin, k, std::move(*weights), std::move(*bias), precision};
}

}  // namespace

namespace detail {

std::optional<std::int64_t> exact_integer(const json::Value& v) {
  // Unsigned values are tested before signed ones, so that a number above the int64 maximum is
  // refused rather than read as a signed one.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // 3.0 gives 3, while 2.5, NaN and infinities give nothing. The 9.2e18 bound sits just inside
    // the int64 range of about 9.223e18, which keeps the cast below defined.
    double d = v.get<double>();
    // Only values that convert exactly; 2^63 and beyond do not fit.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The size is checked before the buffer is allocated, so an oversized file costs no memory. A file
// that shrinks between the two steps fails the read, and an empty file yields an empty string.
tl::expected<std::string, EnhanceError> read_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(path.filename().string() + " cannot be read: " + ec.message() + ".");
  if (size > limit) {
    return fail(path.filename().string() + " is larger than " + std::to_string(limit >> 20) +
                " MiB.");
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
    return fail(path.filename().string() + " cannot be read: " + std::strerror(errno) + ".");
  }
  return text;
}

// Returns the first candidate whose .json and .bin both exist as regular files, so the order of
// the list is the order of preference. Filesystem errors go into ec and count as not found.
std::optional<fs::path> paired_manifest(std::initializer_list<fs::path> candidates) {
  std::error_code ec;
  for (const fs::path& json : candidates) {
    fs::path bin = json;
    bin.replace_extension("bin");
    if (fs::is_regular_file(json, ec) && fs::is_regular_file(bin, ec)) return json;
  }
  return std::nullopt;
}

// Tells whether count items of the given size, beginning at start, end within length. start and
// length share one unit. With length 16 and size 2, start 10 and count 3 end at 16 and pass, while
// start 11 fails. Zero items pass even at start == length. An overflowing product or sum is
// refused instead of wrapping to a small number.
bool inside(std::uint64_t start, std::uint64_t count, std::uint64_t size, std::uint64_t length) {
  std::uint64_t bytes = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return false;
  if (__builtin_add_overflow(start, bytes, &end)) return false;
  return end <= length;
}

}  // namespace detail

// encoder(2) gives "encoder2" and upsample(1) gives "decoder1.upsample". The manifest loader
// stores whatever names the manifest holds, without comparing them with these.
Names Names::upscaler() {
  Names n;
  n.encoder = [](int level) { return "encoder" + std::to_string(level); };
  n.upsample = [](int i) { return "decoder" + std::to_string(i) + ".upsample"; };
  n.decoder = [](int i) { return "decoder" + std::to_string(i); };
  n.head = "output.conv";
  n.project = "output.project";
  n.shortcut_first = false;
  n.up_flags = 3;
  return n;
}

// load_agcm_layers builds its table keys from these functions but spells the head and project
// names out as literals, so a change to either string here must be made there too.
Names Names::agcm() {
  Names n;
  n.encoder = [](int level) { return "unet.enc." + std::to_string(level); };
  n.upsample = [](int i) { return "unet.ups." + std::to_string(i); };
  n.decoder = [](int i) { return "unet.dec." + std::to_string(i); };
  n.head = "unet.out_conv";
  n.project = "unet.project";
  n.shortcut_first = true;
  n.up_flags = 1;
  return n;
}

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// are refused. An empty name is refused as well.
bool plain_layer_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> manifest_url(const std::string& network,
                                     const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  // The name becomes a file name: nothing that leaves the folder.
  if (network.empty() || network.find('/') != std::string::npos || network == "." ||
      network == "..") {
    return std::nullopt;
  }
  const std::string file = network + ".json";
  // The folder's own "vsr" directory wins over the one beside the folder.
  return detail::paired_manifest({*folder / "vsr" / file, *folder / ".." / "vsr" / file});
}

std::optional<fs::path> manifest_url(const std::string& network) {
  return manifest_url(network, shader_directory());
}

// Reads only the manifest, not the weights, though the lookup still requires the .bin to exist.
tl::expected<int, EnhanceError> fold(const std::string& network) {
  auto url = manifest_url(network);
  if (!url) return fail(missing_weights(network));
  auto doc = read_manifest(*url);
  if (!doc) return tl::make_unexpected(doc.error());
  return fold_of(*doc, network);
}

tl::expected<UpscalerLayers, EnhanceError> load_upscaler_layers(std::shared_ptr<gpu::Device> device,
                                                                const std::string& network) {
  auto url = manifest_url(network);
  if (!url) return fail(missing_weights(network));
  return load_upscaler_manifest(std::move(device), *url);
}

// The manifest's stem serves only in messages; the weights come from the same path with the
// extension "bin". An empty "layers" array is accepted and gives an empty table.
tl::expected<UpscalerLayers, EnhanceError> load_upscaler_manifest(
    std::shared_ptr<gpu::Device> device, const fs::path& manifest,
    std::optional<Precision> precision) {
  const std::string network = manifest.stem().string();
  const std::string file = manifest.filename().string();
  auto doc = read_manifest(manifest);
  if (!doc) return tl::make_unexpected(doc.error());
  fs::path bin_path = manifest;
  bin_path.replace_extension("bin");
  auto bin = detail::read_file(bin_path, kMaxWeights);
  if (!bin) return tl::make_unexpected(bin.error());
  const json::Value* layers = json::lenient::member(*doc, "layers");
  bool objects = layers && layers->is_array();
  if (objects) {
    for (const json::Value& l : *layers) objects = objects && l.is_object();
  }
  if (!objects) return fail(file + " has no layers.");
  auto f = fold_of(*doc, network);
  if (!f) return tl::make_unexpected(f.error());

  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(bin->data()),
                                         bin->size());
  const std::string out_of_range = file + ": a layer out of range.";
  UpscalerLayers result;
  result.fold = *f;
  for (const json::Value& l : *layers) {
    const json::Value* name_v = json::lenient::member(l, "name");
    auto name = name_v ? json::lenient::get_string(*name_v) : std::nullopt;
    std::array<std::int64_t, 5> n{};
    bool ok = name.has_value();
    const char* keys[] = {"cout", "cin", "k", "weight", "bias"};
    // Stops at the first key that is absent, negative or not an exact integer. Zero passes. The
    // order of keys must match the structured binding of n below.
    for (std::size_t i = 0; i < 5 && ok; ++i) {
      const json::Value* v = json::lenient::member(l, keys[i]);
      auto value = v ? detail::exact_integer(*v) : std::nullopt;
      ok = value && *value >= 0;
      if (ok) n[i] = *value;
    }
    if (!ok) return fail(out_of_range);
    if (!plain_layer_name(*name)) {
      return fail(file + ": a layer name holds more than letters, digits, \".\" and \"_\".");
    }
    const auto [cout, cin, k, weight, bias] = n;
    // Every product is checked in 64 bits before anything is read or allocated.
    std::uint64_t count = 0;
    // k * k may wrap here, but unsigned wrapping is defined and the later k > 65535 test rejects
    // each such k. Weight and bias are byte offsets into the .bin, with 2 bytes per value: 64
    // outputs, 64 inputs and k = 3 make 36864 values, or 73728 bytes. The int limits come last and
    // protect the casts passed to device_layer.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(cout), static_cast<std::uint64_t>(cin),
                               &count) ||
        __builtin_mul_overflow(count, static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(k),
                               &count) ||
        k > 65535 || !detail::inside(static_cast<std::uint64_t>(weight), count, 2, bytes.size()) ||
        !detail::inside(static_cast<std::uint64_t>(bias), static_cast<std::uint64_t>(cout), 2,
                        bytes.size()) ||
        cout > std::numeric_limits<int>::max() || cin > std::numeric_limits<int>::max()) {
      return fail(out_of_range);
    }
    // count was shown to fit in the .bin at 2 bytes each, so the file's size bounds this
    // allocation.
    std::vector<float> w(count);
    for (std::int64_t co = 0; co < cout; ++co) {
      for (std::int64_t ci = 0; ci < cin; ++ci) {
        for (std::int64_t ky = 0; ky < k; ++ky) {
          for (std::int64_t kx = 0; kx < k; ++kx) {
            // The file orders values by output, input, row, column; the result by row, column,
            // input, output, with outputs adjacent. For cout 2, cin 3 and k 3, the value at co 1,
            // ci 2, ky 0, kx 1 moves from index 46 to index 11.
            std::uint64_t from = static_cast<std::uint64_t>(((co * cin + ci) * k + ky) * k + kx);
            std::uint64_t to = static_cast<std::uint64_t>(((ky * k + kx) * cin + ci) * cout + co);
            w[to] = from_half(half_at(bytes, static_cast<std::uint64_t>(weight) + 2 * from));
          }
        }
      }
    }
    std::vector<float> b(static_cast<std::size_t>(cout));
    for (std::int64_t co = 0; co < cout; ++co) {
      b[static_cast<std::size_t>(co)] =
          from_half(half_at(bytes, static_cast<std::uint64_t>(bias) + 2 * co));
    }
    auto layer = device_layer(device, static_cast<int>(cout), static_cast<int>(cin),
                              static_cast<int>(k), w, b, precision);
    if (!layer) return tl::make_unexpected(layer.error());
    // If a name occurs twice, the later layer replaces the earlier one.
    result.table.insert_or_assign(*name, std::move(*layer));
  }
  return result;
}

// Needs at least five widths and ignores any beyond the fifth. The limit of 4096 per width also
// keeps the size arithmetic in add small.
tl::expected<LayerTable, EnhanceError> load_agcm_layers(std::shared_ptr<gpu::Device> device,
                                                        const json::Value& arrays,
                                                        std::span<const std::byte> blob,
                                                        std::span<const int> widths) {
  if (widths.size() < 5) return fail("AGCM+U-Net needs the channel widths of five levels.");
  for (int w : widths.first(5)) {
    if (w <= 0 || w > 4096) return fail("AGCM+U-Net has a channel width out of range.");
  }
  // Offsets and counts below are in whole floats; up to three trailing bytes of the blob are
  // ignored.
  const std::uint64_t floats = blob.size() / 4;
  // offset counts floats, not bytes. count is the product of the shape, so it starts at 1 and
  // stays 1 for an empty shape.
  struct Array {
    std::uint64_t offset = 0;
    std::vector<std::int64_t> shape;
    std::uint64_t count = 1;
  };
  // Looks up an entry and proves that its whole extent lies inside the blob, which is what permits
  // the unchecked float_at calls later. Each kind of malformed entry yields the same message.
  auto array = [&](const std::string& name) -> tl::expected<Array, EnhanceError> {
    const EnhanceError missing("agcm.json has no " + name + ".");
    const json::Value* entry = json::lenient::member(arrays, name);
    if (!entry) return tl::make_unexpected(missing);
    const json::Value* off = json::lenient::member(*entry, "offset");
    const json::Value* shape = json::lenient::member(*entry, "shape");
    auto offset = off ? detail::exact_integer(*off) : std::nullopt;
    if (!offset || *offset < 0 || !shape || !shape->is_array()) {
      return tl::make_unexpected(missing);
    }
    Array a;
    a.offset = static_cast<std::uint64_t>(*offset);
    for (const json::Value& d : *shape) {
      auto dim = detail::exact_integer(d);
      if (!dim || *dim < 0 ||
          __builtin_mul_overflow(a.count, static_cast<std::uint64_t>(*dim), &a.count)) {
        return tl::make_unexpected(missing);
      }
      a.shape.push_back(*dim);
    }
    if (!detail::inside(a.offset, a.count, 1, floats)) return tl::make_unexpected(missing);
    return a;
  };
  LayerTable table;
  // groups lists the channel counts of the inputs that are concatenated to feed the layer. Each is
  // padded to a multiple of 16 separately, so each input starts on a 16-channel boundary. shortcut
  // names a layer whose bias is added into this one's.
  auto add = [&](const std::string& l, std::vector<int> groups,
                 const std::optional<std::string>& shortcut) -> tl::expected<void, EnhanceError> {
    auto w = array(l + ".weight");
    if (!w) return tl::make_unexpected(w.error());
    auto b = array(l + ".bias");
    if (!b) return tl::make_unexpected(b.error());
    if (w->shape.size() != 4) return fail("agcm.json's " + l + " is not a convolution.");
    const std::int64_t cout = w->shape[0], cin = w->shape[1], k = w->shape[2];
    if (w->shape[3] != k) return fail("agcm.json's " + l + " has a kernel that is not square.");
    std::int64_t sum = 0, m = 0;
    std::vector<std::int64_t> starts;
    // Groups {24, 24} give starts 0 and 32, sum 48 and m 64.
    for (int g : groups) {
      starts.push_back(m);
      sum += g;
      m += round16(g);
    }
    // The copy loop advances ci once per group channel, so this equality keeps its reads within
    // the weight array.
    if (sum != cin) {
      return fail("agcm.json's " + l + " takes " + std::to_string(cin) + " channels, not " +
                  std::to_string(sum) + ".");
    }
    // These limits come before the product below: with k at most 15, m at most 8192 and c16 at
    // most 65536, it stays near 1.2e11, well inside 64 bits.
    if (cout > 65536 || k > 15) return fail("agcm.json's " + l + " is too large.");
    if (b->count < static_cast<std::uint64_t>(cout)) {
      return fail("agcm.json's " + l + " has fewer biases than outputs.");
    }
    const std::int64_t c16 = round16(cout);
    if (k * k * m * c16 > (std::int64_t{1} << 26))
      return fail("agcm.json's " + l + " is too large.");
    // Zero filling matters: the slots of padded input and output channels are not written by the
    // loops below.
    std::vector<float> weights(static_cast<std::size_t>(k * k * m * c16), 0.0f);
    for (std::int64_t co = 0; co < cout; ++co) {
      std::int64_t ci = 0;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        for (int j = 0; j < groups[g]; ++j, ++ci) {
          // ci is the channel in the stored array and p its place after padding. With groups {24,
          // 24}, channel 5 of the second group has ci 29 and p 37.
          const std::int64_t p = starts[g] + j;
          for (std::int64_t ky = 0; ky < k; ++ky) {
            for (std::int64_t kx = 0; kx < k; ++kx) {
              float v = float_at(blob, w->offset + static_cast<std::uint64_t>(
                                                       ((co * cin + ci) * k + ky) * k + kx));
              weights[static_cast<std::size_t>(((ky * k + kx) * m + p) * c16 + co)] = round_half(v);
            }
          }
        }
      }
    }
    std::vector<float> bias(static_cast<std::size_t>(c16), 0.0f);
    std::optional<Array> sb;
    if (shortcut) {
      auto s = array(*shortcut + ".bias");
      if (!s) return tl::make_unexpected(s.error());
      if (s->count < static_cast<std::uint64_t>(cout)) {
        return fail("agcm.json's " + *shortcut + " has fewer biases than outputs.");
      }
      sb = *s;
    }
    for (std::int64_t co = 0; co < cout; ++co) {
      float v = float_at(blob, b->offset + static_cast<std::uint64_t>(co));
      // The two biases are summed before round_half, so the result is rounded once. The shortcut's
      // own table entry still carries its bias.
      if (sb) v += float_at(blob, sb->offset + static_cast<std::uint64_t>(co));
      bias[static_cast<std::size_t>(co)] = round_half(v);
    }
    // The layer records the padded counts, so 24 outputs appear as 32.
    auto layer = device_layer(device, static_cast<int>(c16), static_cast<int>(m),
                              static_cast<int>(k), weights, bias);
    if (!layer) return tl::make_unexpected(layer.error());
    table.insert_or_assign(l, std::move(*layer));
    return {};
  };
  const Names names = Names::agcm();
  auto E = names.encoder;
  auto U = names.upsample;
  auto D = names.decoder;
  auto wv = [&](int i) { return widths[static_cast<std::size_t>(i)]; };
// Variadic because the preprocessor splits a braced list such as {a, b} at its comma. On failure
// it returns from load_agcm_layers itself, which drops the table built so far.
#define AGCM_ADD(...) \
  if (auto r = add(__VA_ARGS__); !r) return tl::make_unexpected(r.error())
  // {32} is a list with one group of 32 channels, not a vector of 32 zeros.
  AGCM_ADD(E(0) + ".conv0", {32}, std::nullopt);
  AGCM_ADD(E(0) + ".shortcut", {32}, std::nullopt);
  AGCM_ADD(E(0) + ".conv1", {wv(0)}, E(0) + ".shortcut");
  for (int l = 1; l <= 4; ++l) {
    AGCM_ADD(E(l) + ".conv0", {wv(l - 1)}, std::nullopt);
    AGCM_ADD(E(l) + ".shortcut", {wv(l - 1)}, std::nullopt);
    AGCM_ADD(E(l) + ".conv1", {wv(l)}, E(l) + ".shortcut");
  }
  // Decoder steps run against the widths: step 0 upsamples from width 4, then takes two groups of
  // width 3.
  for (int i = 0; i <= 3; ++i) {
    AGCM_ADD(U(i), {wv(4 - i)}, std::nullopt);
    AGCM_ADD(D(i) + ".conv0", {wv(3 - i), wv(3 - i)}, std::nullopt);
    AGCM_ADD(D(i) + ".shortcut", {wv(3 - i), wv(3 - i)}, std::nullopt);
    AGCM_ADD(D(i) + ".conv1", {wv(3 - i)}, D(i) + ".shortcut");
  }
  AGCM_ADD("unet.out_conv", {wv(0)}, std::nullopt);
  // One group of twice the width, padded as a whole: a width of 24 gives 48 channels here, where
  // two groups of 24 would give 64.
  AGCM_ADD("unet.project", {2 * wv(0)}, std::nullopt);
#undef AGCM_ADD
  return table;
}

}  // namespace sheenvale::nets
