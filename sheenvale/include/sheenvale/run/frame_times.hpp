#pragma once

#include <optional>

namespace sheenvale {

/// How close a source picture's time must be to an output time (seconds) to be shown there:
/// 0.15 of an output frame when interpolation makes in-betweens at uneven positions (a factor
/// other than twice), so a source picture a little after an output time does not take the
/// in-between's place; half an output frame otherwise.
double source_tolerance(double fps, bool interpolate, int fi_tenths);

/// The output picture at time `t` with the source pictures `cur` (shown up to `t`) and `next`
/// (absent at the title's end): nothing when `cur` itself is shown there (the title's end, or
/// `cur` + `tol` ≥ `t`), else the in-between's position from `cur` to `next` (0.5 when `next`
/// is not later than `cur`).
std::optional<double> between_position(double cur, std::optional<double> next, double t,
                                       double tol);

/// Whether the run moves on to the source picture at `next` before making output time `t`.
inline bool source_reached(double next, double t, double tol) { return next <= t + tol; }

}  // namespace sheenvale
