#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/decode/picture_source.hpp"
#include "sheenvale/fmp4/fmp4_writer.hpp"
#include "sheenvale/title/stream_info.hpp"

namespace sheenvale {

/// The sound of a title from a start time on, in ticks of 48 kHz on the title's time line.
/// `take` runs on the encoder's output thread, `stop` on any thread.
class SoundSource {
 public:
  virtual ~SoundSource() = default;
  /// The samples whose tick lies in [from, to) (`to` absent: to the end of the sound), waiting
  /// at most `wait_ms` for them to be read; what has not arrived by then is left out.
  virtual std::vector<SoundSample> take(std::int64_t from, std::optional<std::int64_t> to,
                                        int wait_ms) = 0;
  /// Ends reading and wakes every waiter.
  virtual void stop() = 0;
};

/// Where the run's pictures and sound come from. Each member may be empty: no pictures means
/// the decoder over the title's parts, no sound means a silent stream.
struct MediaSources {
  std::function<std::unique_ptr<PictureSource>(const StreamInfo&)> pictures;
  /// The complete audio sample-entry box of the title's sound.
  std::function<tl::expected<std::string, EnhanceError>(const StreamInfo&)> sound_entry;
  /// A reader of the title's sound from `start` seconds.
  std::function<std::unique_ptr<SoundSource>(const StreamInfo&, double start)> sound;
};

}  // namespace sheenvale
