/*
 * Compares a candidate token with the held one, in constant time once the lengths agree.
 */
#include "portwick/token.hpp"

#include <sodium/utils.h>

namespace portwick {

bool Token::matches(std::string_view candidate) const noexcept {
  if (candidate.size() != text_.size()) return false;
  return sodium_memcmp(candidate.data(), text_.data(), text_.size()) == 0;
}

}  // namespace portwick
