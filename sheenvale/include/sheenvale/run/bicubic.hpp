#pragma once

#include "sheenvale/base/picture.hpp"

namespace sheenvale {

/// The upscaler this worker runs on the processor; its method name and its description.
inline constexpr const char* kBicubic = "bicubic";
inline constexpr const char* kBicubicDescription = "bicubic (Catmull-Rom)";

/// `in` scaled to `width` × `height` (both even) with the Catmull-Rom cubic, plane by plane.
Picture scale_bicubic(const Picture& in, int width, int height);

}  // namespace sheenvale
