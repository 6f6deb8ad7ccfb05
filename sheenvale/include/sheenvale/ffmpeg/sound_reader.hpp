#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "sheenvale/base/enhance_error.hpp"
#include "sheenvale/ffmpeg/child.hpp"
#include "sheenvale/ffmpeg/title_probe.hpp"
#include "sheenvale/ffmpeg/tools.hpp"
#include "sheenvale/fmp4/fmp4_writer.hpp"

namespace sheenvale {

/// Sound ticks per second: the time line of sound samples.
inline constexpr std::int64_t kSoundRate = 48000;

/// ffmpeg's arguments for the sound of `part` from `start` seconds, for `length` seconds when
/// given: copied or converted by `plan`, written as fragmented MP4 stamped with the input's
/// own times.
tl::expected<std::vector<std::string>, EnhanceError> sound_arguments(const SoundPlan& plan,
                                                                     const TvPart& part,
                                                                     double start,
                                                                     std::optional<double> length);

/// ffmpeg's arguments for `seconds` of silence as the stream's sound: 48 kHz, the layout and
/// codec `plan` gives the stream (its own codec when copied), as fragmented MP4.
tl::expected<std::vector<std::string>, EnhanceError> silence_arguments(const SoundPlan& plan,
                                                                       double seconds);

/// One sample cut from an "mdat", in media units.
struct CutSample {
  std::int64_t start = 0;
  std::uint32_t duration = 0;
  std::string data;
};

/// Reads ffmpeg's fragmented MP4 box by box: the sample entry and time scale from "moov",
/// the sample timing from each "moof", the sample bytes from the "mdat" after it.
class SoundFragments {
 public:
  /// Takes one box; samples cut from an "mdat" go to `receive`.
  void take(std::string_view type, std::string_view body,
            const std::function<void(std::vector<CutSample>)>& receive);
  const std::optional<std::string>& sample_entry() const { return entry_; }
  std::uint32_t timescale() const { return timescale_; }

 private:
  struct Pending {
    std::int64_t start;
    std::uint32_t duration;
    std::uint32_t size;
  };
  void parse_moov(std::string_view body);
  void parse_moof(std::string_view body);

  std::optional<std::string> entry_;
  std::uint32_t timescale_ = 48000;
  std::uint32_t default_duration_ = 0;
  std::uint32_t default_size_ = 0;
  std::vector<Pending> pending_;
};

/// Largest box body read from the pipe; a larger size counts as a broken stream.
inline constexpr std::uint64_t kMaxSoundBox = std::uint64_t{64} << 20;

/// How a box stream read ended.
enum class BoxesEnd { Output, Receiver, Broken };

/// Splits a child's output into boxes and hands each (type, body) on until `receive` answers
/// false, the output ends, or a header is broken.
BoxesEnd read_boxes(Child& child,
                    const std::function<bool(std::string_view, std::string_view)>& receive);

/// The sample entry ffmpeg writes for this plan's sound (one second is made).
tl::expected<std::string, EnhanceError> sound_sample_entry(const SoundPlan& plan,
                                                           const TvPart& part);

/// Reads the title's sound through ffmpeg on a "sound" thread, part after part, and hands out
/// compressed samples on the 48 kHz title time line. Keeps at most 60 s ahead of the last
/// span taken. A part whose ffmpeg does not end well, or whose output breaks, is silent: the
/// rest of its span up to the next part is filled with silent samples made by ffmpeg, and the
/// next part is read. The failure reaches the takers whose span it leaves without sound (the
/// last part's, or where no silence could be made).
class SoundReader {
 public:
  SoundReader(std::vector<TvPart> parts, SoundPlan plan, double start_seconds);
  /// Stops the reader and waits for its thread (which ends its ffmpeg).
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  /// The samples starting in [from_tick, to_tick), waiting up to `wait_ms` for the reader to
  /// get there. Earlier samples are dropped. Fails, with why, when the span got no sound
  /// because the part that would have carried it could not be read.
  tl::expected<std::vector<SoundSample>, EnhanceError> take(std::int64_t from_tick,
                                                            std::int64_t to_tick, int wait_ms);
  /// Ends the reader.
  void stop();

  /// A sample group's ticks from media units (exposed for its rounding rules).
  static std::vector<SoundSample> to_ticks(std::vector<CutSample> cut, std::uint32_t timescale,
                                           std::int64_t base_tick);

 private:
  void run(double start_seconds);
  enum class PartRead { Whole, Broken, End, Failed };
  PartRead read_part(std::size_t index, double local_start);
  PartRead fill_silence(std::int64_t from_tick, std::int64_t to_tick);
  PartRead pump(
      const std::string& tool, std::vector<std::string> args,
      const std::function<std::vector<SoundSample>(std::vector<CutSample>, std::uint32_t)>& place,
      const std::function<bool()>& wanted, std::optional<EnhanceError>& not_started);
  void fail(EnhanceError error);

  const std::vector<TvPart> parts_;
  const SoundPlan plan_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SoundSample> samples_;
  std::int64_t reached_tick_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
  std::optional<EnhanceError> failure_;
  std::shared_ptr<Child> child_;
  std::int64_t ahead_ticks_ = 60 * kSoundRate;
  std::int64_t taken_tick_ = 0;
  std::thread thread_;
};

}  // namespace sheenvale
