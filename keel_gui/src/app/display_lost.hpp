#pragma once

#include <functional>

namespace keel::gui::app {

/// Installs Xlib's process-wide hook for a lost display connection. Xlib ends the process when
/// the hook returns, so the hook runs `last_words` once (the one-time shutdown) and then ends the
/// process with status 1 itself. Any thread may lose the display; a second one waits for the
/// first.
void on_display_lost(std::function<void()> last_words);

/// Whether the display was lost; from then on nothing may call into the window toolkit.
bool display_gone() noexcept;

/// The program's own shutdown: while one lives, a lost display waits for it to end and then
/// only ends the process (the state is written by then, and never twice at once).
class FinalShutdown {
 public:
  FinalShutdown();
  ~FinalShutdown();
  FinalShutdown(const FinalShutdown&) = delete;
  FinalShutdown& operator=(const FinalShutdown&) = delete;
};

}  // namespace keel::gui::app
