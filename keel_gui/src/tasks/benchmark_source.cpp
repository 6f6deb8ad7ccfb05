/*
 * Connects the benchmark to the running server and to the service that receives reports. One class
 * asks the server's enhancer for a benchmark and lists who holds the GPU slots; the other posts a
 * finished report as JSON. Callers get them through the two factory functions at the end, as
 * shared pointers to their interfaces.
 */
#include "keel/gui/tasks/benchmark_source.hpp"

#include <chrono>

#include "keel/gui/compose/running.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"

namespace keel::gui::tasks {

namespace {

// Keeps its own copy of the extras. Both methods dereference the enhancer or the leases without a
// test, so an instance may be made only after server_benchmark_source has checked them.
class ServerBenchmarkSource final : public BenchmarkSource {
 public:
  explicit ServerBenchmarkSource(server::ServerHandle::Extras extras)
      : extras_(std::move(extras)) {}

  std::vector<std::string> holders() const override {
    // The slots are stamped on the monotonic clock by the play and segment routes.
    return extras_.gpu_leases->holders(std::chrono::steady_clock::now());
  }
  tl::expected<core::json::Value, std::string> benchmark() override {
    return extras_.enhancer->benchmark();
  }

 private:
  server::ServerHandle::Extras extras_;
};

namespace http = server::jellyfin_source;

// A report is a few kilobytes; the service's answer is not read.
constexpr std::size_t kAnswerLimit = 64 * 1024;
constexpr std::chrono::seconds kAnswerWait{30};

class HttpReportSender final : public ReportSender {
 public:
  explicit HttpReportSender(std::optional<std::string> address) : address_(std::move(address)) {}

  boost::asio::awaitable<tl::expected<void, std::string>> send(core::json::Value report) override {
    // A missing address and an empty one mean the same, and end in an error before a request is
    // built.
    if (!address_ || address_->empty()) {
      co_return tl::make_unexpected(std::string("no report service address is set"));
    }
    std::string base = *address_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    http::HttpRequest request;
    request.method = "POST";
    request.url = base + std::string(kReportPath);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = report.dump();
    request.head_timeout = kAnswerWait;
    const auto client = http::https_client();
    auto sending = client.send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return tl::make_unexpected(std::string(answer.error().text()));
    // The body is read up to the limit and dropped; its outcome is ignored, since the status alone
    // decides success.
    auto draining = answer->body.read_all(kAnswerLimit);
    co_await std::move(draining);
    // Statuses from 200 to 299 succeed; 404 gives "the service answered 404".
    if (answer->status < 200 || answer->status > 299) {
      co_return tl::make_unexpected("the service answered " + std::to_string(answer->status));
    }
    co_return tl::expected<void, std::string>{};
  }

 private:
  std::optional<std::string> address_;
};

}  // namespace

std::shared_ptr<ReportSender> http_report_sender(std::optional<std::string> address) {
  return std::make_shared<HttpReportSender>(std::move(address));
}

// Returns null if there is no server, or if it has no extras, enhancer or GPU leases, so callers
// must test the result.
std::shared_ptr<BenchmarkSource> server_benchmark_source(const Running& running) {
  if (!running.server) return nullptr;
  const auto& extras = running.server->extras();
  if (!extras || !extras->enhancer || !extras->gpu_leases) return nullptr;
  return std::make_shared<ServerBenchmarkSource>(*extras);
}

}  // namespace keel::gui::tasks
