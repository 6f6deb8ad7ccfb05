/*
 * Buffers input events and cuts them into frames. Pushing merges or drops events at the tail;
 * taking moves them from the front into a reused vector until one conflicts with what the frame
 * already holds. The record of changed keys and typing starts afresh on each call, so a postponed
 * event can open the next frame.
 */
#include "app/input_queue.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>

namespace keel::gui::app {

namespace {

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

// Keys and buttons that changed in the frame being taken, by a compact id (a few per frame).
class Changed {
 public:
  bool has(int id) const {
    return std::find(ids_.begin(), ids_.begin() + n_, id) != ids_.begin() + n_;
  }
  bool full() const { return n_ == ids_.size(); }
  // Requires that full() is false: the array has no room for a 33rd id.
  void add(int id) { ids_[n_++] = id; }

 private:
  std::array<int, 32> ids_{};
  std::size_t n_ = 0;
};

// Buttons are kept apart from keys: GLFW numbers both from 0.
int button_id(int button) { return -1 - button; }

}  // namespace

void InputQueue::push(const InputEvent& event) {
  using Kind = InputEvent::Kind;
  if (event.kind == Kind::Key && event.action == GLFW_REPEAT) return;
  // Only neighbours merge, so a move before a click stays apart from one after it. This precedes
  // the limit check, so a full queue still follows the pointer.
  if (event.kind == Kind::Pointer && !waiting_.empty() && waiting_.back().kind == Kind::Pointer) {
    waiting_.back() = event;
    return;
  }
  if (waiting_.size() >= kLimit) {
    ++dropped_;
    return;
  }
  waiting_.push_back(event);
}

const std::vector<InputEvent>& InputQueue::take_frame() {
  using Kind = InputEvent::Kind;
  frame_.clear();
  Changed changed;
  bool typed = false;
  bool button_changed = false;
  while (!waiting_.empty()) {
    const InputEvent& e = waiting_.front();
    bool ends_frame = false;
    switch (e.kind) {
      case Kind::Key:
      case Kind::Button: {
        const int id = e.kind == Kind::Key ? e.code : button_id(e.code);
        const bool typing = e.kind == Kind::Key && e.action == GLFW_PRESS && !is_modifier(e.code);
        // Returning before the pop leaves this event at the front. Press, character, release of
        // one key gives two frames: the first two events, then the release.
        if (changed.has(id) || changed.full() || (typing && typed)) return frame_;
        changed.add(id);
        typed = typed || typing;
        button_changed = button_changed || e.kind == Kind::Button;
        break;
      }
      case Kind::Char: {
        // The press already counted as the typing step, so its first character passes; another one
        // finds a character at the back and waits.
        const bool after_own_press = !frame_.empty() && frame_.back().kind == Kind::Key &&
                                     frame_.back().action == GLFW_PRESS &&
                                     !is_modifier(frame_.back().code);
        if (!after_own_press) {
          if (typed) return frame_;
          typed = true;
        }
        break;
      }
      case Kind::Pointer:
        if (button_changed) return frame_;
        break;
      case Kind::Focus:
        if (e.code == 0) {
          // Earlier events go out first; the next call then takes the focus loss into an empty
          // frame and stops.
          if (!frame_.empty()) return frame_;
          ends_frame = true;
        }
        break;
      case Kind::Scroll:
      case Kind::Enter:
        break;
    }
    frame_.push_back(e);
    waiting_.pop_front();
    if (ends_frame) break;
  }
  return frame_;
}

}  // namespace keel::gui::app
