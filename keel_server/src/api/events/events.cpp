/*
 * Serves a long-lived text/event-stream response fed from the event bus. get_events subscribes to
 * the bus, gives the response an EventBody and starts a detached producer; the two share a bounded
 * channel of encoded frames and a signal that the client is gone. The producer passes bus events
 * through a Coalescer, which holds back repeats, and queues what it releases. An empty frame ends
 * the body, so no real frame may be empty. The Coalescer has no timer of its own: its caller must
 * ask next_wakeup and call release when that moment comes.
 */
#include "keel/server/api/events.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "keel/core/log.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/library_port.hpp"

namespace keel::server::api::events {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The connection's side of the frame queue. Dropping it tells the producer the client is gone.
class EventBody final : public http::BodySource {
 public:
  EventBody(std::shared_ptr<Channel> channel, core::StopSignal gone)
      : channel_(std::move(channel)), gone_(std::move(gone)) {}
  // The signal wakes a producer sleeping in wait_any, while closing and cancelling the channel
  // ends a send that is waiting for room in a full queue. The producer can be in either wait when
  // the client leaves, so both are needed.
  ~EventBody() override {
    gone_.stop();
    channel_->close();
    channel_->cancel();
  }

  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    auto [ec, frame] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return tl::unexpected(core::IoError::message(core::IoErrorKind::BrokenPipe, ec.message()));
    }
    // The producer ends the body with an empty frame.
    current_ = std::move(frame);
    // The view points into current_, so it holds only until the next call overwrites that string
    // or the body is destroyed.
    co_return std::string_view(current_);
  }

 private:
  std::shared_ptr<Channel> channel_;
  core::StopSignal gone_;
  std::string current_;
};

struct Stream {
  core::BroadcastReceiver<core::BusEvent> bus;
  std::shared_ptr<Channel> channel;
  core::StopSignal stop;
  core::StopSignal gone;
  std::function<std::uint64_t()> current_revision;
  std::chrono::milliseconds keepalive;
};

// False when the client has gone.
asio::awaitable<bool> put(Channel& channel, std::string frame) {
  // Waits while the queue is full, so a slow client holds its own producer back instead of piling
  // up frames in memory.
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(frame),
                                          asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> put_all(Channel& channel, std::vector<core::SseEvent> events) {
  for (const core::SseEvent& e : events) {
    if (!co_await put(channel, e.to_frame())) co_return false;
  }
  co_return true;
}

// Waits until one of the sources may be ready; what happened is looked at afterwards, in a fixed
// order. None of these waits takes anything, so the losers lose nothing.
asio::awaitable<void> wait_any(Stream& s, asio::steady_timer& timer) {
  auto stopped = s.stop.wait();
  auto gone = s.gone.wait();
  auto fired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto bus = s.bus.wait_ready();
  auto first =
      core::first_of(std::move(stopped), std::move(gone), std::move(fired), std::move(bus));
  co_await std::move(first);
}

asio::awaitable<void> produce(Stream s) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Coalescer coalescer;
  auto now = std::chrono::steady_clock::now();
  Instant next_tick = now + s.keepalive;
  // The first frame of every stream: the current revision.
  coalescer.library(s.current_revision());
  std::vector<core::SseEvent> out = coalescer.release(now);

  for (;;) {
    // The exchange leaves out empty, so a batch is not sent again on the next pass.
    if (!out.empty() && !co_await put_all(*s.channel, std::exchange(out, {}))) co_return;

    // The signals, a due release and the ping are looked at before the bus, so a steady flow of
    // bus events cannot starve them.
    if (s.stop.is_stopped()) break;
    if (s.gone.is_stopped()) co_return;
    now = std::chrono::steady_clock::now();
    const auto due = coalescer.next_wakeup();
    if (due && now >= *due) {
      out = coalescer.release(now);
      continue;
    }
    if (now >= next_tick) {
      // A late tick moves the following ones back instead of bunching them.
      next_tick = now + s.keepalive;
      if (!co_await put(*s.channel, std::string(kPingFrame))) co_return;
      continue;
    }
    // Takes at most one event per pass without waiting; the loop goes to sleep only once the bus
    // has nothing to give.
    auto got = s.bus.try_recv();
    if (got) {
      if (const auto* lib = got->get_if<core::BusEvent::Library>()) {
        coalescer.library(lib->revision);
        out = coalescer.release(now);
      } else if (const auto* job = got->get_if<core::BusEvent::Job>()) {
        out = coalescer.job(*job, now);
      } else if (got->get_if<core::BusEvent::Bye>() != nullptr) {
        break;
      }
      continue;
    }
    if (got.error().kind == core::BroadcastErrorKind::Lagged) {
      // Lost job events are not replayed; the library catches up with one revision.
      coalescer.library(s.current_revision());
      out = coalescer.release(now);
      continue;
    }
    if (got.error().kind == core::BroadcastErrorKind::Closed) break;

    // Sleeps until the nearer deadline: with a held event due in 200 ms and the ping in 5 s, the
    // timer fires after 200 ms.
    timer.expires_at(due ? std::min(*due, next_tick) : next_tick);
    co_await wait_any(s, timer);
  }
  // Stopped: say bye, then end the body.
  if (co_await put(*s.channel, bye())) co_await put(*s.channel, std::string());
}

