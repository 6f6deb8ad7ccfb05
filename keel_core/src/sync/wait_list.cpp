#include "keel/core/sync/wait_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <atomic>
#include <memory>

namespace asio = boost::asio;

namespace keel::core::sync_detail {

namespace {

// Ties pending waits to the lifetime of their execution context: at shutdown the context's
// waits are dropped from every list that still exists.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<WaitList>& list) {
    std::lock_guard lock(mu_);
    // Drop lists that are gone, so the registry stays as short as the live ones.
    std::erase_if(lists_, [](const auto& w) { return w.expired(); });
    for (const auto& w : lists_) {
      if (w.lock() == list) return;
    }
    lists_.push_back(list);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitList>> lists;
    {
      std::lock_guard lock(mu_);
      lists.swap(lists_);
    }
    for (const auto& weak : lists) {
      if (auto list = weak.lock()) {
        // Destroyed here, outside the list's lock: a handler owns a coroutine frame whose
        // destruction may lock the same list again.
        auto dropped = list->take_context(&context());
        dropped.clear();
      }
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<WaitList>> lists_;
};

// Runs its release when destroyed unless disarmed first: the handler it travels with ran.
class ReleaseOnDrop {
 public:
  explicit ReleaseOnDrop(Release release) : release_(std::move(release)) {}
  ReleaseOnDrop(ReleaseOnDrop&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  ReleaseOnDrop& operator=(ReleaseOnDrop&&) = delete;
  ~ReleaseOnDrop() {
    if (release_) release_();
  }
  void disarm() noexcept { release_ = nullptr; }

 private:
  Release release_;
};

}  // namespace

WaitList::~WaitList() {
  // Handlers are destroyed outside the lock (see WaitRegistry::shutdown).
  std::map<std::uint64_t, Waiter> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiters_);
  }
}

Waiter WaitList::make_waiter(WaitHandler handler, asio::any_io_executor ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<WaitRegistry>(ctx).add(shared_from_this());
  return Waiter{std::move(handler), asio::make_work_guard(ex), &ctx};
}

void WaitList::add_locked(Waiter w) {
  const std::uint64_t id = next_id_++;
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  waiters_.emplace(id, std::move(w));
  // Assigned under the lock, so a wake on another thread cannot complete the handler (and clear
  // the slot) before the slot is set.
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto self = weak.lock();
      if (!self) return;
      if (auto w = self->take(id)) complete(std::move(*w), asio::error::operation_aborted);
    });
  }
}

std::optional<Waiter> WaitList::take(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return std::nullopt;
  std::optional<Waiter> out(std::move(it->second));
  waiters_.erase(it);
  return out;
}

std::vector<Waiter> WaitList::take_all_locked() {
  std::vector<Waiter> out;
  out.reserve(waiters_.size());
  for (auto& [id, w] : waiters_) out.push_back(std::move(w));
  waiters_.clear();
  return out;
}

std::optional<Waiter> WaitList::take_first_locked() {
  if (waiters_.empty()) return std::nullopt;
  auto it = waiters_.begin();
  std::optional<Waiter> out(std::move(it->second));
  waiters_.erase(it);
  return out;
}

std::vector<Waiter> WaitList::take_context(void* context) {
  std::vector<Waiter> out;
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->second.context == context) {
      out.push_back(std::move(it->second));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void WaitList::complete(Waiter w, boost::system::error_code ec, Release release) noexcept {
  // Declared first so that it outlives the handler wherever the post fails.
  ReleaseOnDrop on_drop(std::move(release));
  // A wake from outside the context must let go of the context before the handler can finish
  // there: once the handler has run, its work may be the context's last, and the context's owner
  // may destroy it at once. Executors copied here (the last copy of a strand locks its service
  // when destroyed) and post()'s own tail (it signals the context after unlocking) would then
  // touch freed memory. So the handler waits at this gate until this thread is done; its work
  // travels with it and is released on the context's thread. The wait is as long as the rest of
  // post() and never blocks the poster, which post() never runs inline.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  const auto open = [&gate]() noexcept {
    gate->store(true, std::memory_order_release);
    gate->notify_all();
  };
  try {
    {
      auto io_ex = w.work.get_executor();
      auto handler_ex = asio::get_associated_executor(w.handler, io_ex);
      // Through the I/O executor, then on the handler's own executor (e.g. a strand).
      asio::post(io_ex, asio::bind_executor(
                            std::move(handler_ex),
                            [h = std::move(w.handler), work = std::move(w.work),
                             on_drop = std::move(on_drop), ec, gate]() mutable {
                              gate->wait(false, std::memory_order_acquire);
                              on_drop.disarm();
                              // The slot belongs to the handler's owner; clear it here, on the
                              // handler's executor, before the owner may reuse it.
                              auto slot = asio::get_associated_cancellation_slot(h);
                              if (slot.is_connected()) slot.clear();
                              std::move(h)(ec);
                            }));
    }
    open();
  } catch (...) {
    // post() can only fail on allocation; the wait is then dropped with its handler, and what
    // it was handed is released.
    open();
  }
}

void WaitList::complete(std::vector<Waiter> waiters, boost::system::error_code ec) noexcept {
  for (auto& w : waiters) complete(std::move(w), ec);
}

}  // namespace keel::core::sync_detail
