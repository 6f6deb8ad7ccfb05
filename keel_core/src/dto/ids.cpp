/*
 * Checks an id's form: exactly kIdLength characters, a two-character prefix, then only a to z or 2
 * to 7.
 */
#include "keel/core/dto/ids.hpp"

namespace keel::core::dto::ids {

bool is_valid_id(std::string_view text, std::string_view prefix) noexcept {
  // Runs first so that text[0] and text[1] exist below.
  if (text.size() < 2 || text.size() != kIdLength) return false;
  if (prefix.size() != 2 || text[0] != prefix[0] || text[1] != prefix[1]) return false;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = c >= 'a' && c <= 'z';
    const bool digit = c >= '2' && c <= '7';
    if (!letter && !digit) return false;
  }
  return true;
}

}  // namespace keel::core::dto::ids
