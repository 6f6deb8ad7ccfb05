// Xlib's macros (None, Status, Bool, ...) stay inside this file.
#include "display_lost.hpp"

#include "keel/core/log.hpp"
#include <X11/Xlib.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace keel::gui::app {

namespace {

// Held while the last words or the program's own shutdown run.
std::mutex g_mutex;
std::function<void()> g_last_words;
std::atomic<bool> g_gone{false};
std::atomic<bool> g_once{false};

int lost(Display*) {
  g_gone.store(true);
  if (g_once.exchange(true)) {
    // The first thread is shutting down and ends the process.
    for (;;) ::pause();
  }
  KEEL_ERROR("the connection to the display was lost: shutting down");
  {
    std::lock_guard guard(g_mutex);
    if (g_last_words) g_last_words();
  }
  spdlog::default_logger()->flush();
  std::fputs("Error: the connection to the display was lost\n", stderr);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

void on_display_lost(std::function<void()> last_words) {
  {
    std::lock_guard guard(g_mutex);
    g_last_words = std::move(last_words);
  }
  XSetIOErrorHandler(lost);
}

bool display_gone() noexcept { return g_gone.load(); }

FinalShutdown::FinalShutdown() {
  g_mutex.lock();
  g_last_words = nullptr;
}

FinalShutdown::~FinalShutdown() { g_mutex.unlock(); }

}  // namespace keel::gui::app
