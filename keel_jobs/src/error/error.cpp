/*
 * Builds the error values that job code passes around and turns raw tool output into short
 * reasons. The factories set a kind together with the fields that text() reads for that kind, so
 * the two have to change together. reason_text() is the separate path for text that comes from a
 * tool: it picks one line, strips what is specific to this file or this run, and caps the length,
 * which lets the same failure read the same on different files and runs.
 */
#include "keel/jobs/error/error.hpp"

#include <algorithm>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/text.hpp"

namespace keel::jobs::error {

Error Error::not_implemented(std::string owner) {
  Error e(ErrorKind::NotImplemented);
  e.name_ = std::move(owner);
  return e;
}

Error Error::spawn(core::IoError cause, std::string tool) {
  Error e(ErrorKind::Spawn);
  e.io_ = std::move(cause);
  e.name_ = std::move(tool);
  return e;
}

Error Error::exited(std::string status, std::string tool, std::string message) {
  Error e(ErrorKind::Exited);
  e.status_ = std::move(status);
  e.name_ = std::move(tool);
  e.message_ = std::move(message);
  return e;
}

Error Error::non_utf8_output(std::string tool) {
  Error e(ErrorKind::NonUtf8Output);
  e.name_ = std::move(tool);
  return e;
}

Error Error::cancelled() { return Error(ErrorKind::Cancelled); }

Error Error::timed_out(std::uint64_t seconds) {
  Error e(ErrorKind::TimedOut);
  e.seconds_ = seconds;
  return e;
}

// Rounds up to whole seconds, so a limit of 1500 ms is reported as 2 s and one of 200 ms as 1 s,
// not 0 s. A negative limit becomes 0, because the cast to unsigned would otherwise turn it into a
// huge number.
Error Error::timed_out_after(std::chrono::nanoseconds limit) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return timed_out(s < 0 ? 0 : static_cast<std::uint64_t>(s));
}

Error Error::tools_missing() { return Error(ErrorKind::ToolsMissing); }

Error Error::io(core::IoError cause) {
  Error e(ErrorKind::Io);
  e.io_ = std::move(cause);
  return e;
}

Error Error::core(core::Error cause) {
  Error e(ErrorKind::CoreError);
  e.core_ = std::move(cause);
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::NotImplemented:
      return "not implemented yet (owner: " + name_ + ")";
    case ErrorKind::Spawn:
      return "could not start `" + name_ + "`: " + (io_ ? io_->text() : std::string());
    case ErrorKind::Exited:
      return "`" + name_ + "` exited with " + status_ + ": " + message_;
    case ErrorKind::NonUtf8Output:
      return "`" + name_ + "` printed non-UTF-8 output";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::TimedOut:
      return "timed out after " + std::to_string(seconds_) + " s";
    case ErrorKind::ToolsMissing:
      return "ffmpeg/ffprobe not found";
    case ErrorKind::Io:
      return "i/o error: " + (io_ ? io_->text() : std::string());
    case ErrorKind::CoreError:
      return core_ ? core_->text() : std::string();
  }
  // Reached only if kind_ holds a value outside the cases above; the switch has no default.
  return {};
}

namespace {

bool is_reason_edge(char32_t c) {
  switch (c) {
    case U':':
    case U';':
    case U',':
    case U'"':
    case U'\'':
    case U'`':
      return true;
    default:
      return core::text::is_white_space(c);
  }
}

// Returns the line already trimmed, or an empty string if each line is blank. For "\r\n  \nbad
// header\r\n" the first two lines trim to nothing and the result is "bad header". Without a final
// newline, find() gives npos and substr() takes the whole rest.
std::string first_non_blank_line(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string trimmed = core::text::trim_white_space(line);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// `what` must not be empty: an empty string is found at the same place again after erasing
// nothing, and the loop would never end. reason_text() keeps empty strings out of its list for
// that reason.
void erase_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.erase(at, what.size());
  }
}

}  // namespace

// ffmpeg prefixes its log lines with "[h264 @ 0x55d0c8a1b2c0] "; the address differs on every
// run, so the same failure would read as a new one each time.
std::string without_log_addresses(std::string_view text) {
  constexpr std::string_view kAt = " @ 0x";
  std::string s(text);
  for (auto at = s.find(kAt); at != std::string::npos; at = s.find(kAt, at)) {
    auto end = at + kAt.size();
    while (end < s.size() && core::ascii::is_hex_digit(s[end])) ++end;
    // Erases only a complete address, at least one hex digit followed by the closing bracket, so
    // "[h264 @ 0x55d0] bad" becomes "[h264] bad". Other text with " @ 0x" in it stays, and the
    // search moves past it.
    if (end > at + kAt.size() && end < s.size() && s[end] == ']') {
      s.erase(at, end - at);
    } else {
      at += kAt.size();
    }
  }
  return s;
}

// Invalid UTF-8 is replaced before the line is searched, and the paths get the same treatment, so
// that a path with odd bytes still matches its copy in the message. The fallback is used when
// nothing but white space and edge punctuation remains.
std::string reason_text(std::string_view text, const std::vector<std::filesystem::path>& paths,
                        std::string_view fallback) {
  std::string line = first_non_blank_line(core::text::to_valid_utf8(text));

  std::vector<std::string> removals;
  for (const auto& p : paths) {
    std::string unchanged = core::text::to_valid_utf8(p.native());
    std::string forward = unchanged;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    // Tools may print a path with either kind of slash, so both spellings are removed. Without a
    // backslash in the path the two are equal and the second pass finds nothing.
    for (auto* s : {&forward, &unchanged}) {
      if (!s->empty()) removals.push_back(std::move(*s));
    }
  }
  // A folder is removed after the files inside it, or only its prefix would go.
  std::stable_sort(removals.begin(), removals.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& r : removals) erase_all(line, r);
  line = without_log_addresses(line);

  // Decoded to code points so that the cut at kReasonMaxChars can't split a multi-byte character.
  std::u32string chars = core::text::decode_utf8_lossy(line);
  std::u32string_view kept(chars);
  while (!kept.empty() && is_reason_edge(kept.front())) kept.remove_prefix(1);
  while (!kept.empty() && is_reason_edge(kept.back())) kept.remove_suffix(1);
  if (kept.empty()) return std::string(fallback);
  return core::text::encode_utf8(kept.substr(0, kReasonMaxChars));
}

}  // namespace keel::jobs::error
