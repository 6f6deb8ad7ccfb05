#pragma once

#include <spdlog/formatter.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace keel::gui::logging {

/// The level as five characters, right-aligned: "TRACE", "DEBUG", " INFO", " WARN", "ERROR"
/// (critical is written as ERROR).
std::string_view level_text(spdlog::level::level_enum level) noexcept;

/// The UTC time in RFC 3339 form with six fractional digits: 2026-03-01T09:05:07.123456Z.
std::string utc_timestamp(std::int64_t unix_ns);

/// The message as it may appear in a line: invalid UTF-8 replaced, control characters escaped
/// ("\n", "\r", "\t", else "\u{1b}"), so no value can start a forged line, and the value of
/// every key=value pair whose key names a secret (…token, …password, …secret, api_key,
/// authorization and the like) replaced by "[redacted]".
std::string clean_payload(std::string_view payload);

/// The module path of a source file, the target of the lines it logs:
/// ".../keel_transport/src/serve/connection.cpp" is "keel_transport::serve::connection",
/// ".../keel_core/include/keel/core/sync/wait_list.hpp" is "keel_core::sync::wait_list"; a file
/// outside the modules gives `fallback`. Pure.
std::string module_target(std::string_view file, std::string_view fallback);

/// One log line: time, a space, the level, a space, the target, ": ", the cleaned message and
/// a line break. No colour codes, whatever the environment says.
std::string format_line(std::int64_t unix_ns, spdlog::level::level_enum level,
                        std::string_view target, std::string_view payload);

/// `format_line` as a spdlog formatter; the target is the logger's name. Stateless, so one
/// instance may serve several threads.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

}  // namespace keel::gui::logging
