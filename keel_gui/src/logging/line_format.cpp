/*
 * Turns a log event into one line holding the UTC time, level, target and a payload with control
 * characters escaped and secret values replaced. format_line joins the pieces, and clean_payload
 * escapes before it redacts. module_target stands apart from that path and derives a target such
 * as "keel_server::api" from a source file's path.
 */
#include "keel/gui/logging/line_format.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "calendar.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/text.hpp"

namespace keel::gui::logging {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Keys whose values are never written: a key ending in one of these names (ASCII case ignored).
constexpr std::array<std::string_view, 10> kSecretKeyEnds = {
    "token",   "password", "passwd",        "secret",      "apikey",
    "api_key", "api-key",  "authorization", "private_key", "cookie"};
constexpr std::string_view kRedacted = "[redacted]";

// Decides how far back from "=" a key reaches; a space, quote or "&" ends it.
bool is_key_char(char c) {
  return core::ascii::is_letter(static_cast<unsigned char>(c)) ||
         core::ascii::is_digit(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool names_secret(std::string_view key) {
  for (const auto end : kSecretKeyEnds) {
    // Matching the end covers prefixed names: "access_token" and "DB_PASSWORD" count as secret,
    // "token_count" does not.
    if (core::ascii::ends_with_ci(key, end)) return true;
  }
  return false;
}

// Values end at white space or at "&" (the next pair of a query string).
bool ends_value(char c) { return c == ' ' || c == '&'; }

// Line breaks become visible escapes, so a payload cannot start a second log line.
void escape_into(std::string& out, char32_t c) {
  switch (c) {
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (core::text::is_control(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    core::text::append_utf8(out, c);
  }
}

// Copies the text and replaces the values of secret keys: "a=1 token=abc&x=2" becomes "a=1
// token=[redacted]&x=2".
std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::size_t key_start = eq;
    while (key_start > i && is_key_char(text[key_start - 1])) --key_start;
    out.append(text.substr(i, eq + 1 - i));
    i = eq + 1;
    // After an empty or harmless key the scan goes on right behind "=", so the value is searched
    // too: "q=token=abc" becomes "q=token=[redacted]".
    if (key_start == eq || !names_secret(text.substr(key_start, eq - key_start))) continue;
    std::size_t value_end = i;
    while (value_end < text.size() && !ends_value(text[value_end])) ++value_end;
    // An empty value gets no marker, so "token=&x=1" stays as it is.
    if (value_end > i) out.append(kRedacted);
    i = value_end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

// Example: "/work/keel_gui/keel_server/src/api/routes.cpp" gives "keel_server::api::routes". A
// path with no module folder gives the fallback.
std::string module_target(std::string_view file, std::string_view fallback) {
  static constexpr std::string_view kModules[] = {"keel_core", "keel_jobs", "keel_transport",
                                                  "keel_server", "keel_gui"};
  // The last module folder of the path: a clone may itself sit below a folder of that name.
  std::string_view module;
  std::size_t rest = std::string_view::npos;
  for (const auto m : kModules) {
    for (auto at = file.rfind(m); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : file.rfind(m, at - 1)) {
      const auto end = at + m.size();
      // The name must be a whole folder, so "my_keel_gui/" is passed over and the search goes on
      // to the left.
      if ((at == 0 || file[at - 1] == '/') && end < file.size() && file[end] == '/') {
        if (rest == std::string_view::npos || end + 1 > rest) {
          module = m;
          rest = end + 1;
        }
        break;
      }
    }
  }
  if (module.empty()) return std::string(fallback);
  auto path = file.substr(rest);
  if (path.starts_with("src/")) {
    path.remove_prefix(4);
  } else if (path.starts_with("include/")) {
    // include/keel/<module>/...
    path.remove_prefix(8);
    // Drops two folders, so "keel/gui/logging/x.hpp" leaves "logging/x.hpp".
    for (int i = 0; i < 2; ++i) {
      const auto slash = path.find('/');
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  // The extension is cut at a dot in the last path part; a dot in a folder name is kept here and
  // turned into "_" below.
  if (const auto dot = path.rfind('.'); dot != std::string_view::npos && path.find('/', dot) ==
                                                                            std::string_view::npos) {
    path = path.substr(0, dot);
  }
  std::string target(module);
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      target += "::";
      for (const char c : path.substr(start, slash - start)) {
        const auto u = static_cast<unsigned char>(c);
        target += core::ascii::is_letter(u) || core::ascii::is_digit(u) ? c : '_';
      }
    }
    // At the last part slash equals path.size(), so start passes the end and the loop stops.
    start = slash + 1;
  }
  return target;
}

// Shorter names are padded to five characters to keep the columns aligned.
std::string_view level_text(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string utc_timestamp(std::int64_t unix_ns) {
  // Both divisions are corrected to round down. For -1 ns this gives second -1 with 999,999,999
  // ns, then day -1 with second 86,399: 1969-12-31T23:59:59.999999Z.
  std::int64_t seconds = unix_ns / kNsPerSecond;
  std::int64_t ns = unix_ns % kNsPerSecond;
  if (ns < 0) {
    ns += kNsPerSecond;
    --seconds;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t second_of_day = seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const auto date = detail::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, ns / 1000);
}

std::string clean_payload(std::string_view payload) {
  std::string escaped;
  escaped.reserve(payload.size());
  std::size_t pos = 0;
  while (pos < payload.size()) escape_into(escaped, core::text::decode_next(payload, pos));
  // Redacting comes last because an escaped line break no longer ends a value: a secret that spans
  // two lines is replaced as a whole.
  return redact(escaped);
}

std::string format_line(std::int64_t unix_ns, spdlog::level::level_enum level,
                        std::string_view target, std::string_view payload) {
  std::string line = utc_timestamp(unix_ns);
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  line += clean_payload(payload);
  line += '\n';
  return line;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(msg.time.time_since_epoch()).count();
  // Takes the logger's name as the target, whereas DailySink and TailSink work out their own and
  // call format_line directly.
  const auto line = format_line(ns, msg.level, {msg.logger_name.data(), msg.logger_name.size()},
                                {msg.payload.data(), msg.payload.size()});
  dest.append(line.data(), line.data() + line.size());
}

}  // namespace keel::gui::logging
