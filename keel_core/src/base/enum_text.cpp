/*
 * Forwards to the JSON message builder, so both word unknown names alike.
 */
#include "keel/core/enum_text.hpp"

#include "keel/core/json.hpp"

namespace keel::core {

std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> allowed) {
  return json::unknown_variant(text, allowed);
}

}  // namespace keel::core
