/*
 * Maps a user's name for a scaling method to one of four kinds, and a method back to display text.
 * Matching ignores case and accepts aliases.
 */
#include "sheenvale/scale/scale_method.hpp"

#include <algorithm>
#include <array>

#include "keel/core/ascii.hpp"

namespace sheenvale {
namespace {

constexpr std::array<std::string_view, 8> kNetworks = {
    "neural-low",  "neural-hb",      "neural-medium",      "neural-hb-medium",
    "neural-high", "neural-hb-high", "neural-low-student", "neural-hb-student"};

}  // namespace

ScaleMethod ScaleMethod::parse(std::string_view name) {
  const std::string lower = keel::core::ascii::lowered(name);
  if (std::find(kNetworks.begin(), kNetworks.end(), lower) != kNetworks.end()) {
    // Stores the lowercase form, so "Neural-HB" becomes "neural-hb".
    return neural(lower);
  }
  if (lower == "fsrcnnx" || lower == "fsrcnnx8") return hook("FSRCNNX_x2_8-0-4-1");
  if (lower == "ravu" || lower == "ravu-lite") return hook("ravu-lite-ar-r3");
  if (lower == "bilinear" || lower == "stretch") return bilinear();
  if (lower == "bicubic" || lower == "catmull-rom") return bicubic();
  // An unmatched name is not an error: it becomes a hook with its original case kept, so a
  // misspelt network name also ends up here.
  return hook(std::string(name));
}

std::string ScaleMethod::description() const {
  switch (kind) {
    case Kind::Hook:
      return name;
    case Kind::Neural:
      return name + ", Neural Engine";
    case Kind::Bilinear:
      return "bilinear";
    case Kind::Bicubic:
      return "bicubic (Catmull-Rom)";
  }
  return name;
}

}  // namespace sheenvale
