#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "keel/core/enum_text.hpp"

namespace keel::core {

/// The kind of an OS-style I/O error. Receivers branch on the kind, never on the text.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

/// Each kind's fixed phrase (its text) and the name its debug form shows.
template <>
struct EnumTexts<IoErrorKind> {
  static constexpr EnumTable<IoErrorKind, 20> table{
      "IoErrorKind",
      {"entity not found",
       "permission denied",
       "connection refused",
       "connection reset",
       "connection aborted",
       "not connected",
       "address in use",
       "address not available",
       "broken pipe",
       "entity already exists",
       "operation would block",
       "invalid input parameter",
       "invalid data",
       "timed out",
       "write zero",
       "operation interrupted",
       "unsupported",
       "unexpected end of file",
       "out of memory",
       "other error"},
      {"NotFound",          "PermissionDenied", "ConnectionRefused", "ConnectionReset",
       "ConnectionAborted", "NotConnected",     "AddrInUse",         "AddrNotAvailable",
       "BrokenPipe",        "AlreadyExists",    "WouldBlock",        "InvalidInput",
       "InvalidData",       "TimedOut",         "WriteZero",         "Interrupted",
       "Unsupported",       "UnexpectedEof",    "OutOfMemory",       "Other"}};
};
static_assert(to_text(IoErrorKind::Other) == "other error");
static_assert(debug_name(IoErrorKind::Other) == "Other");

/// Fixed phrase of a kind ("entity not found", "unexpected end of file", ...).
std::string_view io_error_kind_text(IoErrorKind kind);

/// The kind that an operating-system error number maps to (ENOENT -> NotFound, ...).
IoErrorKind io_error_kind_of_errno(int err);

/// An OS-style I/O error: a kind plus exactly one of an error number, a fixed message or a
/// typed payload. A payload is any copyable value with `std::string text() const`; its text
/// is the error's text and the receiver takes it back out with `payload<T>()`.
/// Values are cheap to copy (the payload is shared, immutable).
class IoError {
 public:
  /// From an errno value; the kind follows from the number, the text is the system's
  /// description followed by " (os error N)".
  static IoError from_errno(int err);
  /// A kind with a fixed message as its text.
  static IoError message(IoErrorKind kind, std::string msg);
  /// A kind alone; its text is the kind's phrase.
  static IoError of_kind(IoErrorKind kind);
  /// A kind that owns a program error value.
  template <class T>
  static IoError with_payload(IoErrorKind kind, T value) {
    IoError e(kind);
    e.text_ = value.text();
    e.payload_type_ = std::type_index(typeid(T));
    e.payload_ = std::make_shared<const T>(std::move(value));
    return e;
  }

  IoErrorKind kind() const noexcept { return kind_; }
  /// The operating-system error number, or 0 when the error carries none.
  int raw_os_error() const noexcept { return errno_; }
  /// The text users and logs see.
  const std::string& text() const noexcept { return text_; }
  /// The payload of type T, or nullptr when the error carries none of that type.
  template <class T>
  const T* payload() const noexcept {
    if (!payload_ || payload_type_ != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(payload_.get());
  }
  bool has_payload() const noexcept { return payload_ != nullptr; }

 private:
  explicit IoError(IoErrorKind kind) : kind_(kind), payload_type_(typeid(void)) {}

  IoErrorKind kind_;
  int errno_ = 0;
  std::string text_;
  std::type_index payload_type_;
  std::shared_ptr<const void> payload_;
};

}  // namespace keel::core
