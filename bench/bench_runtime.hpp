#pragma once
// The runtime the bench servers share, laid out as the host's: a shared context (the accept
// task, blocking hops, clients of upstream peers) run by `threads` threads, and `loops`
// single-threaded connection loops that the listener hands its connections to in turn.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "keel/transport/listeners.hpp"

namespace keel::bench {

class BenchRuntime {
 public:
  /// `loops` 0: the connections run on the shared context's threads.
  BenchRuntime(int threads, int loops) : io_(threads), work_(io_.get_executor()) {
    for (int i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
      loop_work_.emplace_back(loops_.back()->get_executor());
    }
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    for (auto& loop : loops_) threads_.emplace_back([&ctx = *loop] { ctx.run(); });
  }
  ~BenchRuntime() { stop(); }
  BenchRuntime(const BenchRuntime&) = delete;
  BenchRuntime& operator=(const BenchRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  /// Gives the listener the connection loops.
  void give_loops(transport::listeners::Binder& binder) {
    for (auto& loop : loops_) binder.connection_executors.push_back(loop->get_executor());
  }
  /// Stops every context and joins its threads; once.
  void stop() {
    if (threads_.empty()) return;
    work_.reset();
    loop_work_.clear();
    io_.stop();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> loop_work_;
  std::vector<std::thread> threads_;
};

}  // namespace keel::bench
