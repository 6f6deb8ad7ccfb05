/*
 * Allows one running copy per data directory by means of flock, and passes show requests between
 * copies through a small file. acquire makes the directory and returns an object that owns the
 * locked descriptor. A second copy that is turned away can call request_show, and the running one
 * picks that up with take_show_request.
 */
#include "keel/core/instance/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "keel/core/fsview/os_file_system.hpp"

namespace keel::core {
namespace {

constexpr std::string_view kLockFile = "instance.lock";
constexpr std::string_view kShowFile = "show.request";
constexpr std::string_view kShowBytes = "show";

}  // namespace

std::string InstanceLockError::text() const {
  if (kind_ == Kind::AlreadyRunning) {
    return "another copy of the app is already running with this data directory";
  }
  // io_ is read without a test, so it must be set for any kind other than AlreadyRunning.
  return "could not take the single-instance lock: " + io_->text();
}

tl::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(
    const std::filesystem::path& dir) {
  if (auto made = OsFileSystem().create_dir_all(dir); !made) {
    return tl::make_unexpected(InstanceLockError::io(made.error()));
  }
  const auto path = dir / kLockFile;
  // A link planted as the lock file would make us create a file wherever it points.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
  if (!fd) return tl::make_unexpected(InstanceLockError::io(IoError::from_errno(errno)));
  // The lock belongs to the open descriptor, not to the file's existence, so a file left behind by
  // a crash does not block the next start. LOCK_NB gives an answer at once instead of waiting for
  // the other copy to end.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return tl::make_unexpected(InstanceLockError::already_running());
    return tl::make_unexpected(InstanceLockError::io(IoError::from_errno(errno)));
  }
  // The descriptor has to live as long as the result, since closing it gives up the lock.
  return InstanceLock(dir, std::move(fd));
}

tl::expected<void, IoError> InstanceLock::request_show(const std::filesystem::path& dir) {
  if (auto made = OsFileSystem().create_dir_all(dir); !made) return made;
  const auto path = dir / kShowFile;
  // Truncating through a planted link would damage its target, so links are not followed.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
  if (!fd) return tl::make_unexpected(IoError::from_errno(errno));
  std::size_t done = 0;
  while (done < kShowBytes.size()) {
    const ssize_t n = ::write(fd.get(), kShowBytes.data() + done, kShowBytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return tl::make_unexpected(
          IoError::message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int err = fd.close(); err != 0) return tl::make_unexpected(IoError::from_errno(err));
  return {};
}

// Removing the file both tests for a request and clears it, so several requests made before this
// call count as one. A failure of any kind reads as no request.
bool InstanceLock::take_show_request() const { return ::unlink((dir_ / kShowFile).c_str()) == 0; }

}  // namespace keel::core
