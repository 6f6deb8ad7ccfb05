/*
 * Parses a comma-separated list of log directives and answers which level applies to a target.
 * parse turns text such as "warn,keel_server=debug" into a default level and a target list sorted
 * longest first, an order level_for depends on. Text with a malformed part, or with no part at
 * all, gives no filter, and from_variable then uses a default-constructed one.
 */
#include "keel/gui/logging/level_filter.hpp"

#include <algorithm>

#include "keel/core/ascii.hpp"

namespace keel::gui::logging {
namespace {

using Level = spdlog::level::level_enum;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// None for an unknown name, which lets parse try the same word as a target.
std::optional<Level> level_named(std::string_view name) {
  struct Named {
    std::string_view name;
    Level level;
  };
  static constexpr Named kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug},  {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::err},
      {"off", Level::off},
  };
  for (const auto& n : kNames) {
    if (core::ascii::iequals(name, n.name)) return n.level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return core::ascii::is_letter(static_cast<unsigned char>(c)) ||
           core::ascii::is_digit(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// "keel_server" covers itself and "keel_server::api", not "keel_serverx".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
  LevelFilter filter;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    // For the last part comma is npos, and substr then takes all that is left.
    const auto part = trimmed(directives.substr(0, comma));
    // Empty parts are skipped, so a trailing comma does no harm.
    if (!part.empty()) {
      any = true;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Level names are tried before targets, so a bare "debug" sets the default, and a later
        // bare level replaces it. A bare "keel_server" means the same as "keel_server=trace".
        if (auto level = level_named(part)) {
          filter.default_ = *level;
        } else if (valid_target(part)) {
          filter.targets_.emplace_back(std::string(part), Level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        const auto target = trimmed(part.substr(0, eq));
        // The split is at the first "=", so "a=b=c" asks for a level named "b=c" and the whole
        // text is refused.
        const auto level = level_named(trimmed(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.targets_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest first, so the most specific directive wins; a later equal one replaces an earlier.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

LevelFilter LevelFilter::from_variable(const std::optional<std::string>& value) {
  if (value) {
    if (auto filter = parse(*value)) return *filter;
  }
  return LevelFilter{};
}

spdlog::level::level_enum LevelFilter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& entry : targets_) {
    // Shorter entries cannot beat a match already found, but entries of equal length are still
    // read: with "a=info,a=debug" the second one is taken.
    if (best != nullptr && entry.first.size() < best->first.size()) break;
    if (covers(entry.first, target)) best = &entry;
  }
  return best != nullptr ? best->second : default_;
}

spdlog::level::level_enum LevelFilter::most_verbose() const {
  auto level = default_;
  // spdlog numbers its levels upwards from trace to off, so the smallest is the most verbose.
  for (const auto& entry : targets_) level = std::min(level, entry.second);
  return level;
}

}  // namespace keel::gui::logging
