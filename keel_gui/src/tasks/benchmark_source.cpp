#include "keel/gui/tasks/benchmark_source.hpp"

#include "keel/gui/compose/running.hpp"

namespace keel::gui::tasks {

namespace {

class ServerBenchmarkSource final : public BenchmarkSource {
 public:
  explicit ServerBenchmarkSource(server::ServerHandle::Extras extras)
      : extras_(std::move(extras)) {}

  std::vector<std::string> holders() const override {
    const auto now = extras_.clock ? extras_.clock->monotonic_ms() : 0;
    return extras_.gpu_leases->holders(now);
  }
  tl::expected<core::json::Value, std::string> benchmark() override {
    return extras_.enhancer->benchmark();
  }

 private:
  server::ServerHandle::Extras extras_;
};

}  // namespace

std::shared_ptr<BenchmarkSource> server_benchmark_source(const Running& running) {
  if (!running.server) return nullptr;
  const auto& extras = running.server->extras();
  if (!extras || !extras->enhancer || !extras->gpu_leases) return nullptr;
  return std::make_shared<ServerBenchmarkSource>(*extras);
}

}  // namespace keel::gui::tasks
