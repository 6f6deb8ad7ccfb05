#include "keel/gui/backend/host_runtime.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "keel/core/log.hpp"
#include "keel/core/thread_arena.hpp"

namespace keel::gui {

namespace {
std::atomic<bool> g_threads_left{false};
}  // namespace

bool HostRuntime::threads_left() noexcept { return g_threads_left.load(); }

struct HostRuntime::Exits {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> ended;

  void end(std::thread::id id) {
    {
      std::lock_guard lock(mu);
      ended.push_back(id);
    }
    cv.notify_all();
  }
};

namespace {

// Contexts left to the process's end stay reachable from here (never destroyed), so leak
// checkers do not count them and nothing frees their frames while a thread may still use them.
void abandon(std::vector<std::unique_ptr<boost::asio::io_context>> contexts) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>();
  std::lock_guard lock(mu);
  for (auto& c : contexts) kept->push_back(std::move(c));
}

}  // namespace

HostRuntime::HostRuntime()
    : io_(std::make_unique<boost::asio::io_context>()),
      blocking_(std::make_unique<boost::asio::io_context>()),
      exits_(std::make_shared<Exits>()) {
  // One thread runs each loop; the hint is 1, not the unsafe one, since other threads post to
  // it (the accept task, the ends of tasks elsewhere).
  for (std::size_t i = 0; i < kConnectionLoops; ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    loops_work_.emplace_back(loops_.back()->get_executor());
  }
  io_work_.emplace(io_->get_executor());
  blocking_work_.emplace(blocking_->get_executor());
  auto start = [this](boost::asio::io_context& ctx, bool own_arena) {
    threads_.emplace_back([&ctx, own_arena, exits = exits_] {
      ::pthread_setname_np(::pthread_self(), "server-rt");
      // A connection loop allocates for every request; sharing an arena's lock with the other
      // loops cost small requests about a tenth of their rate.
      if (own_arena) core::use_own_arena();
      ctx.run();
      exits->end(std::this_thread::get_id());
    });
  };
  for (auto& loop : loops_) start(*loop, true);
  for (std::size_t i = 0; i < kWorkers; ++i) start(*io_, false);
  for (std::size_t i = 0; i < kBlockingThreads; ++i) start(*blocking_, false);
}

HostRuntime::~HostRuntime() {
  // A detached thread may still run inside the contexts, and a context that still held work
  // holds coroutine frames that wait on each other across the contexts: destroying them
  // resumes nothing but frees frames in an order that can touch freed ones. All are left to the
  // process's end then.
  if (!stop(std::chrono::milliseconds(0)) || !drained_) {
    abandon(std::move(loops_));
    std::vector<std::unique_ptr<boost::asio::io_context>> rest;
    rest.push_back(std::move(io_));
    rest.push_back(std::move(blocking_));
    abandon(std::move(rest));
    return;
  }
  loops_.clear();
  io_.reset();
  blocking_.reset();
}

std::vector<boost::asio::any_io_executor> HostRuntime::connection_loops() {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(loops_.size());
  for (auto& loop : loops_) out.emplace_back(loop->get_executor());
  return out;
}

bool HostRuntime::on_runtime_thread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == me; });
}

bool HostRuntime::stop(std::chrono::milliseconds grace, std::chrono::milliseconds join_limit) {
  if (stopped_) return *stopped_;
  loops_work_.clear();
  io_work_.reset();
  blocking_work_.reset();
  const auto all_stopped = [&] {
    return io_->stopped() && blocking_->stopped() &&
           std::all_of(loops_.begin(), loops_.end(), [](const auto& l) { return l->stopped(); });
  };
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end && !all_stopped()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drained_ = all_stopped();
  for (auto& loop : loops_) loop->stop();
  io_->stop();
  blocking_->stop();

  std::vector<std::thread::id> ended;
  {
    std::unique_lock lock(exits_->mu);
    exits_->cv.wait_for(lock, join_limit, [&] { return exits_->ended.size() == threads_.size(); });
    ended = exits_->ended;
  }
  std::size_t left = 0;
  for (auto& t : threads_) {
    if (std::find(ended.begin(), ended.end(), t.get_id()) != ended.end()) {
      t.join();
    } else {
      t.detach();
      ++left;
    }
  }
  threads_.clear();
  if (left != 0) {
    g_threads_left.store(true);
    KEEL_WARN(
        "runtime threads did not stop in time; their state is left to the process's end "
        "threads={}",
        left);
  }
  stopped_ = left == 0;
  return *stopped_;
}

}  // namespace keel::gui
