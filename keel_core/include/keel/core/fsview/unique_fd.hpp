#pragma once

#include <utility>

namespace keel::core {

/// Owns one open file descriptor and closes it when dropped. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  /// Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  /// Closes the held descriptor and reports the close's errno (0 on success). EINTR counts
  /// as success: on Linux the descriptor is released anyway.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace keel::core
