/*
 * Runs a thread that calls wake_ once per interval while the shared ready flag is set, until the
 * destructor stops it.
 */
#include "keel/gui/updates/waker.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "keel/core/log.hpp"

namespace keel::gui::updates {

Waker::Waker(std::shared_ptr<const std::atomic<bool>> ready, std::function<void()> wake,
             std::chrono::milliseconds interval)
    : ready_(std::move(ready)), wake_(std::move(wake)), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

Waker::~Waker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Waits for a running wake_ to return, so wake_ must not destroy its own Waker: the thread would
  // join itself.
  thread_.join();
}

void Waker::run() {
  ::pthread_setname_np(::pthread_self(), "update-waker");
  std::unique_lock lock(mutex_);
  for (;;) {
    // wait_until keeps the deadline across spurious wake-ups.
    const auto due = std::chrono::steady_clock::now() + interval_;
    if (stop_cv_.wait_until(lock, due, [this] { return stop_; })) return;
    if (!ready_->load()) continue;
    // wake_ runs unlocked so the destructor can set stop_ meanwhile; the next wait checks stop_
    // before sleeping.
    lock.unlock();
    wake_();
    lock.lock();
  }
}

std::unique_ptr<Waker> spawn_waker(std::shared_ptr<const std::atomic<bool>> ready,
                                   std::function<void()> wake, std::chrono::milliseconds interval) {
  try {
    return std::make_unique<Waker>(std::move(ready), std::move(wake), interval);
  } catch (const std::system_error& e) {
    KEEL_WARN("no update waker: a parked window installs only when shown error={}", e.what());
    return nullptr;
  }
}

}  // namespace keel::gui::updates
