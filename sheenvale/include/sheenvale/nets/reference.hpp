#pragma once

#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/nets/compute.hpp"
#include "sheenvale/nets/tensor_layer.hpp"

namespace sheenvale::nets {

/// The U-Net of `TensorNet` computed plainly on the processor, one thread: zero-padded 3×3
/// convolutions, nearest-neighbour doubling followed by the up-sampling convolution, the same
/// finishing steps. `input` and the result are w·h pixels of channels, pixel by pixel. Values
/// the GPU stores between launches are rounded to `store` the same way.
tl::expected<std::vector<float>, EnhanceError> reference_forward(
    const LayerTable& layers, const Names& names, const std::string& network, int w, int h,
    std::span<const float> input, Precision store);

}  // namespace sheenvale::nets
