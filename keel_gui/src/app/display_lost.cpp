// Xlib's macros (None, Status, Bool, ...) stay inside this file.
#include "display_lost.hpp"

#include <X11/Xlib.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace keel::gui::app {

namespace {

std::mutex g_mutex;
std::function<void()> g_last_words;
std::atomic<bool> g_once{false};

int lost(Display*) {
  if (g_once.exchange(true)) {
    // The first thread is already shutting down and ends the process.
    for (;;) ::pause();
  }
  spdlog::error("the connection to the display was lost: shutting down");
  std::function<void()> last_words;
  {
    std::lock_guard guard(g_mutex);
    last_words = g_last_words;
  }
  if (last_words) last_words();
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

void clear_display_lost() {
  std::lock_guard guard(g_mutex);
  g_last_words = nullptr;
}

}  // namespace keel::gui::app
