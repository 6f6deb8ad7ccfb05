#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace keel::gui::updates {

/// The "update-waker" thread: every interval it calls the waker while an update is ready, so a
/// hidden window still runs a frame and ticks the updater. Destroying it stops and joins the
/// thread.
class Waker {
 public:
  Waker(std::shared_ptr<const std::atomic<bool>> ready, std::function<void()> wake,
        std::chrono::milliseconds interval);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

 private:
  void run();

  std::shared_ptr<const std::atomic<bool>> ready_;
  std::function<void()> wake_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

inline constexpr std::chrono::milliseconds kWakerInterval{60'000};

/// Starts the waker thread. When it cannot start, logs "no update waker: a parked window
/// installs only when shown" and gives none.
std::unique_ptr<Waker> spawn_waker(std::shared_ptr<const std::atomic<bool>> ready,
                                   std::function<void()> wake,
                                   std::chrono::milliseconds interval = kWakerInterval);

}  // namespace keel::gui::updates
