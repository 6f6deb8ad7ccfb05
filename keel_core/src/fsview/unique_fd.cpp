/*
 * Closes owned descriptors: reset ignores a close error, while close returns it as an error
 * number.
 */
#include "keel/core/fsview/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace keel::core {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::close() noexcept {
  const int old = release();
  if (old < 0) return 0;
  // Linux has already freed the descriptor when close reports EINTR; a second close could hit one
  // another thread just opened.
  if (::close(old) == 0 || errno == EINTR) return 0;
  return errno;
}

}  // namespace keel::core
