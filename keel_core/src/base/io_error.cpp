/*
 * Sorts operating-system error numbers into IoErrorKind and builds IoError values in three ways:
 * from an error number, with the system's text; from a kind with the caller's own text; and from a
 * kind alone, with its standard text. Of these, from_errno is the one that sets errno_.
 */
#include "keel/core/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace keel::core {

std::string_view io_error_kind_text(IoErrorKind kind) {
  const std::string_view text = to_text(kind);
  return text.empty() ? to_text(IoErrorKind::Other) : text;
}

IoErrorKind io_error_kind_of_errno(int err) {
  // Several numbers may share a kind and unlisted ones become Other, so the kind cannot be turned
  // back into a number; from_errno stores the number beside it.
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would not compile.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  IoError e(io_error_kind_of_errno(err));
  e.errno_ = err;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // On Linux ENOENT usually gives "No such file or directory (os error 2)".
  e.text_ = fmt::format("{} (os error {})", text, err);
  return e;
}

IoError IoError::message(IoErrorKind kind, std::string msg) {
  IoError e(kind);
  e.text_ = std::move(msg);
  return e;
}

IoError IoError::of_kind(IoErrorKind kind) {
  IoError e(kind);
  e.text_ = std::string(io_error_kind_text(kind));
  return e;
}

}  // namespace keel::core
