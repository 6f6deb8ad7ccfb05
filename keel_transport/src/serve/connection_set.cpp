/*
 * Runs each connection as a coroutine on its own executor and keeps a map entry for it until it
 * ends. Completion handlers post their removals to the owner executor, and the one that empties
 * the map cancels a timer on which shutdown waits. Nothing locks the map, so `spawn`, `size`,
 * `abort_all` and the wait belong on the owner.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "keel/transport/serve.hpp"

namespace keel::transport::serve {

namespace asio = boost::asio;

struct ConnectionSet::State {
  explicit State(asio::any_io_executor ex) : owner(ex), empty_timer(ex) {}

  struct Task {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };

  asio::any_io_executor owner;
  // Cancelled whenever the set becomes empty, to wake `wait_for_connections`.
  asio::steady_timer empty_timer;
  std::map<std::uint64_t, Task> tasks;
  std::uint64_t next_id = 0;
};

ConnectionSet::ConnectionSet(asio::any_io_executor owner)
    : state_(std::make_shared<State>(std::move(owner))) {}

ConnectionSet::~ConnectionSet() = default;

asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  // Unwrapping the io_context executor builds the strand on the concrete type; any other executor
  // stays type-erased inside it.
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

void ConnectionSet::spawn(asio::any_io_executor strand, asio::awaitable<void> task,
                          std::shared_ptr<asio::cancellation_signal> cancel) {
  const std::uint64_t id = ++state_->next_id;
  if (!cancel) cancel = std::make_shared<asio::cancellation_signal>();
  state_->tasks.emplace(id, State::Task{strand, cancel});
  // The handler shares the state, so a task may end after the set is destroyed, and the signal,
  // whose slot must stay valid while the task runs. Posting the removal keeps it from running
  // inside `abort_all`'s loop.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(cancel->slot(),
                                              [state = state_, id, cancel](std::exception_ptr) {
                                                // An abnormal end is an end like any other.
                                                asio::post(state->owner, [state, id] {
                                                  state->tasks.erase(id);
                                                  if (state->tasks.empty())
                                                    state->empty_timer.cancel();
                                                });
                                              }));
}

std::size_t ConnectionSet::size() const noexcept { return state_->tasks.size(); }

void ConnectionSet::abort_all() {
  for (auto& [id, task] : state_->tasks) {
    // A signal isn't thread-safe, so it is emitted where its task runs.
    asio::dispatch(task.strand,
                   [cancel = task.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
}

asio::awaitable<void> wait_for_connections(ConnectionSet& set, std::chrono::nanoseconds grace) {
  auto state = set.state_;
  if (state->tasks.empty()) co_return;
  state->empty_timer.expires_after(grace);
  co_await state->empty_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The map decides, not the timer's result: with a 5 s grace, a last task ending at 3 s returns
  // here, while one still running at 5 s is aborted.
  if (state->tasks.empty()) co_return;
  set.abort_all();
  while (!state->tasks.empty()) {
    // This expiry is never reached, so only the last removal ends the wait, however long a task
    // takes to stop.
    state->empty_timer.expires_at(asio::steady_timer::time_point::max());
    co_await state->empty_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace keel::transport::serve
