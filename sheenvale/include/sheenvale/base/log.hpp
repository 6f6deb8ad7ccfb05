#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sheenvale {

/// One log file written line by line: "yyyy-MM-dd HH:mm:ss.SSS message\n" in local time.
/// The file is opened for appending (made when missing) and never truncated or rotated; when
/// it cannot be opened the log writes to standard error only (when asked for). Thread-safe:
/// each line is one write under one lock, in the order the lock was taken.
class Log {
 public:
  /// `path` absent: no file.
  explicit Log(std::optional<std::filesystem::path> path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  /// Writes one line; a failed write (a full disk) drops the line. Copies it to standard error
  /// when VORELAN_ENHANCE_LOG_STDERR is exactly "1", looked up at every call.
  void write(std::string_view message);
  bool has_file() const noexcept { return fd_ >= 0; }

  /// The line for `message` at the current local time.
  static std::string line(std::string_view message);
  /// The file the process log uses: VORELAN_ENHANCE_LOG when set and not empty, else
  /// "enhancer.log" in "Library/Logs/Vorelan Server" below the home folder (VORELAN_HOME when it
  /// holds an absolute path, else HOME), whose folders are made when missing.
  static std::optional<std::filesystem::path> default_path();

 private:
  std::mutex lock_;
  int fd_ = -1;
};

/// Writes one line to the process log, made from the environment at the first call. Every
/// message begins with its writer's tag ("main: ", "encoder: ", ...). Never fails.
void logf(std::string_view message);

/// `value` in fixed notation with exactly `decimals` digits after the point, rounded as printf's
/// "%.*f" rounds; 0 decimals prints no point.
std::string fmt(int decimals, double value);

}  // namespace sheenvale
