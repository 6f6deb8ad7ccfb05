#pragma once

#include <spdlog/spdlog.h>

// Logging through the program's default logger, with the calling file, so that each line's
// target is the module path of the code that logs ("keel_transport::serve::connection") and
// "VORELAN_LOG=info,keel_transport=debug" selects what it says. Same arguments as spdlog::info.
#define KEEL_LOG_AT(level, ...)                                                              \
  ::spdlog::default_logger_raw()->log(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, level, \
                                      __VA_ARGS__)
#define KEEL_TRACE(...) KEEL_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define KEEL_DEBUG(...) KEEL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define KEEL_INFO(...) KEEL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define KEEL_WARN(...) KEEL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define KEEL_ERROR(...) KEEL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define KEEL_CRITICAL(...) KEEL_LOG_AT(::spdlog::level::critical, __VA_ARGS__)
