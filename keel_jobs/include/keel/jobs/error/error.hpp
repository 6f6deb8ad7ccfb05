#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/error.hpp"
#include "keel/core/io_error.hpp"

/// The one error of the job system's tools, runs and cache, and the reason line of a failed job.
namespace keel::jobs::error {

/// Which variant an `Error` holds.
enum class ErrorKind {
  NotImplemented,
  Spawn,
  Exited,
  NonUtf8Output,
  Cancelled,
  TimedOut,
  ToolsMissing,
  Io,
  CoreError,
};

/// A plain value, cheap to copy. Texts:
///
/// | kind           | text                                                        |
/// |----------------|-------------------------------------------------------------|
/// | NotImplemented | "not implemented yet (owner: " + owner + ")"                |
/// | Spawn          | "could not start `" + tool + "`: " + the I/O error's text   |
/// | Exited         | "`" + tool + "` exited with " + status + ": " + message     |
/// | NonUtf8Output  | "`" + tool + "` printed non-UTF-8 output"                   |
/// | Cancelled      | "cancelled"                                                 |
/// | TimedOut       | "timed out after " + seconds + " s"                         |
/// | ToolsMissing   | "ffmpeg/ffprobe not found"                                  |
/// | Io             | "i/o error: " + the I/O error's text                        |
/// | CoreError      | the core error's own text                                   |
class Error {
 public:
  static Error not_implemented(std::string owner);
  static Error spawn(core::IoError cause, std::string tool);
  /// `status` is the exit status in its usual text form ("exit status: 1", "signal: 9 ...").
  static Error exited(std::string status, std::string tool, std::string message);
  static Error non_utf8_output(std::string tool);
  static Error cancelled();
  static Error timed_out(std::uint64_t seconds);
  /// A limit given as a duration: whole seconds, any fraction counting as one more.
  static Error timed_out_after(std::chrono::nanoseconds limit);
  static Error tools_missing();
  static Error io(core::IoError cause);
  static Error core(core::Error cause);

  ErrorKind kind() const noexcept { return kind_; }
  std::string text() const;

  /// The tool name of Spawn, Exited and NonUtf8Output; the owner of NotImplemented.
  const std::string& name() const noexcept { return name_; }
  /// The message of Exited.
  const std::string& message() const noexcept { return message_; }
  /// The status text of Exited.
  const std::string& status() const noexcept { return status_; }
  /// The seconds of TimedOut, else 0.
  std::uint64_t seconds() const noexcept { return seconds_; }
  /// The cause of Spawn and Io.
  const core::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  /// The wrapped error of CoreError.
  const core::Error* core_error() const noexcept { return core_ ? &*core_ : nullptr; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.text() == b.text();
  }

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  std::string name_;
  std::string status_;
  std::string message_;
  std::uint64_t seconds_ = 0;
  std::optional<core::IoError> io_;
  std::optional<core::Error> core_;
};

template <class T>
using Result = tl::expected<T, Error>;

/// Most characters of a reason.
inline constexpr std::size_t kReasonMaxChars = 200;

/// `text` without the addresses of ffmpeg's log prefixes: "[h264 @ 0x55d0c8a1b2c0] x" becomes
/// "[h264] x". Only " @ 0x" and hexadecimal digits right before a "]" go, so the same failure
/// reads the same on every run. Pure.
std::string without_log_addresses(std::string_view text);

/// The one line a failed job shows: the first line of `text` that is not blank, with every
/// occurrence of the given paths removed (each also with "\" written as "/"; longer first),
/// through `without_log_addresses`, white space and : ; , " ' ` trimmed from both ends, cut to
/// 200 characters; `fallback` when nothing is left. Pure.
std::string reason_text(std::string_view text, const std::vector<std::filesystem::path>& paths,
                        std::string_view fallback);

}  // namespace keel::jobs::error
