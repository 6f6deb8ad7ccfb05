/*
 * Appends log bytes to one current file in a folder and, once the UTC day changes, moves that file
 * to a dated name and starts a new one. write compares the clock's day with the day of the open
 * file and, when they differ, goes through open_day_locked, which sets the finished file aside,
 * opens the current one and prunes old dated files. The descriptor and its day are one state
 * guarded by mu_, so a day change and a write from another thread cannot interleave.
 */
#include "keel/gui/logging/daily_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <vector>

#include "calendar.hpp"
#include "keel/core/text.hpp"

namespace keel::gui::logging {
namespace {

namespace fs = std::filesystem;
using core::IoError;
using core::UniqueFd;

constexpr std::string_view kDatedPrefix = "server.";
constexpr std::string_view kDatedSuffix = ".log";
// Seven characters of prefix, ten of date as in 2024-01-31 and four of suffix make 21.
constexpr std::size_t kDatedLength = 21;

// Reads errno, so it must run before any other call that could change it.
IoError last_error() { return IoError::from_errno(errno); }

// Every log file is opened without following a symlink planted in the logs folder.
UniqueFd open_no_follow(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// A single write may take fewer bytes than offered, so the loop drops what was taken and offers
// the rest.
tl::expected<void, IoError> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(last_error());
    }
    // No progress on a non-empty buffer would loop forever, so it becomes an error.
    if (n == 0) return tl::make_unexpected(IoError::of_kind(core::IoErrorKind::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Adds the current file to an existing dated one, a buffer at a time, then removes it.
tl::expected<void, IoError> append_and_remove(const fs::path& current, const fs::path& dated) {
  UniqueFd from = open_no_follow(current, O_RDONLY);
  if (!from) return tl::make_unexpected(last_error());
  UniqueFd to = open_no_follow(dated, O_WRONLY | O_APPEND);
  if (!to) return tl::make_unexpected(last_error());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto n = ::read(from.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(last_error());
    }
    if (n == 0) break;
    if (auto w = write_fully(to.get(), {buffer.data(), static_cast<std::size_t>(n)}); !w) {
      return w;
    }
  }
  // Closing can report a delayed write error, so it is checked while the current file still
  // exists; unlinking first could lose the day's lines.
  if (const int err = to.close(); err != 0) return tl::make_unexpected(IoError::from_errno(err));
  if (::unlink(current.c_str()) != 0) return tl::make_unexpected(last_error());
  return {};
}

// The UTC day of the file's last change; none when there is no such file or it lies before 1970.
std::optional<std::int64_t> file_day(const fs::path& path) {
  struct stat st {};
  // lstat reads the entry itself, so a symlink gives its own time and not that of its target.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return day_of_ms(ms);
}

}  // namespace

std::int64_t day_of_ms(std::int64_t ms) noexcept {
  // Division truncates towards zero, so -1 ms gives quotient 0 and remainder -1; the correction
  // makes that day -1 instead of day 0.
  std::int64_t day = ms / kDayMs;
  if (ms % kDayMs < 0) --day;
  return day;
}

std::string dated_log_name(std::int64_t day) {
  const auto date = detail::civil_from_days(day);
  // The zero padding gives names of fixed width, which is_dated_log_name checks and prune's
  // sorting needs.
  return fmt::format("server.{:04}-{:02}-{:02}.log", date.year, date.month, date.day);
}

bool is_dated_log_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() == kDatedLength && core::text::is_valid_utf8(name) &&
         name.starts_with(kDatedPrefix) && name.ends_with(kDatedSuffix);
}

tl::expected<std::shared_ptr<DailyFiles>, IoError> DailyFiles::open(
    fs::path folder, std::shared_ptr<const core::Clock> clock, std::size_t keep) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::make_unexpected(IoError::from_errno(ec.value()));
  std::shared_ptr<DailyFiles> files(new DailyFiles(std::move(folder), std::move(clock), keep));
  const auto today = day_of_ms(files->clock_->now_ms());
  std::lock_guard lock(files->mu_);
  // No earlier day is known at start, so a current file left by a former run is dated by its last
  // change.
  auto file = files->open_day_locked(today, std::nullopt);
  if (!file) return tl::make_unexpected(file.error());
  files->file_ = std::move(*file);
  files->day_ = today;
  return files;
}

DailyFiles::~DailyFiles() { settle(); }

std::optional<std::int64_t> DailyFiles::open_day() const {
  std::lock_guard lock(mu_);
  // There is no open file after a failed day change, because write closes the old one first.
  if (!file_) return std::nullopt;
  return day_;
}

tl::expected<UniqueFd, IoError> DailyFiles::open_day_locked(std::int64_t today,
                                                            std::optional<std::int64_t> previous) {
  const fs::path current = folder_ / kCurrentLogName;
  const auto existing = previous ? previous : file_day(current);
  // A file of today, or of a later day after the clock was set back, stays in place and is
  // appended to.
  if (existing && *existing < today) {
    const fs::path dated = folder_ / dated_log_name(*existing);
    // Never overwrite a dated file: when one exists already, the day's lines go after it.
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, dated.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        if (auto appended = append_and_remove(current, dated); !appended) {
          return tl::make_unexpected(appended.error());
        }
      } else if (errno != ENOENT) {
        // ENOENT is let through: the current file has vanished, so there is nothing to set aside
        // and a new one is created below.
        return tl::make_unexpected(last_error());
      }
    }
  }
  UniqueFd file = open_no_follow(current, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!file) return tl::make_unexpected(last_error());
  // Pruning runs at each opening, and its failures do not keep the new file from being used.
  prune();
  return file;
}

void DailyFiles::prune() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> dated;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_dated_log_name(entry->d_name)) dated.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // Besides ending early, this keeps the subtraction below from wrapping. With keep_ at 7 and nine
  // dated files, remove is 2 and indexes 0 and 1 go.
  if (dated.size() <= keep_) return;
  // Dated names sort by date, so the first ones are the oldest.
  std::sort(dated.begin(), dated.end());
  const auto remove = dated.size() - keep_;
  for (std::size_t i = 0; i < remove; ++i) {
    const fs::path path = folder_ / dated[i];
    if (::unlink(path.c_str()) != 0) {
      const auto error = last_error();
      // Reported on stderr because write calls this with mu_ held, and a log event that came back
      // into write would wait for that same mutex.
      std::fprintf(stderr, "could not delete the old log %s: %s\n", path.c_str(),
                   error.text().c_str());
    }
  }
}

tl::expected<std::size_t, IoError> DailyFiles::write(std::string_view bytes) {
  const auto day = day_of_ms(clock_->now_ms());
  std::lock_guard lock(mu_);
  if (!file_ || day_ != day) {
    std::optional<std::int64_t> previous;
    if (file_) {
      // Closed before the rename. If the opening then fails, file_ stays empty and the next write
      // tries to open again.
      file_.reset();
      previous = day_;
    }
    auto file = open_day_locked(day, previous);
    if (!file) return tl::make_unexpected(file.error());
    file_ = std::move(*file);
    day_ = day;
  }
  // May take fewer bytes than given; the count returned lets write_all send the remainder.
  const auto n = ::write(file_.get(), bytes.data(),
                         std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(INT_MAX)));
  if (n < 0) return tl::make_unexpected(last_error());
  return static_cast<std::size_t>(n);
}

bool DailyFiles::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      // An interrupted write is repeated; another error ends the loop, though earlier parts may
      // already be in the file.
      if (n.error().raw_os_error() == EINTR) continue;
      return false;
    }
    if (*n == 0) return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

}  // namespace keel::gui::logging
