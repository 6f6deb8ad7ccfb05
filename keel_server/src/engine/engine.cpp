/*
 * Runs the server's lifecycle as one coroutine that takes commands from a queue and handles them
 * one after another. `Engine::run` owns the engine, applies settings changes, retries the port
 * while there is no listener, and ends with `shutdown`. Each step records its current problem in
 * `slots_`, and `publish_listeners` sends those problems with the address to the status publisher.
 * Periodic and change-driven work runs in background tasks, each with a stop signal and an ended
 * signal, so that `shutdown` can stop them and wait. Calls that may block go to the blocking
 * executor.
 */
#include "keel/server/engine.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "keel/core/controller/effects.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/sync/race.hpp"

namespace keel::server {

namespace asio = boost::asio;

namespace {

constexpr auto kTick = std::chrono::seconds(1);
// Upper limit for drains and the mDNS withdrawal together, not for each of them.
constexpr auto kShutdownWait = std::chrono::seconds(2);
// How often a server without a listener tries its port again.
constexpr auto kRebindPause = std::chrono::seconds(1);

// The next whole second after `deadline`, skipping seconds already missed.
void advance_deadline(std::chrono::steady_clock::time_point& deadline) {
  // With a deadline of 10.0 and a clock at 10.3 the next one is 11.0, so ticks do not drift. At
  // 13.5 the sum 11.0 is already past, and the next becomes 14.5 instead of a burst of late ticks.
  deadline += kTick;
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) deadline = now + kTick;
}

// Publishes once before the first wait, then on every tick. In the result of `first_of`, index 0
// is the stop signal and index 1 the timer.
asio::awaitable<void> status_task(std::shared_ptr<StatusPublisher> status, core::StopSignal stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.is_stopped()) co_return;
    status->publish();
    advance_deadline(deadline);
    timer.expires_at(deadline);
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    auto wake = core::first_of(stop.wait(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto which = co_await std::move(wake);
    if (which.index() == 0) co_return;
  }
}

// Publishes at once whenever `rx` changes; ends on stop or when its sender is gone.
template <class T>
asio::awaitable<void> publish_on_change(std::shared_ptr<StatusPublisher> status,
                                        core::WatchReceiver<T> rx, core::StopSignal stop) {
  for (;;) {
    if (stop.is_stopped()) co_return;
    auto wake = core::first_of(stop.wait(), rx.changed());
    auto which = co_await std::move(wake);
    if (which.index() == 0 || !std::get<1>(which)) co_return;
    status->publish();
  }
}

// Drives the registry's rate sampling with the same drift-free tick as `status_task`.
asio::awaitable<void> rates_task(std::shared_ptr<transport::ConnectionRegistry> registry,
                                 core::StopSignal stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.is_stopped()) co_return;
    registry->sample_rates();
    advance_deadline(deadline);
    timer.expires_at(deadline);
    auto wake = core::first_of(stop.wait(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto which = co_await std::move(wake);
    if (which.index() == 0) co_return;
  }
}

asio::awaitable<void> paths_task(
    std::shared_ptr<PathsKeeper> keeper,
    std::optional<core::WatchReceiver<std::vector<core::watch::FolderStatus>>> statuses,
    asio::any_io_executor blocking, core::StopSignal stop) {
  // Without a folder status list there is nothing to follow; the task just waits, so it ends on
  // its stop signal like the others.
  if (!statuses) {
    co_await stop.wait();
    co_return;
  }
  co_await run_paths(std::move(keeper), std::move(*statuses), std::move(blocking), stop);
}

// Waits one after another, which still takes only as long as the slowest of them. `shutdown` races
// this against its time limit.
asio::awaitable<void> wait_all(std::optional<transport::listeners::ListenerTask> drained,
                               std::vector<transport::listeners::ListenerTask> retiring,
                               core::StopSignal withdrawn) {
  if (drained) co_await drained->wait();
  for (const auto& t : retiring) co_await t.wait();
  co_await withdrawn.wait();
}

// Takes the same mutex as the work in `Engine::advertise`, so an announcement still running
// finishes before the withdrawal. It may block and therefore belongs on the blocking executor.
asio::awaitable<void> withdraw(std::shared_ptr<AdvertiserSlot> slot) {
  std::lock_guard lock(slot->mu);
  if (slot->advertiser) {
    if (auto r = slot->advertiser->apply(std::nullopt); !r) {
      KEEL_WARN("the mDNS advertisement could not be withdrawn error={}", r.error().text());
    }
  }
  co_return;
}

}  // namespace

// --- command queue ------------------------------------------------------------------------

detail::CommandClose::~CommandClose() {
  // Runs when the last owner of the shared CommandClose goes, which wakes a waiting receiver so
  // that it can see the end of the queue.
  if (state) core::sync_detail::close_and_wake(*state);
}

