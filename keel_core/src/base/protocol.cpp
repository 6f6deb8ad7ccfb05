#include "keel/core/protocol.hpp"

#include <algorithm>

#include "keel/core/text.hpp"

namespace keel::core::protocol {

std::optional<std::string> sanitize_client_name(std::string_view raw_bytes) {
  std::u32string chars;
  for (char32_t c : text::decode_utf8_lossy(raw_bytes)) {
    if (!text::is_hidden_or_control(c)) chars.push_back(c);
  }
  std::size_t b = 0, e = chars.size();
  while (b < e && text::is_white_space(chars[b])) ++b;
  while (e > b && text::is_white_space(chars[e - 1])) --e;
  // Cut first, then trim the end again: the cut may leave a trailing space.
  e = std::min(e, b + kMaxClientNameChars);
  while (e > b && text::is_white_space(chars[e - 1])) --e;
  if (e == b) return std::nullopt;
  return text::encode_utf8(std::u32string_view(chars).substr(b, e - b));
}

}  // namespace keel::core::protocol
