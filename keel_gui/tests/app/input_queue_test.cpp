/*
 * Checks how the input queue splits a burst of events into frames, so that a state change too
 * short for one frame is still seen. Small builders make the events, and one helper pushes a whole
 * list before taking frames until the queue is empty. The table of cases compares the exact split,
 * the run of taps checks that nothing is lost or reordered over many frames, and the last test
 * fills the queue past its limit.
 */
#include "app/input_queue.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keel::gui::app {
namespace {

using Kind = InputEvent::Kind;

// The builders fill InputEvent by position, so a change in the order of its fields changes what
// they build. Fields left out at the end keep their defaults.
InputEvent press(int key) { return {Kind::Key, key, 0, GLFW_PRESS}; }
InputEvent release(int key) { return {Kind::Key, key, 0, GLFW_RELEASE}; }
InputEvent repeat(int key) { return {Kind::Key, key, 0, GLFW_REPEAT}; }
InputEvent typed(char c) { return {Kind::Char, c}; }
InputEvent button(int b, int action) { return {Kind::Button, b, 0, action}; }
InputEvent pointer(double x, double y) { return {Kind::Pointer, 0, 0, 0, 0, x, y}; }
// The new state travels in the code field: 1 for gained, 0 for lost.
InputEvent focus(bool on) { return {Kind::Focus, on ? 1 : 0}; }
// The step goes in the last field, the one that holds y for a pointer event.
InputEvent wheel(double dy) { return {Kind::Scroll, 0, 0, 0, 0, 0.0, dy}; }

// The frames the queue makes of `events`, until it is empty.
std::vector<std::vector<InputEvent>> frames_of(const std::vector<InputEvent>& events) {
  InputQueue q;
  // Everything is queued before the first frame is taken, as when input piles up during a slow
  // frame.
  for (const auto& e : events) q.push(e);
  std::vector<std::vector<InputEvent>> out;
  while (!q.empty()) {
    const auto& f = q.take_frame();
    if (f.empty()) break;  // a queue that stops giving would loop for ever
    // Stores a copy, so the result doesn't depend on what the next take_frame does with the frame
    // behind `f`.
    out.push_back(f);
  }
  return out;
}

// A frame ends before an event that would change something already changed in it. With A and B
// typed quickly, release(a) can't join press(a), so it opens the second frame; press(b) and its
// character fit there too, but release(b) has to wait for a third.
TEST(InputQueue, EachFrameTakesEventsInOrderUpToOneThatWouldHideAnEarlierOne) {
  const int bs = GLFW_KEY_BACKSPACE;
  const int a = GLFW_KEY_A;
  const int b = GLFW_KEY_B;
  const int ctrl = GLFW_KEY_LEFT_CONTROL;
  using Frames = std::vector<std::vector<InputEvent>>;
  const struct {
    const char* what;
    std::vector<InputEvent> events;
    Frames frames;
  } cases[] = {
      {"a tap shorter than a frame: the press and the release each get one",
       {press(bs), release(bs)},
       {{press(bs)}, {release(bs)}}},
      {"two taps of one key: four frames",
       {press(bs), release(bs), press(bs), release(bs)},
       {{press(bs)}, {release(bs)}, {press(bs)}, {release(bs)}}},
      {"Ctrl+A tapped: the modifier is down in the frame that sees A pressed",
       {press(ctrl), press(a), release(a), release(ctrl)},
       {{press(ctrl), press(a)}, {release(a), release(ctrl)}}},
      {"a key's character goes with its press; the next key waits a frame",
       {press(a), typed('a'), release(a), press(b), typed('b'), release(b)},
       {{press(a), typed('a')}, {release(a), press(b), typed('b')}, {release(b)}}},
      {"BackSpace then a character without a press (input method): one frame each",
       {press(bs), release(bs), typed('x')},
       {{press(bs)}, {release(bs), typed('x')}}},
      {"a character then BackSpace: the text field would do them in this order anyway, but one "
       "typing step a frame keeps every case alike",
       {typed('x'), press(bs), release(bs)},
       {{typed('x')}, {press(bs)}, {release(bs)}}},
      {"key repeats are the toolkit's own business",
       {press(bs), repeat(bs), repeat(bs), release(bs)},
       {{press(bs)}, {release(bs)}}},
      {"a click shorter than a frame, where the pointer was",
       {pointer(10, 10), button(0, GLFW_PRESS), pointer(50, 50), button(0, GLFW_RELEASE)},
       {{pointer(10, 10), button(0, GLFW_PRESS)}, {pointer(50, 50), button(0, GLFW_RELEASE)}}},
      {"a double click: four frames",
       {button(0, GLFW_PRESS), button(0, GLFW_RELEASE), button(0, GLFW_PRESS),
        button(0, GLFW_RELEASE)},
       {{button(0, GLFW_PRESS)},
        {button(0, GLFW_RELEASE)},
        {button(0, GLFW_PRESS)},
        {button(0, GLFW_RELEASE)}}},
      {"a key and a button are not the same thing though both are number 0",
       {press(0), button(0, GLFW_PRESS)},
       {{press(0), button(0, GLFW_PRESS)}}},
      {"pointer moves in a row: only the last counts; wheel steps add up in one frame",
       {pointer(1, 1), pointer(2, 2), pointer(3, 3), wheel(1), wheel(1)},
       {{pointer(3, 3), wheel(1), wheel(1)}}},
      {"losing the focus clears the toolkit's keys: it goes alone",
       {press(a), focus(false), press(b), focus(true)},
       {{press(a)}, {focus(false)}, {press(b), focus(true)}}},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so this text is what tells which row failed.
    SCOPED_TRACE(c.what);
    // Compares the places of the splits as well as the events and their order.
    EXPECT_EQ(frames_of(c.events), c.frames);
  }
}

TEST(InputQueue, ARunOfTapsComesOutWholeAndInOrder) {
  // 14 BackSpace taps and a Ctrl+A between them, all before the next frame (a slow frame of a
  // large library): every press and release reaches a frame, one transition of a key a frame.
  std::vector<InputEvent> taps;
  for (int i = 0; i < 14; ++i) {
    taps.push_back(press(GLFW_KEY_BACKSPACE));
    taps.push_back(release(GLFW_KEY_BACKSPACE));
    // Comes after the seventh tap, which leaves seven taps on each side of the Ctrl+A: 32 events
    // in all.
    if (i == 6) {
      for (const auto& e : {press(GLFW_KEY_LEFT_CONTROL), press(GLFW_KEY_A), release(GLFW_KEY_A),
                            release(GLFW_KEY_LEFT_CONTROL)}) {
        taps.push_back(e);
      }
    }
  }
  const auto frames = frames_of(taps);
  std::vector<InputEvent> joined;
  int presses = 0;
  for (const auto& f : frames) {
    for (std::size_t i = 0; i < f.size(); ++i) {
      for (std::size_t j = i + 1; j < f.size(); ++j) {
        // Kind and code together identify a key. Wheel steps all have code 0 and may share a
        // frame, so this check suits only a run without them.
        EXPECT_FALSE(f[i].kind == f[j].kind && f[i].code == f[j].code)
            << "one key changes twice in a frame";
      }
      presses += f[i].code == GLFW_KEY_BACKSPACE && f[i].action == GLFW_PRESS;
    }
    joined.insert(joined.end(), f.begin(), f.end());
  }
  // Holds only because the run has no key repeats or successive pointer moves, which the queue
  // leaves out of its frames.
  EXPECT_EQ(joined, taps);
  EXPECT_EQ(presses, 14);
}

TEST(InputQueue, AFullQueueDropsNewEventsAndCountsThem) {
  InputQueue q;
  // Wheel steps are neither merged nor split over frames, so each accepted push counts as one
  // event and the three beyond the limit show up in dropped().
  for (std::size_t i = 0; i < InputQueue::kLimit + 3; ++i) q.push(wheel(1));
  EXPECT_EQ(q.size(), InputQueue::kLimit);
  EXPECT_EQ(q.dropped(), 3u);
  // Wheel steps share a frame: the whole queue drains in one.
  EXPECT_EQ(q.take_frame().size(), InputQueue::kLimit);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.take_frame().empty());
}

}  // namespace
}  // namespace keel::gui::app
