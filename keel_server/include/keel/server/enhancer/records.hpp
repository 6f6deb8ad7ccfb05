#pragma once

// The JSON bodies of a play request and of its stop notice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"
#include "keel/server/platform/device.hpp"

namespace keel::server::enhancer {

/// Why a body could not be read.
struct RecordError {
  enum class Kind {
    /// The text is not JSON.
    Syntax,
    /// JSON of the wrong shape: a missing or repeated key, a value of the wrong type.
    Shape,
  };
  Kind kind = Kind::Shape;
  /// The keys leading to the fault, joined by "." ("device.class"); empty for the whole body.
  /// A missing key is reported at the object that lacks it.
  std::string path;
  /// The JSON reader's description ("missing field `class`", "invalid type: ...").
  std::string message;

  /// path, ": " and the message; the message alone without a path.
  std::string text() const;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

/// The screen that will play.
struct DeviceRequest {
  std::optional<std::string> id;
  std::optional<std::string> name;
  /// The JSON key "class": "tv", "immersive", or anything else for another flat screen.
  std::string device_class;
  bool hdr10 = false;
  bool dolby_vision = false;
  bool hdr10_plus = false;

  /// Reads the object (or the array of its values in key order). Keys are case-sensitive;
  /// unknown keys are ignored; null counts as missing for `id` and `name`.
  static tl::expected<DeviceRequest, RecordError> from_json(const core::json::Value& value);

  /// The profile of this screen with the client's preferences `prefs` (any JSON value): they
  /// are read as a Jellyfin client's under "Vorelan", and an "Off" of true turns enhancement
  /// off. The client is "Vorelan"; the AV1 flags stay false.
  platform::DeviceProfile profile(const core::json::Value& prefs) const;

  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};

/// Body of POST /v1/play.
struct PlayRequest {
  /// A library item id or a remote title.
  std::string item;
  /// Where playback will start, in seconds.
  std::optional<double> start_sec;
  /// The audio track the client wants.
  std::optional<std::uint64_t> audio;
  DeviceRequest device;
  /// The screen's preferences as the client keeps them; null when absent.
  core::json::Value prefs;

  static tl::expected<PlayRequest, RecordError> from_json(const core::json::Value& value);
  /// Reads a body text; a key given twice in one object is refused.
  static tl::expected<PlayRequest, RecordError> parse(std::string_view text);

  /// The subtitle track an enhanced stream burns in: the preferences' "BurnSubtitle" when it is
  /// a whole number from 0 to 4294967295.
  std::optional<std::uint32_t> burn_subtitle() const;

  friend bool operator==(const PlayRequest&, const PlayRequest&) = default;
};

/// Body of POST /v1/play/stopped.
struct StoppedRequest {
  /// The `id` of the screen whose playback ended.
  std::string device;

  static tl::expected<StoppedRequest, RecordError> from_json(const core::json::Value& value);
  static tl::expected<StoppedRequest, RecordError> parse(std::string_view text);

  friend bool operator==(const StoppedRequest&, const StoppedRequest&) = default;
};

}  // namespace keel::server::enhancer
