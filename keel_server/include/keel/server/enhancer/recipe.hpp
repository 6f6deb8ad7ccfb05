#pragma once

// How an enhanced stream is made, and the query text that carries it to the worker.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/settings/settings.hpp"
#include "keel/server/platform/ladder.hpp"

namespace keel::server::enhancer {

/// A plain value: copied and moved, never shared. Fields in the order of the debug text.
struct Recipe {
  /// The output is a flat picture.
  bool tv = false;
  /// Quality step, written as "q".
  std::uint8_t quality = 0;
  /// The local shader path does the work.
  bool shader = false;
  bool upscale = false;
  /// The upscaler is a neural network.
  bool neural = false;
  bool hdr = false;
  bool dolby_vision = false;
  bool deepen_blacks = false;
  /// Target picture height in lines.
  std::uint32_t max_height = 0;
  std::uint64_t audio = 0;
  bool lossless_audio = false;
  bool aac_audio = false;
  /// Passthrough sound formats; 0 for none.
  std::uint8_t audio_passthrough = 0;
  core::PictureLook look;
  bool interpolate = false;
  bool interpolate_insist = false;
  /// Frame-rate multiplier in tenths (20 = x2).
  std::uint8_t interpolate_tenths = 20;
  /// Deinterlace to the field rate.
  bool field_rate = false;
  /// Picture-subtitle track burned into the picture.
  std::optional<std::uint32_t> burn_subtitle;
  /// Encode two views (MV-HEVC) of a stereo pair.
  bool two_views = false;
  bool hdr_network_first = false;
  /// Worker slot; travels in the stream's address, not in the query.
  std::uint64_t slot = 0;
  bool av1 = false;
  /// Height the client upscales to itself.
  std::optional<std::uint32_t> client_upscale;
  /// The client lifts SDR to HDR itself.
  bool client_lift = false;
  bool compare = false;
  std::vector<platform::ladder::Rung> ladder;
  /// Starting bit rate in kbit/s from the connection fit; 0 for none.
  std::uint32_t first_kbps = 0;
  /// The source uses the PQ transfer.
  bool source_pq = false;
  /// Made on the processor by FFmpeg.
  bool cpu = false;

  /// The query text of the stream's address, without a leading "?", beginning with "tv=".
  std::string query() const;
  /// "Recipe { tv: true, quality: 4, ... }" for logs.
  std::string debug() const;

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

}  // namespace keel::server::enhancer
