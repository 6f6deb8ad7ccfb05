/*
 * Runs the program's self-test and gathers the results in one report. run_self_test drives it: it
 * reads the server status, sends two HTTP requests to the program's own listener, looks at the
 * library folders, tries to write in the data and cache folders, and reports on the tools. Each
 * step yields Check values that pass, fail or are skipped with a detail text, so one failing step
 * does not stop those after it. The requests go through exchange and parse_response, and the file
 * probes run on a separate executor for blocking work.
 */
#include "keel/gui/selftest/checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "keel/core/io_error.hpp"
#include "keel/core/json.hpp"

namespace keel::gui::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using jobs::tools::LocatedTool;
using jobs::tools::ToolSource;
using Kind = core::ServerState::Kind;

constexpr std::string_view kNoListenerToAsk = "there is no TCP listener to ask";

std::string errno_text(int err) { return core::IoError::from_errno(err).text(); }

// The checks of one JSON answer: the status, the body as JSON, then `fits` on the document.
template <class Fits>
Check judge(std::string name, const tl::expected<ParsedResponse, std::string>& answer,
            std::string_view not_expected, Fits fits) {
  // Each step relies on the one before, so the first that fails names the cause: no usable answer,
  // a status other than 200, a body that is not JSON, then JSON of the wrong shape.
  if (!answer) return Check::fail(std::move(name), answer.error());
  if (answer->status != 200) {
    return Check::fail(std::move(name), fmt::format("the server answered HTTP {}", answer->status));
  }
  const auto document = core::json::parse(answer->body);
  if (!document) return Check::fail(std::move(name), "the answer is not JSON");
  // `fits` returns the detail text for a pass, or nullopt when the document is not what was asked
  // for.
  auto detail = fits(*document);
  if (!detail) return Check::fail(std::move(name), std::string(not_expected));
  return Check::pass(std::move(name), std::move(*detail));
}

// Wraps the blocking probe as a coroutine so that it can be spawned on another executor. The path
// is taken by value and lives in the coroutine frame.
asio::awaitable<std::optional<std::string>> probe_folder(std::filesystem::path folder) {
  co_return writable(folder);
}

// Runs the probe on `blocking` and resumes on the caller's executor with the result, so slow file
// calls don't hold up the caller's thread when the two executors use different ones.
asio::awaitable<Check> folder_check(std::string name, std::filesystem::path folder,
                                    asio::any_io_executor blocking) {
  std::optional<std::string> problem;
  // An exception thrown in the probe is rethrown at the co_await. Caught here, it becomes the
  // failure text of this check and the rest of the self-test goes on.
  try {
    // Named first: GCC 12 can destroy a temporary inside a co_await expression twice.
    auto probe = asio::co_spawn(blocking, probe_folder(folder), asio::use_awaitable);
    problem = co_await std::move(probe);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem) co_return Check::fail(std::move(name), folder.string() + ": " + *problem);
  co_return Check::pass(std::move(name), folder.string());
}

}  // namespace

std::string_view tool_source_text(ToolSource source) noexcept {
  switch (source) {
    case ToolSource::Configured:
      return "Settings";
    case ToolSource::AppFolder:
      return "bundled with the app";
    case ToolSource::System:
      break;
  }
  return "system";
}

std::string address_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

tcp::endpoint address_to_ask(const tcp::endpoint& listener) {
  const auto ip = listener.address();
  if (ip.is_unspecified()) {
    return ip.is_v6() ? tcp::endpoint(asio::ip::address_v6::loopback(), listener.port())
                      : tcp::endpoint(asio::ip::address_v4::loopback(), listener.port());
  }
  return listener;
}

// "Connection: close" is essential: exchange reads until the peer closes, and would run into the
// time limit on a connection kept open. "identity" asks for a body without compression, as none is
// undone here.
std::string request_text(std::string_view path, const tcp::endpoint& address) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAccept-Encoding: identity\r\n"
      "X-Client-Name: self-test\r\n\r\n",
      path, address_text(address));
}

