#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace keel::gui {

/// The host's own runtime: 4 worker threads, 4 connection loops of one thread each and a
/// blocking pool of at most 32 threads, every thread named "server-rt". Runs until `stop` or
/// destruction.
class HostRuntime {
 public:
  static constexpr std::size_t kWorkers = 4;
  static constexpr std::size_t kConnectionLoops = 4;
  static constexpr std::size_t kBlockingThreads = 32;
  /// How long `stop` waits for the threads to end once both contexts are stopped: long enough
  /// for a slow handler on a loaded machine, short of keeping a quit waiting on a hung one.
  static constexpr std::chrono::milliseconds kJoinLimit{5'000};

  HostRuntime();
  /// Stops as `stop(0)` does. When threads were left running, the contexts they run are left
  /// alive until the process ends rather than destroyed under them.
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  boost::asio::any_io_executor blocking() { return blocking_->get_executor(); }
  /// The connection loops: single-threaded contexts, each run by a thread of its own, that
  /// serve the listener's connections like independent workers.
  std::vector<boost::asio::any_io_executor> connection_loops();
  /// Whether the calling thread is one of this runtime's.
  bool on_runtime_thread() const;

  /// Lets the remaining work run for at most `grace`, stops every context, and joins every
  /// thread that ends within `join_limit`. False when some did not (a handler that blocks):
  /// those are detached and keep their context, which is then never destroyed. Later calls
  /// return the first call's answer. Not from a runtime thread.
  bool stop(std::chrono::milliseconds grace, std::chrono::milliseconds join_limit = kJoinLimit);

  /// Whether any runtime of this process left threads running. The program must then end with
  /// `_exit`: the static destructors of a normal exit would run under those threads.
  static bool threads_left() noexcept;

 private:
  // The end of each thread, counted where `stop` can wait for it with a limit.
  struct Exits;
  // Heap objects, so that a context whose threads did not end can be left alive. The loops go
  // first, then the io context: their tasks may post to the io context and the pool as they are
  // destroyed.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::io_context> blocking_;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<Guard> loops_work_;
  std::optional<Guard> io_work_;
  std::optional<Guard> blocking_work_;
  std::shared_ptr<Exits> exits_;
  std::vector<std::thread> threads_;
  std::optional<bool> stopped_;
  // Every context ran out of work before it was stopped.
  bool drained_ = false;
};

}  // namespace keel::gui
