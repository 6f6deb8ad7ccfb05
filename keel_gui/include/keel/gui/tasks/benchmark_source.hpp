#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"

namespace keel::gui {
class Running;
}

namespace keel::gui::tasks {

/// How long the benchmark run waits for the worker: as long as the enhancer host lets the
/// worker's benchmark run.
inline constexpr std::chrono::milliseconds kBenchmarkLimit{std::chrono::seconds(600)};

/// The enhancer as the benchmark run needs it: who holds the GPU now, and the worker's
/// benchmark. Shared with the run; safe from any thread.
class BenchmarkSource {
 public:
  virtual ~BenchmarkSource() = default;
  /// The screens that hold a GPU slot at this moment (expired leases left out).
  virtual std::vector<std::string> holders() const = 0;
  /// Runs the worker's benchmark: its JSON report, or a text that says why there is none.
  /// Blocks for as long as the worker takes; call it on a blocking thread.
  virtual tl::expected<core::json::Value, std::string> benchmark() = 0;
};

/// The running server's enhancer host and GPU slots; null when no server runs or it has no
/// enhancer part.
std::shared_ptr<BenchmarkSource> server_benchmark_source(const Running& running);

/// Where a benchmark report is sent. Safe from any thread.
class ReportSender {
 public:
  virtual ~ReportSender() = default;
  /// Sends the report; a failure is a text for "The report could not be sent: ".
  virtual boost::asio::awaitable<tl::expected<void, std::string>> send(
      core::json::Value report) = 0;
};

/// The path of the report service below its address.
inline constexpr std::string_view kReportPath = "/api/v1/benchmark/report";

/// POSTs the report as JSON to `address` + `kReportPath` (an http or https base address, no
/// trailing slash needed); any 2xx answer counts as sent. Without an address every send fails
/// with "no report service address is set".
std::shared_ptr<ReportSender> http_report_sender(std::optional<std::string> address);

}  // namespace keel::gui::tasks
