#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keel::gui::logging {

/// The environment variable that sets the log level.
inline constexpr std::string_view kLevelVariable = "VORELAN_LOG";

/// Which levels each target writes. Directives are separated by commas: a level alone
/// ("debug") sets the default; "target=level" sets it for a target and everything below it
/// ("keel_server" covers "keel_server::api"); a target alone allows all its levels. Levels:
/// trace, debug, info, warn (or warning), error, off, any ASCII case. Without a default level,
/// other targets write info and above.
class LevelFilter {
 public:
  LevelFilter() = default;

  /// None when any directive does not read.
  static std::optional<LevelFilter> parse(std::string_view directives);
  /// The variable's value read, or the single directive "info" when unset or unreadable.
  static LevelFilter from_variable(const std::optional<std::string>& value);

  /// The lowest level written for `target`: the directive of the longest matching target,
  /// else the default.
  spdlog::level::level_enum level_for(std::string_view target) const;
  /// The most verbose level any directive allows: the gate of a logger whose lines carry many
  /// targets, before each line's own target is checked.
  spdlog::level::level_enum most_verbose() const;
  bool enabled(std::string_view target, spdlog::level::level_enum level) const {
    return level != spdlog::level::off && level >= level_for(target);
  }

 private:
  spdlog::level::level_enum default_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

}  // namespace keel::gui::logging
