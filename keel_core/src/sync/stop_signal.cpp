#include "keel/core/sync/stop_signal.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "keel/core/sync/wait_list.hpp"

namespace asio = boost::asio;

namespace keel::core {

struct StopSignal::State final : sync_detail::WaitList {
  std::atomic<bool> stopped{false};
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::stop() const noexcept {
  state_->stopped.store(true, std::memory_order_seq_cst);
  // No wait can join once the flag is set (it is checked under the list's lock), so this
  // drains the list. One at a time: taking a single wait needs no allocation, so stop() cannot
  // fail; each is completed outside the lock.
  for (;;) {
    std::unique_lock lock(state_->mutex());
    std::optional<sync_detail::Waiter> w = state_->take_first_locked();
    lock.unlock();
    if (!w) return;
    sync_detail::WaitList::complete(std::move(*w), {});
  }
}

bool StopSignal::is_stopped() const noexcept {
  return state_->stopped.load(std::memory_order_seq_cst);
}

void StopSignal::initiate_wait(asio::any_completion_handler<WaitSignature> handler,
                               asio::any_io_executor ex) const {
  // Asked under the lock that stop() takes after setting the flag: a stop between the check and
  // the registration cannot be missed.
  auto ready = [this] { return is_stopped(); };
  state_->start(std::move(handler), std::move(ex), ready);
}

asio::awaitable<void> StopSignal::wait_on(StopSignal self) {
  if (self.is_stopped()) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await self.async_wait(ex, asio::use_awaitable);
}

}  // namespace keel::core