// Adds three checks in a fixed order, judged from the status alone without touching the network.
std::vector<Check> server_checks(const server::ServerStatus& status,
                                 const core::Settings& settings) {
  std::vector<Check> out;
  constexpr const char* kRunning = "Server is running";
  switch (status.state.kind) {
    case Kind::Running:
      out.push_back(Check::pass(kRunning, "started"));
      break;
    case Kind::Failed:
      out.push_back(Check::fail(kRunning, status.state.failure));
      break;
    case Kind::Stopped:
      out.push_back(Check::fail(kRunning, "state: Stopped"));
      break;
    case Kind::Starting:
      out.push_back(Check::fail(kRunning, "state: Starting"));
      break;
    case Kind::Stopping:
      out.push_back(Check::fail(kRunning, "state: Stopping"));
      break;
  }
  constexpr const char* kListening = "Listening on TCP";
  out.push_back(status.address ? Check::pass(kListening, address_text(*status.address))
                               : Check::fail(kListening, "no TCP listener"));
  constexpr const char* kBonjour = "Bonjour advertisement";
  // The setting is looked at first, so advertising that was turned off on purpose is skipped and
  // not counted as a failure.
  if (!settings.network.advertise_bonjour) {
    out.push_back(Check::skipped(kBonjour, "turned off in Settings"));
  } else if (status.advertising) {
    out.push_back(Check::pass(kBonjour, "the headset can find this Mac"));
  } else {
    out.push_back(Check::fail(kBonjour, "not advertised"));
  }
  return out;
}

// Joins sending and parsing, and reduces both kinds of error to text. The coroutine starts when
// awaited and holds `path` as a view, so the characters must live until then; the callers here
// pass string literals.
asio::awaitable<tl::expected<ParsedResponse, std::string>> request(std::string_view path,
                                                                   tcp::endpoint address,
                                                                   ExchangeLimits limits) {
  auto asked = exchange(address, request_text(path, address), limits);
  auto bytes = co_await std::move(asked);
  if (!bytes) co_return tl::make_unexpected(std::move(bytes.error().text));
  co_return parse_response(*bytes);
}

// `clock` is held by reference across suspensions and must outlive the coroutine. The requests run
// one after the other, so the time measured for the first is not affected by the second.
asio::awaitable<std::vector<Check>> http_checks(std::optional<tcp::endpoint> listener,
                                                const core::Clock& clock, ExchangeLimits limits) {
  constexpr const char* kHello = "Answers a request on this Mac";
  constexpr const char* kLibrary = "Serves the library";
  std::vector<Check> out;
  // Both checks still appear in the report, as skipped; the missing listener has already been
  // reported as a failure by server_checks.
  if (!listener) {
    out.push_back(Check::skipped(kHello, std::string(kNoListenerToAsk)));
    out.push_back(Check::skipped(kLibrary, std::string(kNoListenerToAsk)));
    co_return out;
  }
  const auto address = address_to_ask(*listener);

  // The monotonic clock is not moved by changes to the wall time. The span covers connecting,
  // sending, reading to the end and parsing.
  const auto started_ms = clock.monotonic_ms();
  auto ask_hello = request("/v1/hello", address, limits);
  const auto hello = co_await std::move(ask_hello);
  const auto elapsed_ms = clock.monotonic_ms() - started_ms;
  out.push_back(judge(kHello, hello, "the answer is not a hello message",
                      [elapsed_ms](const core::json::Value& v) -> std::optional<std::string> {
                        // The type is tested before the lookups, and "app" must be a string before
                        // get is called, which would throw on another type.
                        if (!v.is_object()) return std::nullopt;
                        const auto app = v.find("app");
                        if (app == v.end() || !app->is_string()) return std::nullopt;
                        return fmt::format("{} answered in {} ms", app->get<std::string>(),
                                           elapsed_ms);
                      }));

  auto ask_library = request("/v1/library", address, limits);
  const auto library = co_await std::move(ask_library);
  out.push_back(judge(kLibrary, library, "the answer is not a library",
                      [](const core::json::Value& v) -> std::optional<std::string> {
                        if (!v.is_object() || !v.contains("revision")) return std::nullopt;
                        const auto items = v.find("items");
                        if (items == v.end() || !items->is_array()) return std::nullopt;
                        // Counts the entries without looking inside them; an empty library passes
                        // with "0 titles".
                        const auto n = items->size();
                        return fmt::format("{} title{}", n, n == 1 ? "" : "s");
                      }));
  co_return out;
}