asio::awaitable<void> run_stream(Stream s) {
  // Copied before s is moved away, so the handler below can still end the body.
  auto channel = s.channel;
  try {
    co_await produce(std::move(s));
    // Not closed here: closing would discard the frames the body has not taken yet.
  } catch (const std::exception& e) {
    KEEL_WARN("an event stream ended abnormally error={}", e.what());
    // End the body cleanly when there is room for the end mark, else cut it.
    if (!channel->try_send(boost::system::error_code{}, std::string())) channel->close();
  }
}

}  // namespace

std::size_t Coalescer::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = std::hash<core::dto::ItemId>{}(k.item);
  h = h * 31 + std::hash<core::dto::PartId>{}(k.part);
  return h * 31 + static_cast<std::size_t>(k.kind);
}

// Sends the first event of a key at once and holds back repeats with the same state, keeping only
// the latest. With a hold of 500 ms and an event sent at 1000, repeats at 1200 and 1300 return
// nothing, and release at 1500 sends the one from 1300.
std::vector<core::SseEvent> Coalescer::job(const core::JobEvent& event, Instant now) {
  Key key{event.item_id, event.part_id, event.kind};
  auto it = jobs_.find(key);
  if (it != jobs_.end() && it->second.state == event.state && now < it->second.sent + hold_) {
    it->second.pending = event;
    return {};
  }
  // A changed state does not wait for the hold. Replacing the whole entry also drops an older
  // pending event, which would otherwise go out after this newer one.
  jobs_.insert_or_assign(std::move(key), Entry{event.state, now, std::nullopt});
  return {core::SseEvent{event}};
}

std::vector<core::SseEvent> Coalescer::release(Instant now) {
  std::vector<core::SseEvent> out;
  if (pending_revision_) {
    // The first revision has nothing to be spaced from, so it leaves at once; one equal to the
    // last sent is dropped, and another waits out the hold.
    if (!sent_revision_) {
      out.push_back(core::SseEvent{core::SseEvent::Library{*pending_revision_}});
    } else if (*pending_revision_ == *sent_revision_) {
      pending_revision_.reset();
    } else if (now >= *sent_at_ + hold_) {
      out.push_back(core::SseEvent{core::SseEvent::Library{*pending_revision_}});
    }
    // Only the revision can be in out at this point, so this test must stay ahead of the job loop.
    if (!out.empty()) {
      sent_revision_ = pending_revision_;
      sent_at_ = now;
      pending_revision_.reset();
    }
  }
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Entry& e = it->second;
    if (e.pending && e.sent + hold_ <= now) {
      out.push_back(core::SseEvent{*std::exchange(e.pending, std::nullopt)});
      e.sent = now;
    }
    // An entry whose hold has passed with nothing pending no longer limits anything, so it is
    // erased to keep the map small. One just sent above has a fresh time and stays for another
    // hold.
    if (!e.pending && e.sent + hold_ <= now) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<Instant> Coalescer::next_wakeup() const {
  std::optional<Instant> at;
  auto earliest = [&at](Instant t) { at = at ? std::min(*at, t) : t; };
  // A revision that follows no earlier one is due at the clock's epoch, which means immediately.
  if (pending_revision_) earliest(sent_at_ ? *sent_at_ + hold_ : Instant{});
  for (const auto& [key, e] : jobs_) {
    // Entries without a pending event ask for no wakeup; they are erased whenever release next
    // runs.
    if (e.pending) earliest(e.sent + hold_);
  }
  return at;
}

std::string bye() { return core::SseEvent{core::SseEvent::Bye{"shutdown"}}.to_frame(); }

asio::awaitable<http::Response> get_events(const ApiState& state, http::Request&) {
  if (!state.events || !state.library) {
    co_return ApiError(ErrorCode::Internal, "internal error").into_response();
  }
  // Subscribed before anything else: nothing published after the request arrived is missed.
  auto bus = state.events->subscribe();
  auto ex = co_await asio::this_coro::executor;
  http::Response res;
  try {
    auto channel = std::make_shared<Channel>(ex, kFrameQueue);
    core::StopSignal gone;
    res.status = 200;
    res.headers.add("Content-Type", "text/event-stream");
    res.headers.add("Cache-Control", "no-cache");
    res.body = http::Body::stream(std::make_unique<EventBody>(channel, gone));
    // The lambda owns a share of the library, because the detached producer outlives this call and
    // must not lean on the state reference.
    std::shared_ptr<LibraryPort> library = state.library;
    Stream stream{std::move(bus),
                  std::move(channel),
                  state.stop,
                  std::move(gone),
                  [library] { return library->snapshot()->revision(); },
                  state.event_keepalive};
    asio::co_spawn(ex, run_stream(std::move(stream)), asio::detached);
  } catch (const std::exception&) {
    co_return ApiError(ErrorCode::Internal, "response could not be built").into_response();
  }
  co_return res;
}

}  // namespace keel::server::api::events