bool CommandSender::send(EngineCommand command) const {
  auto& state = *close_->state;
  std::vector<core::sync_detail::Waiter> woken;
  {
    std::lock_guard lock(state.mutex());
    // The closed test and the push share one lock with `close`: a command is either refused here
    // or lies in the queue that `close` empties. It cannot be accepted and then forgotten.
    if (state.closed) return false;
    state.items.push_back(std::move(command));
    woken = state.take_all_locked();
  }
  // Completed after the lock is released, so that a receiver resumed by it can take the mutex.
  core::sync_detail::WaitList::complete(std::move(woken), {});
  return true;
}

// Commands queued before the senders went away are still handed out; nullopt comes only once the
// queue is both closed and empty.
asio::awaitable<std::optional<EngineCommand>> CommandReceiver::recv() {
  // A local owner keeps the state alive while the coroutine is suspended.
  auto state = state_;
  auto ready = [&state] { return !state->items.empty() || state->closed; };
  co_await state->wait(ready);
  std::lock_guard lock(state->mutex());
  if (state->items.empty()) co_return std::nullopt;
  EngineCommand next = std::move(state->items.front());
  state->items.pop_front();
  co_return next;
}

// Waits for the same condition as `recv` but takes nothing, so losing a race against a timer
// cannot lose a command.
asio::awaitable<void> CommandReceiver::ready() {
  auto state = state_;
  auto ready = [&state] { return !state->items.empty() || state->closed; };
  co_await state->wait(ready);
}

void CommandReceiver::close() noexcept {
  if (!state_) return;
  std::deque<EngineCommand> unread;
  std::vector<core::sync_detail::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex());
    state_->closed = true;
    // Moved out under the lock but destroyed after it, because dropping a command closes its reply
    // sender and may wake other code.
    unread.swap(state_->items);
    woken = state_->take_all_locked();
  }
  core::sync_detail::WaitList::complete(std::move(woken), {});
  // Dropped here: their reply senders close, so whoever waits on one learns the engine is gone.
  unread.clear();
}

std::pair<CommandSender, CommandReceiver> make_command_queue() {
  auto state = std::make_shared<detail::CommandState>();
  CommandSender tx;
  // Made in place: a temporary's destructor would close the queue at once.
  tx.close_ = std::make_shared<detail::CommandClose>();
  tx.close_->state = state;
  return {std::move(tx), CommandReceiver(std::move(state))};
}

// --- engine -------------------------------------------------------------------------------

std::string mdns_problem(const std::string& text) {
  return "Bonjour discovery failed (" + core::or_fallback(text) +
         "); type the PC's address on the headset instead";
}

Engine::Engine(EngineParts parts) : parts_(std::move(parts)) {}

// Only signals, since a destructor cannot wait for coroutines; the tasks then end on their own.
Engine::~Engine() {
  // An engine dropped without its shutdown still stops what it started.
  parts_.api_stop.stop();
  if (listener_) listener_->stop.stop();
  for (const auto& b : background_) b.stop.stop();
}

asio::awaitable<void> Engine::resolve_inputs() {
  auto op = parts_.paths->resolve(parts_.blocking);
  // A successful resolution returns nullopt, which also clears an earlier folder problem.
  slots_[kFolders] = co_await std::move(op);
}

void Engine::install(transport::listeners::TcpServer server) {
  listener_.emplace(std::move(server));
  slots_[kListener].reset();
}

void Engine::note_unbound(std::string text) {
  text = core::or_fallback(text);
  // Compared with the stored text so that the retry every second logs a lasting problem once, not
  // on each attempt.
  if (slots_[kListener] != text) {
    KEEL_WARN("the server is not listening; it tries its port again every second error={}", text);
  }
  slots_[kListener] = std::move(text);
}

void Engine::bind_initial() {
  auto bound = parts_.binder.bind_tcp(*parts_.settings);
  if (bound) {
    install(std::move(*bound));
  } else {
    note_unbound(std::move(bound.error()));
  }
}

asio::awaitable<void> Engine::retry_listener() {
  if (listener_) co_return;
  auto bound = parts_.binder.bind_tcp(*parts_.settings);
  if (!bound) {
    // Published only when the reason changed: the status stays as it was otherwise.
    const bool same = slots_[kListener] == core::or_fallback(bound.error());
    note_unbound(std::move(bound.error()));
    if (!same) publish_listeners();
    co_return;
  }
  install(std::move(*bound));
  co_await advertise();
  publish_listeners();
}

