#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/gui/selftest/check.hpp"
#include "keel/gui/selftest/exchange.hpp"
#include "keel/gui/selftest/response.hpp"
#include "keel/jobs/tools/tool_locator.hpp"
#include "keel/server/status.hpp"

namespace keel::gui::selftest {

/// What one run reads at its start.
struct SelfTestInputs {
  /// The host's tool report; none until the tools have been looked for.
  std::optional<jobs::tools::LocatedTools> tools;
  server::ServerStatus status;
  core::Settings settings;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

/// "Settings", "bundled with the app" or "system".
std::string_view tool_source_text(jobs::tools::ToolSource source) noexcept;
/// IPv4 as "a.b.c.d:port", IPv6 as "[addr]:port".
std::string address_text(const boost::asio::ip::tcp::endpoint& address);
/// The address the requests go to: an unspecified address becomes the loopback address of its
/// family; the port stays.
boost::asio::ip::tcp::endpoint address_to_ask(const boost::asio::ip::tcp::endpoint& listener);
/// The request the HTTP checks send for `path`.
std::string request_text(std::string_view path, const boost::asio::ip::tcp::endpoint& address);

/// Checks 1 to 3: the server's state, its TCP listener and the mDNS advertisement.
std::vector<Check> server_checks(const server::ServerStatus& status,
                                 const core::Settings& settings);
/// The request routine: GET `path` at `address` within the limits, parsed; or the check's
/// failure text.
boost::asio::awaitable<tl::expected<ParsedResponse, std::string>> request(
    std::string_view path, boost::asio::ip::tcp::endpoint address, ExchangeLimits limits = {});
/// Checks 4 and 5: "/v1/hello" and "/v1/library" asked at the listener, or both skipped without
/// one. `clock` times the hello request.
boost::asio::awaitable<std::vector<Check>> http_checks(
    std::optional<boost::asio::ip::tcp::endpoint> listener, const core::Clock& clock,
    ExchangeLimits limits = {});
/// Check 6: the library folders and the errors of their last reading.
Check folders_check(const server::ServerStatus& status);
/// The write probe: creates `folder` with its parents, writes and removes a small file in it.
/// Blocking. Nothing, or the failing step's error text.
std::optional<std::string> writable(const std::filesystem::path& folder);
/// Checks 9 and 10 for "ffmpeg" or "ffprobe"; `tool` is none until the tools were looked for.
Check tool_check(std::string_view name, const std::optional<jobs::tools::LocatedTool>& tool);
/// Check 11, always skipped on this platform's terms.
Check network_permission_check();

/// The whole run: the eleven checks in order, the folder probes on `blocking`. Never fails; the
/// report's time is `clock.now_ms()` just before the checks start.
boost::asio::awaitable<SelfTestReport> run_self_test(SelfTestInputs inputs,
                                                     std::shared_ptr<const core::Clock> clock,
                                                     boost::asio::any_io_executor blocking,
                                                     ExchangeLimits limits = {});

}  // namespace keel::gui::selftest
