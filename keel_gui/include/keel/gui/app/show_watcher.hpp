#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "keel/core/instance/instance_lock.hpp"

namespace keel::gui::app {

/// The "show-request" thread: once a second it looks for a show request of a second launch;
/// when one was there it sets the show flag and asks for a frame. Destroying it stops the
/// thread and waits for it.
class ShowWatcher {
 public:
  /// Starts a thread; the function object receives the thread body. Tests give one that fails.
  using Spawn = std::function<std::thread(std::function<void()>)>;
  static std::thread spawn_thread(std::function<void()> body) {
    return std::thread(std::move(body));
  }

  /// Starts the watcher over the lock's data folder. The lock stays with the caller whatever
  /// happens: the instance claim must last as long as the program runs, watcher or not. None
  /// when the thread cannot start.
  static std::unique_ptr<ShowWatcher> start(
      std::shared_ptr<const core::InstanceLock> lock, std::shared_ptr<std::atomic<bool>> show,
      std::function<void()> repaint, std::chrono::milliseconds interval = std::chrono::seconds(1),
      const Spawn& spawn = spawn_thread);

  ~ShowWatcher();
  ShowWatcher(const ShowWatcher&) = delete;
  ShowWatcher& operator=(const ShowWatcher&) = delete;

  struct Shared;

 private:
  explicit ShowWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace keel::gui::app
