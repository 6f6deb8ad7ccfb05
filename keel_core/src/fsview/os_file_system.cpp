/*
 * Implements the file system operations on top of POSIX calls and reports failures as IoError
 * values made from errno. Paths pass through os_path before they reach the system, and both
 * directory listing and single lookups get their fields from stat_at, which describes a link
 * itself and not its target. Whole files are read under a size cap. They are replaced through a
 * temporary file that is written, synchronised, closed and renamed, in that order.
 */
#include "keel/core/fsview/os_file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "fsview/detail.hpp"
#include "keel/core/fsview/file_source.hpp"
#include "keel/core/log.hpp"

namespace keel::core {
namespace fsview_detail {

// The C calls stop at the first NUL, so a name holding one would reach a different file. The
// returned pointer refers to the path's own storage: the path must outlive it and stay unchanged
// meanwhile.
tl::expected<const char*, IoError> os_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.find('\0') != std::string::npos) {
    return tl::make_unexpected(
        IoError::message(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  return s.c_str();
}

// Attempts count from 1. A rename that stays denied is called 5 times with 4 waits of 20 ms
// between, so the last error comes back after about 80 ms. Taking the wait as a function lets a
// caller replace the real sleep.
tl::expected<void, IoError> rename_with_retry(
    const std::function<tl::expected<void, IoError>()>& rename_once,
    const std::function<void(std::chrono::milliseconds)>& wait) {
  for (int attempt = 1;; ++attempt) {
    auto r = rename_once();
    if (r || r.error().kind() != IoErrorKind::PermissionDenied || attempt >= kRenameAttempts) {
      return r;
    }
    wait(kRenameRetryDelay);
  }
}

}  // namespace fsview_detail

namespace {

using fsview_detail::os_path;

tl::unexpected<IoError> os_error(int err) { return tl::make_unexpected(IoError::from_errno(err)); }

FsKind kind_of_mode(unsigned mode) {
  if (S_ISDIR(mode)) return FsKind::Dir;
  if (S_ISLNK(mode)) return FsKind::Symlink;
  if (S_ISREG(mode)) return FsKind::File;
  return FsKind::Other;
}

// The fields of both records, from one statx (or fstatat where statx is missing).
struct RawStat {
  std::optional<std::int64_t> mtime_ms;
  // Empty when the file system reports no birth time, and after the fstatat fallback.
  std::optional<std::int64_t> birth_ms;
  std::uint64_t size = 0;
  FsKind kind = FsKind::Other;
};

// The name is resolved against dirfd; with AT_FDCWD that is the working directory, and an absolute
// path ignores dirfd.
tl::expected<RawStat, IoError> stat_at(int dirfd, const char* name) {
  RawStat out;
  struct statx sx {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &sx) == 0) {
    out.kind = kind_of_mode(sx.stx_mode);
    out.size = sx.stx_size;
    // The kernel leaves out the mask bit of a field it could not supply. Without this test the
    // zeroed field would pass for a real time in 1970.
    if (sx.stx_mask & STATX_MTIME) {
      out.mtime_ms = ms_from_os_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    }
    if (sx.stx_mask & STATX_BTIME) {
      out.birth_ms = ms_from_os_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    }
    return out;
  }
  // Just these two errors lead to the fallback. Others, such as ENOENT, go to the caller, and
  // read_dir relies on that to notice deleted entries.
  if (errno != ENOSYS && errno != EPERM) return os_error(errno);
  // Kernels or sandboxes without statx: no birth time.
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  out.kind = kind_of_mode(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  out.mtime_ms = ms_from_os_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return out;
}

// Full synchronisation of an open descriptor; Linux has no F_FULLFSYNC, fsync is the barrier.
int sync_fd(int fd) {
  // The result is an error number, with 0 for success, so callers need not read errno afterwards.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// write may take less than it was given, so the loop goes on from the first unwritten byte. A
// count of zero is made an error, as retrying it could loop for ever.
tl::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) {
      return tl::make_unexpected(
          IoError::message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// stat follows links, so a link to a folder counts as a folder here, unlike in stat_at.
bool is_dir(const char* p) {
  struct stat st {};
  return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_file_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

// Rounds to the nearest millisecond, halves upward, and clamps to the int64 range on overflow. For
// sec -1 and nsec 999,500,000, part is 1,000,000,000, q is 1000 and whole is -1000, which gives 0.
std::int64_t ms_from_os_time(std::int64_t sec, std::int64_t nsec) noexcept {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // sec * 10^9 is a whole number of milliseconds, so only the nanoseconds need rounding:
  // floor((sec * 10^9 + nsec + 500000) / 10^6) = sec * 1000 + floor((nsec + 500000) / 10^6).
  std::int64_t part = 0;
  if (__builtin_add_overflow(nsec, std::int64_t{500'000}, &part)) return hi;
  std::int64_t q = part / 1'000'000;
  // Integer division cuts toward zero, but a floor is needed. A part of -1,500,000 first gives -1
  // and is corrected to -2.
  if (part % 1'000'000 != 0 && part < 0) --q;
  std::int64_t whole = 0;
  if (__builtin_mul_overflow(sec, std::int64_t{1000}, &whole)) return sec < 0 ? lo : hi;
  std::int64_t ms = 0;
  // whole is in range by now, so the sign of q tells which end was crossed.
  if (__builtin_add_overflow(whole, q, &ms)) return q < 0 ? lo : hi;
  return ms;
}

tl::expected<std::vector<FsEntry>, IoError> OsFileSystem::read_dir(
    const std::filesystem::path& dir) const {
  auto p = os_path(dir);
  if (!p) return tl::make_unexpected(p.error());
  const int fd = ::open(*p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  // After fdopendir succeeds the stream owns the descriptor, and closedir closes both; a separate
  // close of fd would be a double close.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);

  std::vector<FsEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared on each turn because stat_at may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Looking the entry up through the open directory keeps it tied to the folder being listed,
    // even if that folder is renamed meanwhile.
    auto st = stat_at(::dirfd(d), e->d_name);
    if (!st) {
      // Deleted since the listing began.
      if (st.error().kind() == IoErrorKind::NotFound) continue;
      return tl::make_unexpected(st.error());
    }
    out.push_back(FsEntry{st->mtime_ms, st->birth_ms, e->d_name, st->size, false, st->kind});
  }
  return out;
}

tl::expected<FsMetadata, IoError> OsFileSystem::metadata(const std::filesystem::path& path) const {
  auto p = os_path(path);
  if (!p) return tl::make_unexpected(p.error());
  auto st = stat_at(AT_FDCWD, *p);
  if (!st) return tl::make_unexpected(st.error());
  // A missing modification time becomes 0 here, while read_dir passes it on as empty.
  return FsMetadata{st->birth_ms, st->size, st->mtime_ms.value_or(0), false, st->kind};
}

tl::expected<std::filesystem::path, IoError> OsFileSystem::canonicalize(
    const std::filesystem::path& path) const {
  auto p = os_path(path);
  if (!p) return tl::make_unexpected(p.error());
  // realpath allocates the result with malloc when given a null buffer, so it has to go back
  // through free. It also fails when the path does not exist.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(*p, nullptr), &std::free);
  if (!real) return os_error(errno);
  return std::filesystem::path(real.get());
}

tl::expected<RangeSourcePtr, IoError> OsFileSystem::open_read(
    const std::filesystem::path& path) const {
  auto src = FileSource::open(path);
  if (!src) return tl::make_unexpected(src.error());
  return RangeSourcePtr(std::move(*src));
}

// Tests that the file opens as a regular file right now; the source is dropped on return, which
// closes it again.
tl::expected<void, IoError> OsFileSystem::settle_open_test(
    const std::filesystem::path& path) const {
  auto src = FileSource::open(path);
  if (!src) return tl::make_unexpected(src.error());
  return {};
}

tl::expected<std::vector<std::uint8_t>, IoError> OsFileSystem::read_file(
    const std::filesystem::path& path, std::uint64_t cap) const {
  auto p = os_path(path);
  if (!p) return tl::make_unexpected(p.error());
  // Non-blocking open so a FIFO cannot hang the caller; reads below block as usual.
  UniqueFd fd(::open(*p, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  const auto too_large = [] {
    return tl::make_unexpected(IoError::message(IoErrorKind::InvalidData, "file too large"));
  };
  const auto reported = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  // Refusing by the reported size comes before the allocation below, so an oversized file costs no
  // memory.
  if (reported > cap) return too_large();

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // One byte past the cap is enough to tell a file of exactly cap bytes from a larger one. At the
  // maximum cap the addition would wrap to 0 and nothing would be read.
  const std::uint64_t limit = cap == kMax ? kMax : cap + 1;
  // Read straight into the result, sized as the file was found: a 64 KiB chunk on the stack
  // left its pages resident on every thread that read a file. Past that size (a file still
  // growing) a small spill reads on, up to the cap and one byte beyond it.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(reported));
  std::size_t got = 0;
  std::array<std::uint8_t, 4096> spill;
  while (got < limit) {
    // With 10 bytes reported and a cap of 12, limit is 13: the first read asks for 10 bytes into
    // out, later ones for at most 3 into spill. Reaching 13 means too large. A file that reports
    // size 0 is read through spill from the start.
    const bool in_room = got < out.size();
    const std::uint64_t room = limit - got;
    std::uint8_t* at = in_room ? out.data() + got : spill.data();
    const std::size_t want =
        in_room ? out.size() - got
                : (room < spill.size() ? static_cast<std::size_t>(room) : spill.size());
    const ssize_t n = ::read(fd.get(), at, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (!in_room) out.insert(out.end(), spill.data(), spill.data() + n);
    got += static_cast<std::size_t>(n);
  }
  // Drops the unused zero bytes at the end when the file turned out shorter than reported.
  out.resize(got);
  if (out.size() > cap) return too_large();
  return out;
}

// Until the rename, the old file stays untouched under its name. The data is synchronised before
// the rename, since otherwise a crash could leave the name pointing at incomplete content. The
// process umask can still take bits away from mode.
tl::expected<void, IoError> OsFileSystem::write_atomic(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::uint32_t mode) const {
  if (!has_file_name(path)) {
    return tl::make_unexpected(
        IoError::message(IoErrorKind::InvalidInput, "a file path needs a file name"));
  }
  auto target = os_path(path);
  if (!target) return tl::make_unexpected(target.error());
  std::filesystem::path tmp_path = path;
  tmp_path += ".tmp";
  const char* tmp = tmp_path.c_str();

  // A stale temporary file (or a link planted in its place) is removed, then the file is
  // created fresh: O_EXCL|O_NOFOLLOW never opens anything that was already there.
  if (::unlink(tmp) != 0 && errno != ENOENT) return os_error(errno);
  UniqueFd fd(::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode & 07777)));
  if (!fd) return os_error(errno);

  auto written = [&]() -> tl::expected<void, IoError> {
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    if (const int err = sync_fd(fd.get()); err != 0) return os_error(err);
    // Some file systems report a write error only at close, so its result is checked before the
    // old file is replaced.
    if (const int err = fd.close(); err != 0) return os_error(err);
    return fsview_detail::rename_with_retry(
        [&]() -> tl::expected<void, IoError> {
          if (::rename(tmp, *target) != 0) return os_error(errno);
          return {};
        },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  }();
  if (!written) {
    // The failure may have come before or after the close; reset does nothing when the descriptor
    // has already been given up.
    fd.reset();
    ::unlink(tmp);
    return written;
  }

  // Make the rename itself durable. The new file is in place either way, so a failure here is
  // only worth a warning.
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int err = dir ? sync_fd(dir.get()) : errno;
    if (err != 0) {
      KEEL_WARN("could not synchronise the folder after replacing a file file={} err={}",
                   path.string(), IoError::from_errno(err).text());
    }
  }
  return {};
}

// Tries the innermost folder first and goes up only on ENOENT, so an existing parent costs no
// extra calls. For /a/b/c with just /a present, c fails, the recursive call makes b, and c is
// tried again.
tl::expected<void, IoError> OsFileSystem::create_dir_all(const std::filesystem::path& dir) const {
  if (dir.empty()) return {};
  auto p = os_path(dir);
  if (!p) return tl::make_unexpected(p.error());
  if (::mkdir(*p, 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    // Ends the recursion at a single relative name or at the root, where there is no further
    // parent to make.
    if (parent.empty() || parent == dir) return os_error(err);
    if (auto r = create_dir_all(parent); !r) return r;
    if (::mkdir(*p, 0777) == 0) return {};
    err = errno;
  }
  // Someone else may have made it meanwhile; only a folder counts.
  if (is_dir(*p)) return {};
  return os_error(err);
}

tl::expected<void, IoError> OsFileSystem::remove_file(const std::filesystem::path& path) const {
  auto p = os_path(path);
  if (!p) return tl::make_unexpected(p.error());
  // unlink removes a link itself and leaves its target alone.
  if (::unlink(*p) != 0) return os_error(errno);
  return {};
}

tl::expected<void, IoError> OsFileSystem::rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) const {
  auto a = os_path(from);
  if (!a) return tl::make_unexpected(a.error());
  auto b = os_path(to);
  if (!b) return tl::make_unexpected(b.error());
  // An existing file at the destination is replaced without an error, so callers that must keep it
  // have to check first.
  if (::rename(*a, *b) != 0) return os_error(errno);
  return {};
}

}  // namespace keel::core
