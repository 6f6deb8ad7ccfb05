/*
 * Decides after each measured window whether the run must get cheaper or may get dearer, one step
 * at a time. Higher ladder indices are the lighter rungs, so stepping down adds one to `rung`.
 * Three slow windows in a row force a step down, while a step up needs five windows with room, and
 * a slow window clears that count. The counts live in the adapter and carry over from call to
 * call.
 */
#include "sheenvale/run/adapter.hpp"

#include <algorithm>

#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

// The rung with its estimate scaled by what the upscaler really took.
Rung measured(Rung rung, double g) {
  if (rung.ms > 0) rung.ms *= g;
  return rung;
}

}  // namespace

Move Adapter::next(const Window& window) {
  double rate = window.seconds > 0 ? window.frames / window.seconds : 0;
  if (window.between_ms > 0) costs.between = window.between_ms;
  windows += 1;
  bool is_slow = window.seconds >= 1 && windows >= 3 && rate < fps;
  // Stages that take under 60% of a frame's time (25 ms at 24 fps) do not explain the slowness, so
  // such a window never counts towards a step down.
  bool is_held = is_slow && window.busy_ms < 600 / fps;
  held_up = is_slow && is_held;
  since_move += 1;
  slow = is_slow && !is_held ? slow + 1 : 0;
  const int count = static_cast<int>(ladder.size());

  if (slow >= 3) {
    slow = 0;
    room = 0;
    if (between && !(between_first && rung + 1 < count)) {
      if (since_move <= 10 && last_up == Move::BetweenOn) between_failed = true;
      between = false;
      why = "no more in-between frames, source frames repeated: the run made " + fmt(1, rate) +
            " frames/s of " + fmt(2, fps);
      since_move = 0;
      last_up = Move::None;
      return Move::BetweenOff;
    }
    int p = rung + 1;
    if (p >= count) {
      std::string name = rung >= 0 && rung < count ? ladder[rung].name() : "no upscaling";
      why = "under real time with " + name + ", the lightest (" + fmt(1, rate) + " frames/s of " +
            fmt(2, fps) + ")";
      return Move::None;
    }
    // A step up that fails within ten windows raises `top`, so the climb below does not return to
    // the failed rung.
    if (since_move <= 10 && last_up == Move::Up) top = std::max(top, p);
    rung = p;
    why = "stepped down to " + ladder[p].name() + ": the run made " + fmt(1, rate) +
          " frames/s of " + fmt(2, fps);
    since_move = 0;
    last_up = Move::None;
    return Move::Down;
  }
  if (is_slow) {
    room = 0;
    return Move::None;
  }
  // The minimum of twelve frames also keeps `rate` above zero for the division below.
  if (window.seconds <= 0 || window.frames < 12 || rung < 0 || rung >= count) return Move::None;

  const Rung& current = ladder[rung];
  double g = 1;
  if (current.ms > 0 && window.upscaler_ms > 0) {
    g = std::clamp(window.upscaler_ms / current.ms, 0.5, 4.0);
  }
  double m0 = frame_ms(measured(current, g), costs, hdr, between);
  double f = 1;
  // Corrects the cost model by the real frame time: 50 ms made against 40 ms modelled gives 1.25,
  // which then scales the candidate's estimate.
  if (m0 > 0 && m0 < 100000000) f = std::clamp((1000 / rate) / m0, 0.5, 4.0);

  bool can_return = interpolated && !between && !between_failed && costs.between > 0;
  Move candidate = Move::None;
  if (can_return && between_first) {
    candidate = Move::BetweenOn;
  } else if (rung - 1 >= top) {
    // A negative cost marks a rung that could not be started; it blocks the climb instead of being
    // skipped.
    if (ladder[rung - 1].ms < 0) {
      room = 0;
      return Move::None;
    }
    candidate = Move::Up;
  } else if (can_return) {
    candidate = Move::BetweenOn;
  } else {
    room = 0;
    return Move::None;
  }

  double m = candidate == Move::Up ? frame_ms(measured(ladder[rung - 1], g), costs, hdr, between)
             : current.ms < 0      ? 1000000000.0
                                   : frame_ms(measured(current, g), costs, hdr, true);
  // At 24 fps the estimate must fit in 32.1 ms of the 41.7 ms frame.
  if (f * m > 1000 / (fps * 1.3)) {
    room = 0;
    return Move::None;
  }
  room += 1;
  if (room < 5 || since_move < 5) return Move::None;
  room = 0;
  since_move = 0;
  last_up = candidate;
  std::string tail = " (" + fmt(1, rate) + " frames/s of " + fmt(2, fps) + ")";
  std::string cost = fmt(1, f * m) + " ms of " + fmt(1, 1000 / (fps * 1.15)) + " a frame with ";
  if (candidate == Move::Up) {
    rung -= 1;
    why = "stepped up to " + ladder[rung].name() + ": about " + cost + "it" + tail;
    return Move::Up;
  }
  between = true;
  why = "in-between frames again: about " + cost + "them" + tail;
  return Move::BetweenOn;
}

}  // namespace sheenvale
