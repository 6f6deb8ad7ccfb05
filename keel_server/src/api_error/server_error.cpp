/*
 * Turns a server error into one readable line by putting a fixed phrase for its kind before the
 * stored detail.
 */
#include "keel/server/error.hpp"

namespace keel::server {

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Unimplemented:
      return "not implemented yet (owner: " + inner_ + ")";
    case ErrorKind::Mdns:
      return "mDNS error: " + inner_;
    case ErrorKind::Io:
      return "i/o error: " + inner_;
    case ErrorKind::InvalidSettings:
      return "invalid settings: " + inner_;
    case ErrorKind::ApplyFailed:
      return "the server could not apply the settings: " + inner_;
    case ErrorKind::State:
      return "server is " + inner_;
    // These two kinds already hold a complete message, so it is returned without a prefix.
    case ErrorKind::Plain:
    case ErrorKind::Core:
      return inner_;
  }
  return inner_;
}

}  // namespace keel::server