asio::awaitable<void> Engine::advertise() {
  std::optional<std::uint16_t> port;
  // Without a listener the port stays empty when the advertisement is worked out.
  if (listener_) port = listener_->address.port();
  auto spec = advertise::spec_for(*parts_.settings, parts_.machine_name, parts_.server_id,
                                  parts_.node_id, port);
  auto work = [slot = parts_.advertiser, spec = std::move(spec)]() -> Result<void> {
    std::lock_guard lock(slot->mu);
    if (!slot->advertiser) return {};
    return slot->advertiser->apply(spec);
  };
  const bool wanted = spec.has_value();
  auto op = core::on_blocking(parts_.blocking, std::move(work));
  auto done = co_await std::move(op);
  // Two layers can fail: the outer result means the work ended with an exception, the inner one
  // that the advertiser itself returned an error.
  if (!done) {
    advertising_ = false;
    slots_[kMdns] = "Bonjour discovery failed (" + core::or_fallback(done.error()) + ")";
  } else if (!*done) {
    advertising_ = false;
    slots_[kMdns] = mdns_problem(done->error().text());
  } else {
    // The work also succeeds when there is no advertiser, so success alone does not mean that the
    // server is announced.
    advertising_ = wanted && parts_.advertiser->advertiser != nullptr;
    slots_[kMdns].reset();
  }
}

void Engine::publish_listeners() {
  // The problems keep the order of the slots, so the list does not depend on which problem came
  // first.
  std::vector<std::string> problems;
  for (const auto& s : slots_) {
    if (s) problems.push_back(*s);
  }
  std::optional<asio::ip::tcp::endpoint> address;
  if (listener_) address = listener_->address;
  parts_.status->publish_listeners(address, std::move(problems), advertising_,
                                   slots_[kListener].value_or(""));
}

// Starts a task on a strand of its own. Copies of a StopSignal act on the same signal: the caller
// passes the one its task already watches, and `ended` is shared between the handler and the
// `background_` entry.
void Engine::spawn(asio::awaitable<void> task, core::StopSignal stop) {
  core::StopSignal ended;
  asio::co_spawn(asio::make_strand(parts_.executor), std::move(task),
                 [ended](const std::exception_ptr& e) {
                   if (e)
                     KEEL_WARN("a server task ended abnormally error={}", core::failure_text(e));
                   // Reached after an exception too; otherwise `shutdown` would wait forever for a
                   // task that failed.
                   ended.stop();
                 });
  background_.push_back({std::move(stop), std::move(ended)});
}

void Engine::spawn_background() {
  // Status publishing: every second, and at once on a new snapshot or folder status list.
  core::StopSignal status_stop;
  spawn(status_task(parts_.status, status_stop), status_stop);
  if (parts_.snapshots) {
    spawn(publish_on_change(parts_.status, *parts_.snapshots, status_stop), status_stop);
  }
  if (parts_.folder_statuses) {
    spawn(publish_on_change(parts_.status, *parts_.folder_statuses, status_stop), status_stop);
  }
  core::StopSignal rates_stop;
  spawn(rates_task(parts_.registry, rates_stop), rates_stop);
  core::StopSignal paths_stop;
  spawn(paths_task(parts_.paths, parts_.folder_statuses, parts_.blocking, paths_stop), paths_stop);
}

void Engine::retire(transport::listeners::TcpServer server) {
  // Stopped first, then kept as a drain, so open connections can finish while `shutdown` still
  // knows what to wait for.
  server.stop.stop();
  retiring_.push_back(std::move(server).into_drain());
}

// Takes over new settings, or keeps the old ones and reports why. The listener comes first because
// it can refuse the change; only after that are the settings stored, the folders resolved and the
// advertisement renewed.
asio::awaitable<ApplyReply> Engine::apply_settings(SettingsPtr next) {
  std::erase_if(retiring_, [](const transport::listeners::ListenerTask& t) { return t.ended(); });
  const SettingsPtr old = parts_.settings;
  const auto effects = core::settings::effects::diff(*old, *next);
  std::optional<std::string> failure;
  if (effects.rebind_listeners && effects.port_changed) {
    // The new port listens before the old one stops.
    auto bound = parts_.binder.bind_tcp(*next);
    // The old listener has not been touched yet, so a taken port leaves the server running as
    // before.
    if (!bound) {
      failure = bound.error();
    } else {
      // Moving from an optional leaves it engaged with a moved-from server; `install` then
      // replaces that value.
      std::optional<transport::listeners::TcpServer> previous = std::move(listener_);
      install(std::move(*bound));
      if (previous) retire(std::move(*previous));
    }
  } else if (effects.rebind_listeners) {
    // Same port: the old socket must be closed before the new bind.
    if (listener_) {
      transport::listeners::TcpServer previous = std::move(*listener_);
      listener_.reset();
      previous.stop.stop();
      // The stop is only a request, so the rebind waits for the release signal where there is one.
      // Binding earlier could find the port still in use by this very server.
      if (previous.released) co_await previous.released->wait();
      retire(std::move(previous));
    }
    auto rebind = transport::listeners::bind_with_retry(parts_.binder, *next);
    auto bound = co_await std::move(rebind);
    if (bound) {
      install(std::move(*bound));
    } else {
      // The failure stands even if the old settings bind again below: the server then listens as
      // before, and the change is reported as not applied.
      failure = bound.error();
      auto fallback = transport::listeners::bind_with_retry(parts_.binder, *old);
      auto back = co_await std::move(fallback);
      if (back) {
        install(std::move(*back));
      } else {
        note_unbound(std::move(back.error()));
      }
    }
  }
  // Returns before `parts_.settings` is replaced, so a later `retry_listener` also goes on with
  // the old settings.
  if (failure) {
    const std::string text = core::or_fallback(*failure);
    slots_[kSettings] = "The settings change was not applied: " + text;
    publish_listeners();
    co_return tl::make_unexpected(text);
  }

  parts_.settings = next;
  parts_.settings_tx->send(next);
  if (folders_differ(old->folders, next->folders)) {
    // The new inputs must be set before `resolve_inputs`, which takes a copy of whatever is set at
    // that moment.
    parts_.paths->set_inputs(enabled_folder_paths(*next), parts_.cache_dir);
    co_await resolve_inputs();
  }
  // Reached without a listener when there was none before and the change asked for no rebind. A
  // failure here does not undo the settings; `run` keeps trying the port.
  if (!listener_) {
    auto bound = parts_.binder.bind_tcp(*parts_.settings);
    if (bound) {
      install(std::move(*bound));
    } else {
      note_unbound(std::move(bound.error()));
    }
  }
  co_await advertise();
  slots_[kSettings].reset();
  publish_listeners();
  co_return ApplyReply{};
}

