#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sheenvale/decode/picture_source.hpp"

namespace sheenvale {

/// Reads another source ahead on a thread of its own, up to `depth` pictures, so decoding
/// overlaps with what the caller does with the pictures. The same contract as the source it
/// wraps; used from one thread at a time. The inner source is only ever used by one thread:
/// every call that touches it directly first stops the reading thread.
class ReadAhead final : public PictureSource {
 public:
  explicit ReadAhead(std::unique_ptr<PictureSource> inner, std::size_t depth = 8);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  tl::expected<void, EnhanceError> seek(double seconds) override;
  tl::expected<std::optional<DecodedFrame>, EnhanceError> read() override;
  SourceColor source_color() override;
  /// The inner source's, as it was at the last `seek`.
  double start_shift() override { return shift_; }

 private:
  void start();
  void stop();
  void loop();

  std::unique_ptr<PictureSource> inner_;
  const std::size_t depth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DecodedFrame> queue_;
  bool ended_ = false;
  bool stopping_ = false;
  bool opened_ = false;
  double shift_ = 0;
  std::optional<EnhanceError> error_;
  std::thread thread_;
};

}  // namespace sheenvale
