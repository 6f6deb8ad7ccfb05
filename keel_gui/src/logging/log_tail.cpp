/*
 * Keeps the latest log lines in memory up to a limit, behind a mutex shared by writers and
 * readers. TailWriter splits its collected bytes into lines when it is destroyed and pushes those
 * that are not blank.
 */
#include "keel/gui/logging/log_tail.hpp"

#include <atomic>

#include "keel/core/text.hpp"

namespace keel::gui::logging {
namespace {

std::atomic<LogTail*> g_tail{nullptr};

}  // namespace

LogTail& LogTail::global() {
  // Made once and never released: events can arrive from threads that outlive main's locals.
  static LogTail* const tail = [] {
    auto* t = new LogTail(kLimit);
    g_tail.store(t, std::memory_order_release);
    return t;
  }();
  return *tail;
}

// The acquire load pairs with the release store in global, so a non-null pointer leads to a fully
// built tail.
LogTail* LogTail::global_if_created() noexcept { return g_tail.load(std::memory_order_acquire); }

void LogTail::push(std::string line) {
  std::lock_guard lock(mu_);
  // With a limit of zero, the next line would pop from an empty queue.
  if (limit_ == 0) return;
  if (lines_.size() >= limit_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogTail::last(std::size_t n) const {
  std::lock_guard lock(mu_);
  // Asking for more lines than are held returns all of them, oldest first, without the subtraction
  // wrapping.
  const auto skip = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end()};
}

std::size_t LogTail::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

TailWriter::~TailWriter() {
  const std::string text = core::text::to_valid_utf8(buffer_);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last piece without a line break still counts as a line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (core::text::is_blank(line)) continue;
    tail_.push(std::string(line));
  }
}

}  // namespace keel::gui::logging
