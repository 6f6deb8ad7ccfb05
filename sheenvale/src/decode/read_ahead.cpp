/*
 * Reads pictures ahead on a worker thread into a queue of at most depth_ entries, from which
 * read() takes them in order. The inner source has no lock of its own here: seek() and
 * source_color() stop the worker before touching it and start it again afterwards.
 */
#include "sheenvale/decode/read_ahead.hpp"

namespace sheenvale {

ReadAhead::ReadAhead(std::unique_ptr<PictureSource> inner, std::size_t depth)
    : inner_(std::move(inner)), depth_(depth < 1 ? 1 : depth) {}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  // Any earlier thread must have been joined by now, as assigning over a joinable std::thread
  // terminates the program.
  thread_ = std::thread([this] { loop(); });
}

void ReadAhead::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Waits for an inner read already under way; its picture still joins the queue, which stop()
  // leaves intact.
  thread_.join();
}

void ReadAhead::loop() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || queue_.size() < depth_; });
      if (stopping_) return;
    }
    // Runs without the lock, so read() can take queued pictures during a slow decode.
    auto got = inner_->read();
    std::lock_guard lock(mu_);
    if (!got) {
      error_ = got.error();
    } else if (!*got) {
      ended_ = true;
    } else {
      queue_.push_back(std::move(**got));
    }
    cv_.notify_all();
    if (error_ || ended_) return;
  }
}

tl::expected<void, EnhanceError> ReadAhead::seek(double seconds) {
  stop();
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    ended_ = false;
    error_.reset();
  }
  auto sought = inner_->seek(seconds);
  if (!sought) return sought;
  // Asked here, while the inner source is still this thread's alone.
  shift_ = inner_->start_shift();
  opened_ = true;
  start();
  return {};
}

tl::expected<std::optional<DecodedFrame>, EnhanceError> ReadAhead::read() {
  if (!opened_) return std::optional<DecodedFrame>{};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || ended_ || error_; });
  if (!queue_.empty()) {
    DecodedFrame out = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return std::optional<DecodedFrame>{std::move(out)};
  }
  // Pictures read before a failure are handed out first; the failure then stays.
  if (error_) return tl::make_unexpected(*error_);
  return std::optional<DecodedFrame>{};
}

SourceColor ReadAhead::source_color() {
  bool was_reading = thread_.joinable();
  stop();
  SourceColor color = inner_->source_color();
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    // A worker that had reached the end or failed is not restarted, since its result still stands.
    resume = was_reading && !ended_ && !error_;
  }
  if (resume) start();
  return color;
}

}  // namespace sheenvale