// Order matters: event streams and the listener stop first, then drains and the mDNS withdrawal
// share one time limit, and the background tasks end last, so status goes on being published
// during the drain.
asio::awaitable<void> Engine::shutdown() {
  parts_.status->set_stopping();
  // Before the drain, so that open event streams end with their bye within the grace.
  parts_.api_stop.stop();
  std::optional<transport::listeners::ListenerTask> drained;
  if (listener_) {
    listener_->stop.stop();
    drained.emplace(std::move(*listener_).into_drain());
    listener_.reset();
  }
  core::StopSignal withdrawn;
  // Left to finish on its own when it takes too long.
  asio::co_spawn(parts_.blocking, withdraw(parts_.advertiser),
                 [withdrawn](const std::exception_ptr&) { withdrawn.stop(); });
  advertising_ = false;

  asio::steady_timer limit(co_await asio::this_coro::executor, kShutdownWait);
  auto all = core::first_of(wait_all(std::move(drained), std::move(retiring_), withdrawn),
                            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto which = co_await std::move(all);
  retiring_.clear();
  // Index 1 means the timer won. The remaining drains are no longer waited for.
  if (which.index() == 1) {
    KEEL_WARN("some connections did not finish in time and were dropped");
  }
  for (const auto& b : background_) {
    b.stop.stop();
    co_await b.ended.wait();
  }
  background_.clear();
  // Set only after each background task has ended, so none of them can publish after the final
  // status.
  parts_.status->set_stopped();
}

asio::awaitable<void> Engine::run(std::unique_ptr<Engine> engine, CommandReceiver rx) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (!engine->listener_) {
      // No listener (its port was taken): the port is tried again between commands, so that
      // the server listens once the other program lets it go.
      pause.expires_after(kRebindPause);
      // Waits with `ready`, not `recv`, so a command that arrives just as the timer fires stays in
      // the queue.
      auto wake = core::first_of(rx.ready(), pause.async_wait(asio::as_tuple(asio::use_awaitable)));
      auto which = co_await std::move(wake);
      if (which.index() == 1) {
        auto retry = engine->retry_listener();
        co_await std::move(retry);
        continue;
      }
    }
    auto next = co_await rx.recv();
    // The queue is closed and empty, so nobody can send a shutdown command any more; the engine
    // shuts down by itself.
    if (!next) {
      co_await engine->shutdown();
      rx.close();
      co_return;
    }
    std::erase_if(engine->retiring_,
                  [](const transport::listeners::ListenerTask& t) { return t.ended(); });
    if (auto* apply = std::get_if<EngineCommand::ApplySettings>(&next->value)) {
      auto op = engine->apply_settings(std::move(apply->settings));
      auto outcome = co_await std::move(op);
      if (apply->reply) apply->reply->send(std::move(outcome));
    } else if (auto* stop = std::get_if<EngineCommand::Shutdown>(&next->value)) {
      // Closed before the drain, so commands sent meanwhile are refused at once instead of waiting
      // for an answer that would not come.
      rx.close();
      co_await engine->shutdown();
      // Acknowledged last, when listeners and background tasks are done.
      if (stop->ack) stop->ack->send(true);
      co_return;
    }
  }
}

}  // namespace keel::server
