#include "keel/core/protocol.hpp"

#include <algorithm>

#include "keel/core/text.hpp"

namespace keel::core::protocol {

std::optional<std::string> sanitize_client_name(std::string_view raw_bytes) {
  std::u32string chars;
  for (char32_t c : text::decode_utf8_lossy(raw_bytes)) {
    if (!text::is_hidden_or_control(c)) chars.push_back(c);
  }
  std::u32string_view name = text::trim_white_space(std::u32string_view(chars));
  // Cut first, then trim the end again: the cut may leave a trailing space.
  name = text::trim_white_space_end(name.substr(0, kMaxClientNameChars));
  if (name.empty()) return std::nullopt;
  return text::encode_utf8(name);
}

}  // namespace keel::core::protocol
