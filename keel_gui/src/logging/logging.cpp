/*
 * Sets up logging for the process and hands out named loggers. init opens the daily files, builds
 * a file sink and a memory sink with the same filter rules, makes them the default logger's
 * outputs and installs log_panic as terminate handler. The sinks work out each event's target and
 * test it against the filter before a line is formatted. Loggers asked for before init borrow the
 * sinks of spdlog's default logger.
 */
#include "keel/gui/logging/logging.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "keel/gui/logging/line_format.hpp"

namespace keel::gui::logging {
namespace {

constexpr std::string_view kLoggingTarget = "keel_gui::logging";
constexpr std::string_view kStartLine = "Vorelan Server 1.0.5 started";

// Lines of the default logger carry the module path of the file that logged them; named
// loggers carry their name.
std::string target_of(const spdlog::details::log_msg& msg) {
  const std::string_view name{msg.logger_name.data(), msg.logger_name.size()};
  // An event logged without a source location has no filename and keeps the default target.
  if (name == kDefaultTarget && msg.source.filename != nullptr) {
    return module_target(msg.source.filename, kDefaultTarget);
  }
  return std::string(name);
}

std::int64_t unix_ns(const spdlog::details::log_msg& msg) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(msg.time.time_since_epoch()).count();
}

std::string line_of(const spdlog::details::log_msg& msg, std::string_view target) {
  return format_line(unix_ns(msg), msg.level, target, {msg.payload.data(), msg.payload.size()});
}

// The installed outputs, for loggers made after `init`.
std::mutex g_outputs_mu;
std::optional<Outputs> g_outputs;
// The transparent comparison lets find take a string_view without building a string.
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> g_loggers;
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

void log_panic() noexcept {
  std::string text = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "an exception that is not a std::exception";
    }
  }
  // This function is noexcept, so an exception from logging is swallowed to let the previous
  // handler still run.
  try {
    logger(kLoggingTarget)->error("panic: {}", text);
  } catch (...) {
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // A terminate handler must not return, so this ends the process if there was no previous handler
  // or it came back.
  std::abort();
}

}  // namespace

void DailySink::log(const spdlog::details::log_msg& msg) {
  const auto target = target_of(msg);
  if (!filter_.enabled(target, msg.level)) return;
  // A failed write loses this event; the next one tries again.
  files_->write_all(line_of(msg, target));
}

void TailSink::log(const spdlog::details::log_msg& msg) {
  const auto target = target_of(msg);
  if (!filter_.enabled(target, msg.level)) return;
  // The line reaches the tail when writer is destroyed at the end of this function.
  TailWriter writer(tail_);
  writer.write(line_of(msg, target));
}

Outputs Outputs::make(std::shared_ptr<DailyFiles> files, LogTail& tail, LevelFilter filter) {
  Outputs out;
  out.sinks.push_back(std::make_shared<DailySink>(std::move(files), filter));
  out.sinks.push_back(std::make_shared<TailSink>(tail, filter));
  // Moved last, because both sinks are built from filter above.
  out.filter = std::move(filter);
  return out;
}

std::shared_ptr<spdlog::logger> Outputs::logger(std::string_view target) const {
  auto made = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
  made->set_level(filter.level_for(target));
  // Off lies above the level of real events, so none of them triggers a flush by itself.
  made->flush_on(spdlog::level::off);
  return made;
}

tl::expected<Handle, std::string> init(const core::AppPaths& paths,
                                       const core::EnvironmentSource& env) {
  // Test and claim are one atomic step, so of two simultaneous calls one goes on and the other
  // gets the error.
  if (g_installed.exchange(true)) {
    return tl::make_unexpected(std::string("logging is already set up"));
  }
  const std::filesystem::path folder = paths.logs_dir;
  auto files = DailyFiles::open(folder, core::SystemClock::make(), kKeepDays);
  if (!files) {
    // Gives the claim back, so init can be called again after a failed opening.
    g_installed.store(false);
    return tl::make_unexpected(folder.string() + ": " + files.error().text());
  }
  LogTail& tail = LogTail::global();
  auto outputs = Outputs::make(*files, tail, LevelFilter::from_variable(env.var(kLevelVariable)));
  auto main_logger = outputs.logger(kDefaultTarget);
  // Its lines carry many targets: each is filtered in the sinks.
  main_logger->set_level(outputs.filter.most_verbose());
  {
    std::lock_guard lock(g_outputs_mu);
    g_outputs = std::move(outputs);
  }
  spdlog::set_default_logger(std::move(main_logger));
  g_previous_terminate = std::set_terminate(log_panic);
  // Comes after g_outputs is filled, so the line reaches the new sinks, and outside the lock
  // above, because logger takes the same mutex.
  logger(kLoggingTarget)->info(kStartLine);
  return Handle(*files);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  {
    // Lookup and creation share one lock, so two threads asking for the same name get the same
    // logger.
    std::lock_guard lock(g_outputs_mu);
    if (g_outputs) {
      if (auto it = g_loggers.find(target); it != g_loggers.end()) return it->second;
      auto made = g_outputs->logger(target);
      g_loggers.emplace(std::string(target), made);
      return made;
    }
  }
  // Not stored in g_loggers, so a call for the same name after init gets the installed outputs.
  const auto fallback = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(std::string(target), fallback->sinks().begin(),
                                               fallback->sinks().end());
  made->set_level(fallback->level());
  return made;
}

}  // namespace keel::gui::logging
