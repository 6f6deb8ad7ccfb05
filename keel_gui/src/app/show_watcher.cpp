/*
 * Polls for a show request on a background thread; a hit sets the shared flag first and then asks
 * for a repaint. The thread and its owner share one block with a mutex, a condition and a stop
 * flag. Destruction sets the flag, wakes the thread and joins it, so the repaint callback must not
 * destroy the watcher.
 */
#include "keel/gui/app/show_watcher.hpp"

#include <pthread.h>

#include <system_error>

namespace keel::gui::app {

struct ShowWatcher::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

std::unique_ptr<ShowWatcher> ShowWatcher::start(std::shared_ptr<const core::InstanceLock> lock,
                                                std::shared_ptr<std::atomic<bool>> show,
                                                std::function<void()> repaint,
                                                std::chrono::milliseconds interval,
                                                const Spawn& spawn) {
  auto shared = std::make_shared<Shared>();
  // The body holds the lock only to read the folder; the claim itself stays with the caller.
  auto body = [shared, lock = std::move(lock), show = std::move(show), repaint = std::move(repaint),
               interval] {
    ::pthread_setname_np(::pthread_self(), "show-request");
    std::unique_lock guard(shared->mutex);
    while (!shared->stop) {
      // The mutex is free during the folder read and the callback, so the destructor can set stop
      // meanwhile; the wait predicate then sees it without sitting out the interval.
      guard.unlock();
      if (lock->take_show_request()) {
        show->store(true);
        if (repaint) repaint();
      }
      guard.lock();
      shared->wake.wait_for(guard, interval, [&] { return shared->stop; });
    }
  };
  std::unique_ptr<ShowWatcher> watcher(new ShowWatcher(shared));
  try {
    watcher->thread_ = spawn(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;
  }
  if (!watcher->thread_.joinable()) return nullptr;
  return watcher;
}

ShowWatcher::~ShowWatcher() {
  {
    std::lock_guard guard(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace keel::gui::app
