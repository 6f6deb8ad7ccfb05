#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"
#include "sheenvale/base/enhance_error.hpp"

namespace sheenvale::hdr {

enum class AgcmFamily { Salutu, Lutg };

/// The "vorelan-agcm-1" model folder read and checked: "agcm.json" (the family and the named
/// arrays of the weight file) and "agcm.bin" (little-endian 32-bit floats).
struct AgcmModel {
  AgcmFamily family = AgcmFamily::Lutg;
  /// The folder's last path component: the network's name.
  std::string folder;
  keel::core::json::Value arrays;
  /// The weight file's bytes.
  std::vector<std::byte> weights;
  /// Where each array starts in the weight file, in floats.
  std::map<std::string, std::uint32_t> offsets;
  /// "#define SALUTU 1" for that family, then one "#define OFF_<name> <offset>u" per array
  /// (dots become underscores); put in front of the kernel source.
  std::string definitions;

  /// The offset of `name`, 0 when it is missing.
  std::uint32_t offset(const std::string& name) const;
  bool has_unet() const { return offsets.count("unet.enc.0.conv0.weight") > 0; }

  /// Reads `dir`. Fails with the read or parse error, or the model's fault: "agcm.json is not
  /// vorelan-agcm-1.", "agcm.json's network is not one this enhancer runs (salutu or lutg).",
  /// "agcm.json's <name> points past agcm.bin." (also for an array shorter than the kernels
  /// read), or a name other than letters, digits, "." and "_", which would reach the kernel
  /// source.
  static tl::expected<AgcmModel, EnhanceError> read(const std::filesystem::path& dir);
};

/// The network the user chose: VORELAN_HDR_MODEL when set, else the first word of
/// "hdr-model" in the data folder ("Library/Application Support/Vorelan Server").
std::optional<std::string> chosen_model();
/// The usable networks in order of preference: ("salutu") or ("lutg") when the chosen model
/// begins with that name, else both; each only when its folder in `shader_folder` holds
/// "agcm.json" and "agcm.bin". None without a shader folder.
std::vector<std::string> usable_networks(const std::optional<std::filesystem::path>& shader_folder,
                                         const std::optional<std::string>& model);

}  // namespace sheenvale::hdr
