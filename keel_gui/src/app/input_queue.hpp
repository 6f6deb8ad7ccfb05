#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace keel::gui::app {

/// One input event as the windowing layer reported it (GLFW's key, button and action codes).
struct InputEvent {
  enum class Kind : std::uint8_t { Key, Char, Button, Scroll, Pointer, Focus, Enter };
  Kind kind = Kind::Key;
  /// The key, the mouse button, the character's code point, or 1/0 for focus and enter.
  int code = 0;
  int scancode = 0;
  /// Press or release for keys and buttons.
  int action = 0;
  int mods = 0;
  /// The scroll offsets or the pointer's position.
  double x = 0;
  double y = 0;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

/// The window's input in arrival order, handed to the toolkit a frame's share at a time. The
/// toolkit reads the keys' and buttons' state once per frame, so a press and its release within
/// one frame would never be seen; here each frame takes events in order up to the first one that
/// would hide an earlier one:
/// - a second transition of the same key or button;
/// - a second typing step (a press of a key other than a modifier, or a character that does not
///   come straight after its key's press): the text field handles a frame's characters before
///   its keys, so "BackSpace, a" in one frame would come out as "a, BackSpace";
/// - a pointer move after a button transition (the press belongs where it happened);
/// - the loss of the window's focus, which clears the toolkit's keys at the start of the frame:
///   it goes alone.
/// Main thread only.
class InputQueue {
 public:
  /// At most this many events wait; past it, new ones are dropped (a frame that never comes).
  static constexpr std::size_t kLimit = 4096;

  /// Adds an event. Key repeats are dropped (the toolkit repeats held keys itself); a pointer
  /// move straight after another replaces it.
  void push(const InputEvent& event);
  /// The events of the next frame, oldest first; empty when none wait. The reference stays
  /// valid until the next call.
  const std::vector<InputEvent>& take_frame();

  bool empty() const noexcept { return waiting_.empty(); }
  std::size_t size() const noexcept { return waiting_.size(); }
  std::size_t dropped() const noexcept { return dropped_; }

 private:
  std::deque<InputEvent> waiting_;
  std::vector<InputEvent> frame_;
  std::size_t dropped_ = 0;
};

}  // namespace keel::gui::app
