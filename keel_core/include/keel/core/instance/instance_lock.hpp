#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "keel/core/fsview/unique_fd.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core {

/// Why `InstanceLock::acquire` failed.
class InstanceLockError {
 public:
  enum class Kind { AlreadyRunning, Io };

  static InstanceLockError already_running() { return InstanceLockError(Kind::AlreadyRunning); }
  static InstanceLockError io(IoError err) { return InstanceLockError(std::move(err)); }

  Kind kind() const noexcept { return kind_; }
  /// The I/O error of an `Io` failure, else nullptr.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  /// "another copy of the app is already running with this data directory", or
  /// "could not take the single-instance lock: " + the I/O error's text.
  std::string text() const;

 private:
  explicit InstanceLockError(Kind kind) : kind_(kind) {}
  explicit InstanceLockError(IoError err) : kind_(Kind::Io), io_(std::move(err)) {}

  Kind kind_;
  std::optional<IoError> io_;
};

/// The single-instance lock of one data folder: an exclusive flock on dir/instance.lock, held
/// as long as this value lives (the OS also drops it when the process ends). The lock file is
/// never written and never deleted. The descriptor is close-on-exec, so child processes never
/// keep the lock after the program ends.
class InstanceLock {
 public:
  /// Creates the data folder when missing and takes the lock without waiting. Another process
  /// (or another open in this process) holding it gives `AlreadyRunning`.
  static tl::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& dir);

  /// Asks the copy that holds the lock to show its window: writes "show" to dir/show.request,
  /// creating the folder when missing. Called by a second copy; needs no lock.
  static tl::expected<void, IoError> request_show(const std::filesystem::path& dir);

  /// True when a show request was waiting; it is consumed. Any failure (above all: no request)
  /// gives false.
  bool take_show_request() const;

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  InstanceLock(std::filesystem::path dir, UniqueFd file)
      : dir_(std::move(dir)), file_(std::move(file)) {}

  std::filesystem::path dir_;
  UniqueFd file_;
};

}  // namespace keel::core
