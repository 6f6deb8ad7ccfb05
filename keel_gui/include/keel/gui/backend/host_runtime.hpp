#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace keel::gui {

/// The host's own runtime: 4 worker threads and a blocking pool of at most 32 threads, every
/// thread named "server-rt". Runs until `stop` or destruction.
class HostRuntime {
 public:
  static constexpr std::size_t kWorkers = 4;
  static constexpr std::size_t kBlockingThreads = 32;

  HostRuntime();
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  boost::asio::any_io_executor blocking() { return blocking_->get_executor(); }
  /// Whether the calling thread is one of this runtime's.
  bool on_runtime_thread() const;

  /// Lets the remaining work run for at most `grace`, then stops and joins every thread.
  void stop(std::chrono::milliseconds grace);

 private:
  // Optional so that the runtime's tasks are destroyed before the pool they may post to.
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::io_context> blocking_;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::optional<Guard> io_work_;
  std::optional<Guard> blocking_work_;
  std::vector<std::thread> threads_;
};

}  // namespace keel::gui
