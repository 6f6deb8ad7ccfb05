#pragma once

#include <string>
#include <vector>

#include "sheenvale/title/rung.hpp"

namespace sheenvale {

/// One answer of the adapter, in this order.
enum class Move { None, BetweenOff, Down, Up, BetweenOn };

/// One measuring window of the running pipeline.
struct Window {
  /// Wall-clock length.
  double seconds = 0;
  int frames = 0;
  /// The upscaler's mean ms a picture; 0 when not measured.
  double upscaler_ms = 0;
  /// Ms a picture in which the pipeline was busy.
  double busy_ms = 0;
  /// Ms an in-between picture; 0 or less when none were made.
  double between_ms = 0;
};

/// Corrects the planned rung while a stream runs: down after three slow windows in a row, up
/// only after five fitting windows that follow five without a move; a climb that fails soon
/// lowers the ceiling for good. One per run, used by the pipeline thread only.
struct Adapter {
  std::vector<Rung> ladder;
  FrameCosts costs;
  bool hdr = false;
  /// The smallest ladder index that may be climbed to; only grows.
  int top = 0;
  int rung = 0;
  bool interpolated = false;
  bool between = false;
  bool between_failed = false;
  bool between_first = false;
  /// The last window was slow for reasons outside the pipeline.
  bool held_up = false;
  double fps = 24;
  int slow = 0;
  int room = 0;
  int since_move = 0;
  int windows = 0;
  Move last_up = Move::None;
  std::string why;

  /// One adaptation step; sets `why` when it decides something worth logging.
  Move next(const Window& window);
};

}  // namespace sheenvale
