/*
 * Opens a regular file and serves exact byte ranges from it. The length is taken once at open and
 * each read is checked against it first, so a read either fills the whole buffer or returns an
 * error. Reads use pread, which takes its own offset and leaves the descriptor's position alone.
 */
#include "keel/core/fsview/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsview/detail.hpp"

namespace keel::core {

tl::expected<std::unique_ptr<FileSource>, IoError> FileSource::open(
    const std::filesystem::path& path) {
  auto p = fsview_detail::os_path(path);
  if (!p) return tl::make_unexpected(p.error());
  // O_NONBLOCK keeps open() from hanging on a FIFO until a writer shows up; the file type is
  // checked right after, and regular files ignore the flag.
  UniqueFd fd(::open(*p, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return tl::make_unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return tl::make_unexpected(IoError::message(IoErrorKind::InvalidInput, "not a regular file"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const auto len = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  return std::make_unique<FileSource>(std::move(fd), len);
}

tl::expected<void, IoError> FileSource::read_exact_at(std::uint64_t offset,
                                                      std::span<std::uint8_t> buf) const {
  std::uint64_t end = 0;
  // The overflow test comes first because a huge offset could otherwise wrap round to a small end
  // and pass. With len_ at 100, offset 90 and 10 bytes give end 100 and pass, while 11 bytes fail.
  if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(buf.size()), &end) || end > len_) {
    return tl::make_unexpected(
        IoError::message(IoErrorKind::UnexpectedEof, "read past the end of the file"));
  }
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::uint64_t at = offset + done;
    // Offsets beyond off_t cannot be inside a file the OS reported a size for.
    if (at > static_cast<std::uint64_t>(INT64_MAX)) {
      return tl::make_unexpected(
          IoError::message(IoErrorKind::UnexpectedEof, "read past the end of the file"));
    }
    // pread may return less than was asked for, so each turn asks for the rest: after 4 of 10
    // bytes it reads 6 more at offset + 4.
    const ssize_t n =
        ::pread(fd_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return tl::make_unexpected(IoError::message(IoErrorKind::UnexpectedEof,
                                                  "the file is shorter than when it was opened"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace keel::core
