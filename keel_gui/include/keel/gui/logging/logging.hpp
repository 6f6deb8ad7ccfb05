#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/instance/app_paths.hpp"
#include "keel/gui/logging/daily_files.hpp"
#include "keel/gui/logging/level_filter.hpp"
#include "keel/gui/logging/log_tail.hpp"

namespace keel::gui::logging {

/// The target of lines logged through spdlog's default logger.
inline constexpr std::string_view kDefaultTarget = "keel";

/// Writes each event as one line to the daily files, with one write call and no buffering.
class DailySink final : public spdlog::sinks::sink {
 public:
  DailySink(std::shared_ptr<DailyFiles> files, LevelFilter filter)
      : files_(std::move(files)), filter_(std::move(filter)) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<DailyFiles> files_;
  LevelFilter filter_;
};

/// Hands each event's line to a tail through a `TailWriter`.
class TailSink final : public spdlog::sinks::sink {
 public:
  TailSink(LogTail& tail, LevelFilter filter) : tail_(tail), filter_(std::move(filter)) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogTail& tail_;
  LevelFilter filter_;
};

/// The sinks and filter every logger of the program shares.
struct Outputs {
  std::vector<spdlog::sink_ptr> sinks;
  LevelFilter filter;

  /// The file and tail sinks over `files` and `tail`, both filtered by `filter`.
  static Outputs make(std::shared_ptr<DailyFiles> files, LogTail& tail, LevelFilter filter);
  /// A logger for `target` over these sinks, its level set from the filter.
  std::shared_ptr<spdlog::logger> logger(std::string_view target) const;
};

/// What `init` gives back; keep it for the life of the process. Releasing it waits for a
/// write in progress on another thread.
class Handle {
 public:
  explicit Handle(std::shared_ptr<DailyFiles> files) : files_(std::move(files)) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;
  ~Handle() {
    if (files_) files_->settle();
  }
  const std::shared_ptr<DailyFiles>& files() const noexcept { return files_; }

 private:
  std::shared_ptr<DailyFiles> files_;
};

/// Sets up the program's log once, early, on the main thread: the daily files in the logs
/// folder, the process-wide tail, the level filter from `VORELAN_LOG` (default "info"), both
/// behind spdlog's default logger, a terminate hook that logs "panic: …" before the previous
/// hook runs, and the line "Vorelan Server 1.0.5 started". Errors: the logs folder + ": " + the
/// I/O error's text; "logging is already set up" on a second call. The caller reports a failure
/// on standard error and goes on without logging.
tl::expected<Handle, std::string> init(
    const core::AppPaths& paths, const core::EnvironmentSource& env = core::ProcessEnvironment{});

/// A logger whose lines carry `target` (a module path such as "keel_gui::updates"), over the
/// outputs `init` installed; before `init`, over spdlog's default sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace keel::gui::logging
