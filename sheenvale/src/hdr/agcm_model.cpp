/*
 * Loads an agcm.json description and the agcm.bin weights beside it into a model, and finds which
 * network folders can be used. Reading goes from the format tag to the network family, then
 * through the arrays, where each entry is bounds-checked and becomes an offset and an OFF_ macro
 * for the kernel source. A second pass compares the kernels' fixed read sizes with the weights,
 * since declared shapes alone don't limit what a kernel reads. Any failed check returns an error,
 * so callers never receive a half-filled model.
 */
#include "sheenvale/hdr/agcm_model.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "sheenvale/nets/tensor_layer.hpp"
#include "sheenvale/plan/frame_costs.hpp"

namespace sheenvale::hdr {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;

constexpr std::uintmax_t kMaxDescription = 16u << 20;
// Offsets are 32-bit float indices in the kernels: a larger file could not be addressed.
constexpr std::uintmax_t kMaxWeights = 1u << 30;
constexpr std::uint64_t kBankPoints = 33 * 33 * 33;

tl::unexpected<EnhanceError> fail(std::string text) {
  return tl::make_unexpected(EnhanceError(std::move(text)));
}

// Used for an unusable offset or shape as well as for a range that ends beyond the weights.
EnhanceError past(const std::string& name) {
  return EnhanceError("agcm.json's " + name + " points past agcm.bin.");
}

// How many floats the kernels read from each array, so no kernel reads past the weights.
std::vector<std::pair<std::string, std::uint64_t>> kernel_reads(AgcmFamily family) {
  std::vector<std::pair<std::string, std::uint64_t>> reads;
  // Layer i maps ch[i] inputs to ch[i + 1] outputs, so cond0 reads 3 x 16 = 48 weights and 16
  // biases.
  const std::uint64_t ch[] = {3, 16, 32, 64, 128, 128};
  for (int i = 0; i < 5; ++i) {
    const std::string b = "cond" + std::to_string(i);
    reads.emplace_back(b + ".weight", ch[i + 1] * ch[i]);
    reads.emplace_back(b + ".bias", ch[i + 1]);
    // The norm index trails the layer index by one: norm0 has ch[1] = 16 entries, the width of
    // cond0's output.
    if (i >= 1) {
      const std::string n = "norm" + std::to_string(i - 1);
      reads.emplace_back(n + ".weight", ch[i]);
      reads.emplace_back(n + ".bias", ch[i]);
    }
  }
  reads.emplace_back("cond5.weight", 32 * 128);
  reads.emplace_back("cond5.bias", 32);
  const std::uint64_t mixes = family == AgcmFamily::Lutg ? 16 : 6;
  reads.emplace_back("mix.weight", mixes * 32);
  reads.emplace_back("mix.bias", mixes);
  if (family == AgcmFamily::Lutg) {
    // 16 tables of 3 channels at 35937 points each come to 1724976 floats.
    reads.emplace_back("tables", 16 * 3 * kBankPoints);
  } else {
    // Each row holds inputs, outputs and kernel side: spatial0 reads 3 x 16 x 3 x 3 = 432 weights,
    // spatial4 32 x 6 = 192.
    const std::uint64_t layers[5][3] = {
        {3, 16, 3}, {16, 32, 3}, {32, 32, 3}, {32, 32, 3}, {32, 6, 1}};
    for (int l = 0; l < 5; ++l) {
      const std::string s = "spatial" + std::to_string(l);
      reads.emplace_back(s + ".weight", layers[l][0] * layers[l][1] * layers[l][2] * layers[l][2]);
      reads.emplace_back(s + ".bias", layers[l][1]);
    }
  }
  return reads;
}

// Names looked up for every picture read from offset 0 when missing; the others are compiled
// in, and a missing one fails the compilation.
bool per_picture(const std::string& name) {
  return name.rfind("cond5", 0) != 0 && name.rfind("mix", 0) != 0 && name != "tables";
}

}  // namespace

// A missing name gives 0, the same as an array stored at the start. Callers can't tell the two
// apart, which is why read() also checks missing per-picture arrays from offset 0.
std::uint32_t AgcmModel::offset(const std::string& name) const {
  auto it = offsets.find(name);
  return it == offsets.end() ? 0 : it->second;
}

