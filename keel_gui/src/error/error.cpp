/*
 * Builds an error's text from its payload, with a prefix only for the i/o and logging kinds.
 */
#include "keel/gui/error/error.hpp"

namespace keel::gui {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Io:
      return "i/o error: " + payload_;
    case Kind::Logging:
      return "logging: " + payload_;
    case Kind::Settings:
    case Kind::Compose:
    case Kind::Message:
      break;
  }
  return payload_;
}

}  // namespace keel::gui
