#include "keel/gui/backend/host_runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace keel::gui {

HostRuntime::HostRuntime() {
  io_.emplace();
  blocking_.emplace();
  io_work_.emplace(io_->get_executor());
  blocking_work_.emplace(blocking_->get_executor());
  auto start = [this](boost::asio::io_context& ctx) {
    threads_.emplace_back([&ctx] {
      ::pthread_setname_np(::pthread_self(), "server-rt");
      ctx.run();
    });
  };
  for (std::size_t i = 0; i < kWorkers; ++i) start(*io_);
  for (std::size_t i = 0; i < kBlockingThreads; ++i) start(*blocking_);
}

HostRuntime::~HostRuntime() {
  stop(std::chrono::milliseconds(0));
  io_.reset();
  blocking_.reset();
}

bool HostRuntime::on_runtime_thread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == me; });
}

void HostRuntime::stop(std::chrono::milliseconds grace) {
  if (threads_.empty()) return;
  io_work_.reset();
  blocking_work_.reset();
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end && (!io_->stopped() || !blocking_->stopped())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io_->stop();
  blocking_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace keel::gui
