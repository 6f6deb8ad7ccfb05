#include "keel/core/sync/stop_signal.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace asio = boost::asio;

namespace keel::core {

namespace {

using Handler = asio::any_completion_handler<StopSignal::WaitSignature>;

// A registered wait: its handler and work on the handler's executor, so that a runtime whose
// only task is waiting for the signal does not run out of work.
struct Waiter {
  Handler handler;
  asio::executor_work_guard<asio::any_io_executor> work;
  asio::execution_context* context;
};

// Runs the handler on its own executor, never inside stop() or the initiating call.
void complete(Waiter w, boost::system::error_code ec) {
  auto io_ex = w.work.get_executor();
  auto handler_ex = asio::get_associated_executor(w.handler, io_ex);
  // Through the I/O executor, then dispatched on the handler's own executor (e.g. a strand).
  asio::post(io_ex, asio::bind_executor(handler_ex, [h = std::move(w.handler),
                                                     work = std::move(w.work), ec]() mutable {
               // The slot belongs to the handler's owner; clear it here, on the handler's executor,
               // before the owner may reuse it.
               auto slot = asio::get_associated_cancellation_slot(h);
               if (slot.is_connected()) slot.clear();
               std::move(h)(ec);
             }));
}

}  // namespace

struct StopSignal::State {
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Waiter> waiters;

  std::optional<Waiter> take(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = waiters.find(id);
    if (it == waiters.end()) return std::nullopt;
    Waiter w = std::move(it->second);
    waiters.erase(it);
    return w;
  }

  // Removes the waits of a context that is shutting down.
  std::vector<Waiter> take_context(asio::execution_context* ctx) {
    std::vector<Waiter> out;
    std::lock_guard lock(mu);
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->second.context == ctx) {
        out.push_back(std::move(it->second));
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

namespace {

// Ties pending waits to the lifetime of their execution context: when the context shuts down
// (an io_context being destroyed), its pending waits are dropped, so that a later stop() (for
// example from the destructor of the signal's owner) never posts to a context that is gone.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<StopSignal::State>& state) {
    std::lock_guard lock(mu_);
    // Drop states that are gone, so the list stays as short as the live signals.
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    for (const auto& w : states_) {
      if (w.lock() == state) return;
    }
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<StopSignal::State>> states;
    {
      std::lock_guard lock(mu_);
      states.swap(states_);
    }
    for (const auto& weak : states) {
      if (auto state = weak.lock()) {
        // Destroyed here, outside the signal's lock: the handlers own their coroutine frames.
        auto dropped = state->take_context(&context());
        dropped.clear();
      }
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<StopSignal::State>> states_;
};

}  // namespace

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::stop() const noexcept {
  state_->stopped.store(true, std::memory_order_seq_cst);
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard lock(state_->mu);
    woken.swap(state_->waiters);
  }
  for (auto& [id, w] : woken) {
    try {
      complete(std::move(w), {});
    } catch (...) {
      // post() can only fail on allocation; the waiter is then dropped with its handler.
    }
  }
}

bool StopSignal::is_stopped() const noexcept {
  return state_->stopped.load(std::memory_order_seq_cst);
}

void StopSignal::initiate_wait(Handler handler, asio::any_io_executor ex) const {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<WaitRegistry>(ctx).add(state_);
  Waiter w{std::move(handler), asio::make_work_guard(ex), &ctx};
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  {
    std::lock_guard lock(state_->mu);
    // Checked under the lock that stop() takes after setting the flag: a stop between the
    // check and the registration cannot be missed.
    if (state_->stopped.load(std::memory_order_seq_cst)) {
      complete(std::move(w), {});
      return;
    }
    const std::uint64_t id = state_->next_id++;
    state_->waiters.emplace(id, std::move(w));
    // Assigned under the lock, so a stop() on another thread cannot complete the handler (and
    // clear the slot) before the slot is set.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto state = weak.lock();
        if (!state) return;
        if (auto waiter = state->take(id)) {
          complete(std::move(*waiter), asio::error::operation_aborted);
        }
      });
    }
  }
}

asio::awaitable<void> StopSignal::wait_on(StopSignal self) {
  if (self.is_stopped()) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await self.async_wait(ex, asio::use_awaitable);
}

}  // namespace keel::core
