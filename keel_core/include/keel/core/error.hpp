#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "keel/core/io_error.hpp"

namespace keel::core {

namespace json {
struct ParseError;
}

/// Which variant an `Error` holds.
enum class ErrorKind {
  Unimplemented,
  Io,
  Json,
  Watch,
  InvalidSettings,
  PathNotAllowed,
  Probe,
  SettingsApply,
  State,
};

template <>
struct EnumTexts<ErrorKind> {
  static constexpr EnumTable<ErrorKind, 9> table{
      "ErrorKind",
      {"Unimplemented", "Io", "Json", "Watch", "InvalidSettings", "PathNotAllowed", "Probe",
       "SettingsApply", "State"}};
};
static_assert(to_text(ErrorKind::State) == "State");

/// Variant name ("Unimplemented", "Io", ...).
std::string_view error_kind_name(ErrorKind kind);

/// The error of keel_core. A plain value; cheap to copy. Made through the factories below.
///
/// | kind            | text                                                  |
/// |-----------------|-------------------------------------------------------|
/// | Unimplemented   | "not implemented yet (owner: " + owner + ")"          |
/// | Io              | "i/o error: " + the I/O error's text                  |
/// | Json            | "JSON error: " + the reader's or writer's text        |
/// | Watch           | "folder watcher error: " + the notifier's text        |
/// | InvalidSettings | "invalid settings: " + message                        |
/// | PathNotAllowed  | "path is outside the library folders and the cache"   |
/// | Probe           | "probe output not understood: " + message             |
/// | SettingsApply   | target + ": " + reason                                |
/// | State           | "state file: " + message                              |
class Error {
 public:
  static Error unimplemented(std::string owner);
  static Error io(IoError e);
  /// A JSON error given by its text (a reader message, a writer failure).
  static Error json(std::string text);
  /// A parse failure; its text includes the position.
  static Error json(const json::ParseError& e);
  static Error watch(std::string text);
  static Error invalid_settings(std::string message);
  static Error path_not_allowed();
  static Error probe(std::string message);
  /// `target` is the fixed name of a settings target ("library", "jobs", "server", ...).
  static Error settings_apply(std::string target, std::string reason);
  static Error state(std::string message);

  ErrorKind kind() const noexcept { return kind_; }

  /// The text users and logs see (table above).
  std::string text() const;
  /// Variant name and payload: `Probe("bad")`, `SettingsApply { target: "jobs", reason: "x" }`,
  /// `PathNotAllowed`, `Io(NotFound, "No such file or directory (os error 2)")`.
  std::string debug() const;

  /// The wrapped I/O error of an Io error, else nullptr.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  /// The cause's text for Io, Json and Watch (the wrapped error's own text); nullopt otherwise.
  std::optional<std::string> cause_text() const;
  /// The owned text of the variant: owner, JSON or watch text, message, or reason. Empty for
  /// Io and PathNotAllowed.
  const std::string& message() const noexcept { return message_; }
  /// The settings target of a SettingsApply error; empty for the other kinds.
  const std::string& target() const noexcept { return target_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.target_ == b.target_ &&
           a.text() == b.text();
  }

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  std::string message_;
  std::string target_;
  std::optional<IoError> io_;
};

/// Result type of keel_core operations.
template <class T>
using Result = tl::expected<T, Error>;

/// An `Error` as an OS-style I/O error: Io gives back the wrapped error itself; every other
/// kind gives an error of kind Other that carries the `Error` as its payload (take it back with
/// `payload<Error>()`), with the Error's text as its text.
IoError to_io_error(const Error& e);

}  // namespace keel::core
