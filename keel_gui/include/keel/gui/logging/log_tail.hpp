#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace keel::gui::logging {

/// The recent log lines the window shows: whole lines without their line break, never blank,
/// the oldest dropped past the limit. Thread-safe.
class LogTail {
 public:
  static constexpr std::size_t kLimit = 500;

  explicit LogTail(std::size_t limit = kLimit) : limit_(limit) {}
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  /// The process-wide tail, created empty on first use and never released.
  static LogTail& global();
  /// The process-wide tail, or nullptr while logging never asked for it.
  static LogTail* global_if_created() noexcept;

  /// Appends one line unchanged, dropping the oldest when full.
  void push(std::string line);
  /// The newest min(n, stored) lines, oldest first, as copies.
  std::vector<std::string> last(std::size_t n) const;
  std::size_t size() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

/// Collects the bytes of one formatted event and hands its lines to the tail when released:
/// decoded as UTF-8 (invalid sequences replaced), split at "\n" (a "\r" before it removed),
/// lines that are blank after trimming white space left out, the others stored untrimmed.
class TailWriter {
 public:
  explicit TailWriter(LogTail& tail) : tail_(tail) {}
  TailWriter(const TailWriter&) = delete;
  TailWriter& operator=(const TailWriter&) = delete;
  ~TailWriter();

  void write(std::string_view bytes) { buffer_.append(bytes); }

 private:
  LogTail& tail_;
  std::string buffer_;
};

}  // namespace keel::gui::logging