tl::expected<AgcmModel, EnhanceError> AgcmModel::read(const fs::path& dir) {
  AgcmModel m;
  m.folder = dir.filename().string();
  // A path with a trailing slash has an empty filename, so "nets/lutg/" takes its name from the
  // parent path, "nets/lutg".
  if (m.folder.empty()) m.folder = dir.parent_path().filename().string();
  auto text = nets::detail::read_file(dir / "agcm.json", kMaxDescription);
  if (!text) return tl::make_unexpected(text.error());
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error().text());
  auto bin = nets::detail::read_file(dir / "agcm.bin", kMaxWeights);
  if (!bin) return tl::make_unexpected(bin.error());
  const EnhanceError not_ours("agcm.json is not vorelan-agcm-1.");
  if (!doc->is_object()) return tl::make_unexpected(not_ours);
  const json::Value* format = json::lenient::member(*doc, "format");
  const json::Value* arrays = json::lenient::member(*doc, "arrays");
  if (!format || !format->is_string() || format->get<std::string>() != "vorelan-agcm-1" ||
      !arrays || !arrays->is_object()) {
    return tl::make_unexpected(not_ours);
  }
  // Every entry is checked here first, so the later loop can look up members without testing the
  // type again.
  for (const auto& [name, entry] : arrays->items()) {
    if (!entry.is_object()) return tl::make_unexpected(not_ours);
  }
  const json::Value* network = json::lenient::member(*doc, "network");
  const std::string family = network && network->is_string() ? network->get<std::string>() : "";
  if (family == "salutu") {
    m.family = AgcmFamily::Salutu;
  } else if (family == "lutg") {
    m.family = AgcmFamily::Lutg;
  } else {
    return fail("agcm.json's network is not one this enhancer runs (salutu or lutg).");
  }
  const std::uint64_t length = bin->size();
  // Kernel source tells the families apart by this macro; Lutg is the case where it is not
  // defined.
  if (m.family == AgcmFamily::Salutu) m.definitions = "#define SALUTU 1\n";
  for (const auto& [name, entry] : arrays->items()) {
    // The name becomes a macro of the kernel source: only plain names may get there.
    if (!nets::plain_layer_name(name)) {
      return fail("agcm.json names an array with other than letters, digits, \".\" and \"_\".");
    }
    const json::Value* off = json::lenient::member(entry, "offset");
    const json::Value* shape = json::lenient::member(entry, "shape");
    auto offset = off ? nets::detail::exact_integer(*off) : std::nullopt;
    // The offset counts floats, not bytes, and must fit the 32 bits in which it is stored and
    // passed to the kernels.
    if (!offset || *offset < 0 || *offset > std::numeric_limits<std::uint32_t>::max() || !shape ||
        !shape->is_array()) {
      return tl::make_unexpected(past(name));
    }
    // A shape of [16, 3] gives 48 floats. An empty shape keeps the count at 1, and a zero
    // dimension makes it 0.
    std::uint64_t count = 1;
    for (const json::Value& d : *shape) {
      auto dim = nets::detail::exact_integer(d);
      if (!dim || *dim < 0 ||
          __builtin_mul_overflow(count, static_cast<std::uint64_t>(*dim), &count)) {
        return tl::make_unexpected(past(name));
      }
    }
    // (offset + count) x 4 in checked 64-bit arithmetic; the offset fits 32 bits.
    if (!nets::detail::inside(static_cast<std::uint64_t>(*offset) * 4, count, 4, length)) {
      return tl::make_unexpected(past(name));
    }
    m.offsets[name] = static_cast<std::uint32_t>(*offset);
    // A macro name can't contain a dot: "cond0.weight" at offset 48 becomes "#define
    // OFF_cond0_weight 48u".
    std::string macro = name;
    for (char& c : macro) {
      if (c == '.') c = '_';
    }
    m.definitions += "#define OFF_" + macro + " " + std::to_string(*offset) + "u\n";
  }
  // Every array a kernel reads must lie inside the weights, a missing per-picture one
  // counted from offset 0.
  const std::uint64_t floats = length / 4;
  for (const auto& [name, count] : kernel_reads(m.family)) {
    auto it = m.offsets.find(name);
    if (it == m.offsets.end() && !per_picture(name)) continue;
    if (m.family == AgcmFamily::Salutu && name == "tables") continue;
    const std::uint64_t start = it == m.offsets.end() ? 0 : it->second;
    // The size tested here is the kernel's own: a cond5.weight declared with shape [1] passes the
    // loop above, but must still have 4096 floats after its offset.
    if (!nets::detail::inside(start, count, 1, floats)) return tl::make_unexpected(past(name));
  }
  m.arrays = *arrays;
  m.weights.resize(bin->size());
  std::memcpy(m.weights.data(), bin->data(), bin->size());
  return m;
}

std::optional<std::string> chosen_model() {
  // The environment variable wins over the file whenever it is set.
  if (const char* v = std::getenv("VORELAN_HDR_MODEL")) return std::string(v);
  std::ifstream in(frame_costs_file().parent_path() / "hdr-model", std::ios::binary);
  if (!in) return std::nullopt;
  std::string word;
  // Extraction skips leading whitespace and stops at the next, so a trailing newline is not part
  // of the name. A blank file counts as no choice.
  if (!(in >> word)) return std::nullopt;
  return word;
}

// The model is matched by prefix, so a name such as "lutg-2" limits the candidates to lutg. With
// no model or an unknown one, both are tried, salutu first, and the result keeps that order. A
// network is listed when both its files exist; their contents are not checked until read().
std::vector<std::string> usable_networks(const std::optional<fs::path>& shader_folder,
                                         const std::optional<std::string>& model) {
  if (!shader_folder) return {};
  std::vector<std::string> candidates;
  if (model && model->rfind("salutu", 0) == 0) {
    candidates = {"salutu"};
  } else if (model && model->rfind("lutg", 0) == 0) {
    candidates = {"lutg"};
  } else {
    candidates = {"salutu", "lutg"};
  }
  std::vector<std::string> usable;
  for (const std::string& name : candidates) {
    // The error_code overloads make an unreadable folder count as absent instead of throwing.
    std::error_code ec;
    const fs::path dir = *shader_folder / name;
    if (fs::is_regular_file(dir / "agcm.json", ec) && fs::is_regular_file(dir / "agcm.bin", ec)) {
      usable.push_back(name);
    }
  }
  return usable;
}

}  // namespace sheenvale::hdr
