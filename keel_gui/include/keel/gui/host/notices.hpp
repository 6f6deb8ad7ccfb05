#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keel::gui {

enum class NoticeKind : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

/// A sentence for the window's notice strip.
struct Notice {
  std::string text;
  NoticeKind kind = NoticeKind::Info;
  friend bool operator==(const Notice&, const Notice&) = default;
};

/// The newest notices (at most 5, oldest first) and the refusal text of the last settings
/// change. Each has its own lock, held only to copy. Safe from any thread.
class Notices {
 public:
  static constexpr std::size_t kCapacity = 5;

  /// Appends, unless the newest notice has the same kind and text; the oldest goes when full.
  void push(Notice notice);
  void push(NoticeKind kind, std::string text) { push(Notice{std::move(text), kind}); }
  /// None: the last change went through.
  void set_settings_error(std::optional<std::string> text);

  std::vector<Notice> list() const;
  std::optional<std::string> settings_error() const;
  /// Empties the list and forgets the refusal (the dismiss command).
  void dismiss();

 private:
  mutable std::mutex list_mu_;
  std::vector<Notice> list_;
  mutable std::mutex error_mu_;
  std::optional<std::string> settings_error_;
};

}  // namespace keel::gui
