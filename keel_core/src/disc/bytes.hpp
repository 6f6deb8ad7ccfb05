/*
 * Lets the disc sources reach the shared byte and ASCII helpers through their own detail
 * namespace, so they can write detail::add or detail::iequals without naming the other namespaces.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keel/core/ascii.hpp"
#include "keel/core/bytes.hpp"

namespace keel::core::disc::detail {

using bytes::add;
using bytes::be16;
using bytes::be32;
using bytes::Bytes;
using bytes::fits;
using bytes::le16;
using bytes::le32;
using bytes::le64;
using bytes::mul;
using bytes::u8;

using ascii::ends_with_ci;
using ascii::iequals;
inline std::string ascii_lowered(std::string_view s) { return ascii::lowered(s); }

}  // namespace keel::core::disc::detail
