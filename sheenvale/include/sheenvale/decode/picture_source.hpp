#pragma once

#include <memory>
#include <optional>
#include <tl/expected.hpp>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/base/picture.hpp"
#include "sheenvale/base/source_color.hpp"

namespace sheenvale {

/// One decoded picture and its time in seconds on the title's time line (the part's start
/// offset plus the picture's time within the part). The picture is shared, never changed.
struct DecodedFrame {
  std::shared_ptr<const Picture> picture;
  double pts = 0;
};

/// What the run reads pictures from. Used from one thread at a time.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  /// Positions the source at `seconds` on the title's time line; must come before `read`.
  virtual tl::expected<void, EnhanceError> seek(double seconds) = 0;
  /// The next picture in presentation order, or nothing at the end of the title.
  virtual tl::expected<std::optional<DecodedFrame>, EnhanceError> read() = 0;
  /// The source's colour; never fails (all members absent when it cannot tell).
  virtual SourceColor source_color() = 0;
  /// Seconds by which the times `read` gives lie before the pictures' times in the source, for
  /// the part the last `seek` reached (under a frame); 0 for a source that keeps them.
  virtual double start_shift() { return 0; }
};

}  // namespace sheenvale
