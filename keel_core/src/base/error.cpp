/*
 * Builds the error values and turns them into text. Each factory fixes the kind and fills the
 * fields that this kind's texts read: io_ for Io, target_ and message_ for SettingsApply, none for
 * PathNotAllowed, message_ for the rest. From these, text() words a sentence, debug() gives a
 * quoted form led by the kind's name, and cause_text() gives the inner text without any prefix.
 */
#include "keel/core/error.hpp"

#include "keel/core/json.hpp"

namespace keel::core {

std::string_view error_kind_name(ErrorKind kind) {
  // A kind for which to_text has no name is reported under the name of Unimplemented.
  const std::string_view name = to_text(kind);
  return name.empty() ? to_text(ErrorKind::Unimplemented) : name;
}

Error Error::unimplemented(std::string owner) {
  Error e(ErrorKind::Unimplemented);
  e.message_ = std::move(owner);
  return e;
}

Error Error::io(IoError err) {
  Error e(ErrorKind::Io);
  e.io_ = std::move(err);
  return e;
}

Error Error::json(std::string text) {
  Error e(ErrorKind::Json);
  e.message_ = std::move(text);
  return e;
}

Error Error::json(const json::ParseError& err) { return json(err.text()); }

Error Error::watch(std::string text) {
  Error e(ErrorKind::Watch);
  e.message_ = std::move(text);
  return e;
}

Error Error::invalid_settings(std::string message) {
  Error e(ErrorKind::InvalidSettings);
  e.message_ = std::move(message);
  return e;
}

Error Error::path_not_allowed() { return Error(ErrorKind::PathNotAllowed); }

Error Error::probe(std::string message) {
  Error e(ErrorKind::Probe);
  e.message_ = std::move(message);
  return e;
}

Error Error::settings_apply(std::string target, std::string reason) {
  Error e(ErrorKind::SettingsApply);
  e.target_ = std::move(target);
  e.message_ = std::move(reason);
  return e;
}

Error Error::state(std::string message) {
  Error e(ErrorKind::State);
  e.message_ = std::move(message);
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Unimplemented:
      return "not implemented yet (owner: " + message_ + ")";
    case ErrorKind::Io:
      // io_ may be empty; the prefix then stands alone instead of an empty optional being read.
      return "i/o error: " + (io_ ? io_->text() : std::string());
    case ErrorKind::Json:
      return "JSON error: " + message_;
    case ErrorKind::Watch:
      return "folder watcher error: " + message_;
    case ErrorKind::InvalidSettings:
      return "invalid settings: " + message_;
    case ErrorKind::PathNotAllowed:
      return "path is outside the library folders and the cache";
    case ErrorKind::Probe:
      return "probe output not understood: " + message_;
    case ErrorKind::SettingsApply:
      return target_ + ": " + message_;
    case ErrorKind::State:
      return "state file: " + message_;
  }
  return {};
}

std::string Error::debug() const {
  const std::string name(error_kind_name(kind_));
  switch (kind_) {
    case ErrorKind::PathNotAllowed:
      return name;
    case ErrorKind::Io: {
      const std::string io_text = io_ ? io_->text() : std::string();
      // With no stored IoError the output still has both parts: the kind Other and an empty quoted
      // text.
      const IoErrorKind k = io_ ? io_->kind() : IoErrorKind::Other;
      return name + "(" + std::string(debug_name(k)) + ", " + json::debug_quote(io_text) + ")";
    }
    case ErrorKind::SettingsApply:
      return name + " { target: " + json::debug_quote(target_) +
             ", reason: " + json::debug_quote(message_) + " }";
    default:
      return name + "(" + json::debug_quote(message_) + ")";
  }
}

std::optional<std::string> Error::cause_text() const {
  switch (kind_) {
    case ErrorKind::Io:
      return io_ ? io_->text() : std::string();
    case ErrorKind::Json:
    case ErrorKind::Watch:
      return message_;
    // The other kinds wrap no lower error, so there is no cause to give apart from text() itself.
    default:
      return std::nullopt;
  }
}

IoError to_io_error(const Error& e) {
  // A stored IoError is handed back as it is, which keeps its kind; an error without one becomes
  // the payload of a new IoError of kind Other.
  if (const IoError* inner = e.io_error()) return *inner;
  return IoError::with_payload(IoErrorKind::Other, e);
}

}  // namespace keel::core
