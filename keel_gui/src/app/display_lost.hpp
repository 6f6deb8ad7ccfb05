#pragma once

#include <functional>

namespace keel::gui::app {

/// Installs Xlib's process-wide hook for a lost display connection. Xlib ends the process when
/// the hook returns, so the hook runs `last_words` once (the one-time shutdown) and then ends the
/// process with status 1 itself. A second thread losing the display waits for the first.
void on_display_lost(std::function<void()> last_words);

/// Removes the shutdown from the hook (the application is gone); a lost display then only ends
/// the process.
void clear_display_lost();

}  // namespace keel::gui::app