// Collects the problems already recorded in the status; no folder is opened here. One bad folder
// fails the check, and the text lists all of them, as in "/a: gone; /b: denied".
Check folders_check(const server::ServerStatus& status) {
  constexpr const char* kName = "Library folders can be read";
  if (status.folders.empty()) return Check::skipped(kName, "no folders added yet");
  std::string problems;
  for (const auto& folder : status.folders) {
    if (!folder.problem) continue;
    if (!problems.empty()) problems += "; ";
    problems += folder.path.string() + ": " + *folder.problem;
  }
  if (!problems.empty()) return Check::fail(kName, std::move(problems));
  const std::size_t n = status.folders.size();
  return Check::pass(kName, fmt::format("{} folder{}", n, n == 1 ? "" : "s"));
}

// Returns nullopt if the folder can be written to, otherwise the reason. A real file is created,
// written, closed and removed, since permission bits alone would not reveal a full disk or a
// read-only volume. A missing folder is created and stays.
std::optional<std::string> writable(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return errno_text(ec.value());
  // The process id keeps two running instances from using the same probe file.
  const auto probe = folder / fmt::format(".selftest-{}", ::getpid());
  // A symlink planted under the probe's name is not followed.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno_text(errno);
  const auto written = ::write(fd, "ok", 2);
  // errno is saved after each call because close and unlink may overwrite it. The value counts
  // only if the call it belongs to failed.
  const int write_errno = errno;
  const int closed = ::close(fd);
  const int close_errno = errno;
  if (written != 2) {
    ::unlink(probe.c_str());
    // A short write sets no errno, so 0 or 1 bytes written are reported as WriteZero.
    return written < 0 ? errno_text(write_errno)
                       : core::IoError::of_kind(core::IoErrorKind::WriteZero).text();
  }
  // A close interrupted by a signal says nothing about the written data, so EINTR passes. Other
  // errors count, since some file systems report a failed write only at close.
  if (closed != 0 && close_errno != EINTR) {
    ::unlink(probe.c_str());
    return errno_text(close_errno);
  }
  if (::unlink(probe.c_str()) != 0) return errno_text(errno);
  return std::nullopt;
}

// Two levels of absence: no LocatedTool means the search has not run and the check is skipped,
// while one without a path means the search found nothing and the check fails.
Check tool_check(std::string_view name, const std::optional<LocatedTool>& tool) {
  if (!tool) return Check::skipped(std::string(name), "not looked for yet");
  if (!tool->path) {
    return Check::fail(std::string(name), "not found: install ffmpeg or set its path in Settings");
  }
  return Check::pass(std::string(name), fmt::format("{} ({}, {})", tool->path->string(),
                                                    tool->version, tool_source_text(tool->source)));
}

// Nothing is queried here, so the result is a skipped entry that serves as a hint.
Check network_permission_check() {
  return Check::skipped("macOS network permission",
                        "macOS asks on the first launch; see Transport for the settings");
}

// The checks run in sequence and are stored in the order shown. Inputs and clock are parameters
// held by the coroutine frame, which keeps the clock reference given to http_checks valid across
// every suspension.
asio::awaitable<SelfTestReport> run_self_test(SelfTestInputs inputs,
                                              std::shared_ptr<const core::Clock> clock,
                                              asio::any_io_executor blocking,
                                              ExchangeLimits limits) {
  SelfTestReport report;
  report.ran_at_ms = clock->now_ms();
  report.checks = server_checks(inputs.status, inputs.settings);
  auto asked = http_checks(inputs.status.address, *clock, limits);
  auto http = co_await std::move(asked);
  for (auto& c : http) report.checks.push_back(std::move(c));
  report.checks.push_back(folders_check(inputs.status));
  auto probe_data = folder_check("Data folder is writable", inputs.data_dir, blocking);
  report.checks.push_back(co_await std::move(probe_data));
  auto probe_cache = folder_check("Cache folder is writable", inputs.cache_dir, blocking);
  report.checks.push_back(co_await std::move(probe_cache));
  std::optional<LocatedTool> ffmpeg;
  std::optional<LocatedTool> ffprobe;
  // Without tool results both stay empty, and tool_check reports them as not looked for yet.
  if (inputs.tools) {
    ffmpeg = inputs.tools->ffmpeg;
    ffprobe = inputs.tools->ffprobe;
  }
  report.checks.push_back(tool_check("ffmpeg", ffmpeg));
  report.checks.push_back(tool_check("ffprobe", ffprobe));
  report.checks.push_back(network_permission_check());
  co_return report;
}

}  // namespace keel::gui::selftest
