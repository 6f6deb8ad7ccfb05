/*
 * Appends timestamped lines to a log file and, when an environment variable asks for it, copies
 * them to standard error. Callers go through logf, which builds one shared Log on the first
 * message, at the path default_path picks from the environment. Each line is stamped and written
 * under the Log's mutex, so lines from several threads neither mix nor swap order. Without a path
 * or an open file the message skips the file, and logging never reports a failure to its caller.
 */
#include "sheenvale/base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace sheenvale {
namespace {

// Writes everything or gives up; a log line that cannot be written is dropped.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal arrived before any byte went out; trying again keeps the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the line, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

Log::Log(std::optional<std::filesystem::path> path) {
  if (!path) return;
  // O_APPEND moves each write to the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs this process starts.
  fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Log::line(std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // The date and time fill 19 characters, so 7 ms lands behind them as ".007".
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ms));
  std::string out(stamp);
  out += ' ';
  out += message;
  out += '\n';
  return out;
}

void Log::write(std::string_view message) {
  std::lock_guard guard(lock_);
  std::string text = line(message);
  if (fd_ >= 0) write_all(fd_, text);
  const char* copy = std::getenv("VORELAN_ENHANCE_LOG_STDERR");
  if (copy != nullptr && std::string_view(copy) == "1") write_all(STDERR_FILENO, text);
}

std::optional<std::filesystem::path> Log::default_path() {
  if (auto named = env("VORELAN_ENHANCE_LOG")) return std::filesystem::path(*named);
  std::optional<std::string> home = env("VORELAN_HOME");
  // A relative VORELAN_HOME is ignored and HOME is tried instead.
  if (home && !std::filesystem::path(*home).is_absolute()) home.reset();
  if (!home) home = env("HOME");
  if (!home) return std::nullopt;
  auto folder = std::filesystem::path(*home) / "Library" / "Logs" / "Vorelan Server";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / "enhancer.log";
}

void logf(std::string_view message) {
  // Made once, even when the first lines come from several threads at the same time.
  static Log log(Log::default_path());
  log.write(message);
}

std::string fmt(int decimals, double value) {
  if (decimals < 0) decimals = 0;
  // The first pass only measures: fmt(2, 3.14159) gives n = 4, the buffer gets 5 bytes for the
  // terminator, and resize then drops it.
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace sheenvale
