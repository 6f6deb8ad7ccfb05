#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "keel/core/error.hpp"
#include "keel/core/io_error.hpp"

namespace keel::server {

/// Which variant a server `Error` holds.
enum class ErrorKind { Unimplemented, Mdns, Io, InvalidSettings, ApplyFailed, State, Plain, Core };

/// The error of the server package; its text reaches logs and the window.
///
/// | kind            | text                                                    |
/// |-----------------|---------------------------------------------------------|
/// | Unimplemented   | "not implemented yet (owner: " + owner + ")"            |
/// | Mdns            | "mDNS error: " + the responder's text                   |
/// | Io              | "i/o error: " + the I/O error's text                    |
/// | InvalidSettings | "invalid settings: " + reason                           |
/// | ApplyFailed     | "the server could not apply the settings: " + reason    |
/// | State           | "server is " + state word                               |
/// | Plain           | the message                                             |
/// | Core            | the core error's own text                               |
class Error {
 public:
  static Error unimplemented(std::string owner) {
    return {ErrorKind::Unimplemented, std::move(owner)};
  }
  static Error mdns(std::string text) { return {ErrorKind::Mdns, std::move(text)}; }
  static Error io(core::IoError e) { return {ErrorKind::Io, e.text()}; }
  static Error invalid_settings(std::string reason) {
    return {ErrorKind::InvalidSettings, std::move(reason)};
  }
  static Error apply_failed(std::string reason) {
    return {ErrorKind::ApplyFailed, std::move(reason)};
  }
  static Error state(std::string word) { return {ErrorKind::State, std::move(word)}; }
  static Error plain(std::string message) { return {ErrorKind::Plain, std::move(message)}; }
  static Error core(const core::Error& e) { return {ErrorKind::Core, e.text()}; }

  ErrorKind kind() const noexcept { return kind_; }
  /// The inner text (owner, reason, message, cause).
  const std::string& inner() const noexcept { return inner_; }
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  ErrorKind kind_;
  std::string inner_;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace keel::server
