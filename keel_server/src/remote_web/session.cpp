/*
 * Serves HTTP requests that a browser sends as frames over its link, several at a time, told apart
 * by stream id. serve reads frames one by one and handle collects Head and Body frames in pending
 * until End, when serve_request picks a pipeline and spawns stream_response for the answer. Cancel
 * and Credit frames steer answers already running. The session state has no locks, so all of this
 * must run on the one strand serve was spawned on. Removal of the device or the server's stop
 * interrupts the incoming queue, which ends the loop and cancels what still runs.
 */
#include "keel/server/remote/web/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <unordered_map>

#include "keel/core/log.hpp"
#include "keel/server/remote/door/extensions.hpp"
#include "keel/server/remote/web/stream.hpp"

namespace keel::server::remote::web_door {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using boost::system::error_code;

// A request between its Head and End frames; it does not reach a pipeline before End.
struct PendingRequest {
  RequestHead head;
  std::string body;
  /// The request's bytes as the browser sent them (head and body payloads).
  std::uint64_t received = 0;
};

// One running response: the signal that cancels its task.
struct Running {
  asio::cancellation_signal cancel;
};

using RunningMap = std::unordered_map<std::uint32_t, std::shared_ptr<Running>>;

// False means the receiving side of the queue is gone, so the caller should stop producing.
asio::awaitable<bool> send(const QueueSender& out, std::uint32_t stream, Kind kind,
                           std::string_view payload) {
  co_return co_await out.send(frame(stream, kind, payload));
}

// Sends the answer of one request, counting its head and body on `bytes` as they go out;
// everything runs on the session's strand.
asio::awaitable<void> stream_response(std::uint32_t stream, http::Request req,
                                      http::ServicePtr pipeline, QueueSender out, Credit credit,
                                      std::shared_ptr<transport::ByteCounter> bytes) {
  http::Response resp = co_await pipeline->call(req);
  const std::string head = response_head_text(resp.status, resp.headers);
  if (!co_await send(out, stream, Kind::Head, head)) co_return;
  bytes->add_sent(head.size());
  // A piece goes whole, once the window holds its length.
  auto send_piece = [&](std::string_view data) -> asio::awaitable<bool> {
    // Cuts the data into pieces of at most kBodyPiece: two and a half pieces' worth goes out as
    // three frames. Only body bytes use credit; heads, errors and ends are sent without it, so a
    // browser that grants nothing still gets those.
    while (!data.empty()) {
      const auto piece = data.substr(0, kBodyPiece);
      co_await credit.take(piece.size());
      if (!co_await send(out, stream, Kind::Body, piece)) co_return false;
      bytes->add_sent(piece.size());
      data.remove_prefix(piece.size());
    }
    co_return true;
  };
  if (!resp.body.is_stream()) {
    const std::string data = resp.body.data();
    if (!co_await send_piece(data)) co_return;
  } else {
    auto* source = resp.body.source();
    for (;;) {
      auto next = co_await source->next();
      if (!next) {
        resp.body.finish(http::BodyEnd::Failed);
        // The head with its status has already gone out, so a failure of the source can only be
        // told by an Error frame, sent in place of End.
        co_await send(out, stream, Kind::Error, next.error().text());
        co_return;
      }
      // An empty piece is how the source marks its end.
      if (next->empty()) break;
      const std::string data(*next);
      if (!co_await send_piece(data)) co_return;
    }
  }
  resp.body.finish(http::BodyEnd::Complete);
  co_await send(out, stream, Kind::End, {});
}

// Lives in serve's frame. The running map is shared because the completion handlers of answers can
// run after that frame is gone.
struct Session {
  PairedDevice device;
  door::DoorContext ctx;
  web_door_helper::BrowserLink link;
  std::map<std::uint32_t, PendingRequest> pending;
  std::unordered_map<std::uint32_t, Credit> credits;
  std::shared_ptr<RunningMap> running = std::make_shared<RunningMap>();
  std::optional<transport::ConnectionGuard> registration;
  http::ServicePtr home;
  http::ServicePtr away;
};

asio::awaitable<void> serve_request(Session& s, std::uint32_t stream, PendingRequest request) {
  const auto ex = co_await asio::this_coro::executor;
  const auto addr =
      s.link.selected->get().value_or(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  const bool at_home = s.ctx.home_test && s.ctx.home_test(addr.address());
  // Refused before the registration below, so a session whose requests are all refused never shows
  // up in the registry.
  if (!at_home && !s.ctx.outside) {
    co_await send(s.link.outgoing, stream, Kind::Head, R"({"status":451,"headers":[]})");
    co_await send(s.link.outgoing, stream, Kind::End, {});
    KEEL_INFO("closed a device outside the home device={}", s.device.id);
    co_return;
  }
  // Done once, at the first request let through, and kept until the session ends. Both pipelines
  // are built here on the same context, so later requests can switch between home and away without
  // registering again.
  if (!s.registration) {
    s.ctx.hub->note_seen(s.device.id);
    // The session's end is known at once (closed, removed, or its link gone): the browser
    // leaves the Screens rows and the client count with it.
    s.registration.emplace(s.ctx.registry->register_tcp(addr, {}, transport::IdleHold::None));
    const auto& context = s.registration->context();
    s.home = door::door_pipeline(s.ctx.router, context, door::DeviceMark{s.device.id, {}});
    s.away = door::door_pipeline(
        s.ctx.router, context,
        door::DeviceMark{s.device.id, door::RemoteDevice{s.device.id, s.device.name, nullptr}});
  }
  const auto& bytes = s.registration->context().bytes;
  // Counted before the request is built, so one that turns out to be invalid still adds to the
  // received bytes.
  bytes->add_received(request.received);
  auto req = build_request(request.head, std::move(request.body));
  if (!req) {
    co_await send(s.link.outgoing, stream, Kind::Error, req.error());
    co_return;
  }
  // Drops the windows of answers that have ended, since their completion handler clears only the
  // running map. This must come before the insert below: the new stream is not in running yet, so
  // its own window would be swept away.
  std::erase_if(s.credits, [&](const auto& entry) { return !s.running->contains(entry.first); });
  Credit credit(kFirstCredit);
  // The map and the task hold copies of one Credit that share a counter, which is how a later
  // Credit frame reaches the waiting answer.
  s.credits.insert_or_assign(stream, credit);
  auto running = std::make_shared<Running>();
  (*s.running)[stream] = running;
  auto task = stream_response(stream, std::move(*req), at_home ? s.home : s.away, s.link.outgoing,
                              credit, bytes);
  asio::co_spawn(
      ex, std::move(task),
      asio::bind_cancellation_slot(running->cancel.slot(),
                                   [map = s.running, stream, running](const std::exception_ptr&) {
                                     const auto it = map->find(stream);
                                     // The entry is erased only if it is still this task's own. If
                                     // stream 7 is cancelled and its id reused before the old task
                                     // completes, the map already holds the new answer, which must
                                     // stay. Capturing running also keeps the signal alive until
                                     // the task is done.
                                     if (it != map->end() && it->second == running) map->erase(it);
                                   }));
}

asio::awaitable<void> handle(Session& s, std::string message) {
  const auto f = read_frame(message);
  if (!f) co_return;
  const std::uint32_t id = f->stream;
  switch (static_cast<Kind>(f->kind)) {
    case Kind::Head: {
      auto head = read_request_head(f->payload);
      if (!head) {
        co_await send(s.link.outgoing, id, Kind::Error, "malformed request");
        co_return;
      }
      // A browser's own ids must stay unique while their answer runs: frames of two
      // requests on one id could not be told apart.
      if (s.running->contains(id)) {
        // With no pending entry, the Body and End frames that follow for this id are ignored.
        s.pending.erase(id);
        co_await send(s.link.outgoing, id, Kind::Error, "stream id in use");
        co_return;
      }
      // Only a new id can hit the limit, as a repeated Head replaces its entry and does not grow
      // the map. Answers already running do not count.
      if (!s.pending.contains(id) && s.pending.size() >= kMaxPendingRequests) {
        co_await send(s.link.outgoing, id, Kind::Error, "too many requests");
        co_return;
      }
      s.pending.insert_or_assign(id, PendingRequest{std::move(*head), {}, f->payload.size()});
      co_return;
    }
    case Kind::Body: {
      const auto it = s.pending.find(id);
      if (it == s.pending.end()) co_return;
      // Checked before appending, so the stored body never exceeds the limit, though it may reach
      // it exactly. After a refusal the entry is gone and the rest of the body is dropped.
      if (it->second.body.size() + f->payload.size() > kRequestBodyLimit) {
        s.pending.erase(it);
        co_await send(s.link.outgoing, id, Kind::Error, "request too large");
        co_return;
      }
      it->second.body.append(f->payload);
      // With a head payload of 80 bytes and body frames of 100 and 20, received ends at 200 while
      // the body holds 120.
      it->second.received += f->payload.size();
      co_return;
    }
    case Kind::End: {
      const auto it = s.pending.find(id);
      if (it == s.pending.end()) co_return;
      PendingRequest request = std::move(it->second);
      // Taken out of pending first, which frees its place under the limit. serve_request returns
      // once the answer is spawned, so the next frame need not wait for that answer to end.
      s.pending.erase(it);
      co_await serve_request(s, id, std::move(request));
      co_return;
    }
    case Kind::Cancel: {
      s.pending.erase(id);
      s.credits.erase(id);
      if (const auto it = s.running->find(id); it != s.running->end()) {
        auto running = it->second;
        // Erased before the signal fires, so the completion handler finds no entry of its own to
        // remove. The local copy keeps the signal alive while it is emitted.
        s.running->erase(it);
        running->cancel.emit(asio::cancellation_type::terminal);
      }
      co_return;
    }
    case Kind::Credit: {
      if (f->payload.size() != 4) co_return;
      const auto it = s.credits.find(id);
      if (it == s.credits.end()) co_return;
      const auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(f->payload[i]));
      };
      // Four bytes, highest first: 00 01 00 00 is a grant of 65536. The cast to unsigned char in b
      // keeps bytes from 0x80 up from being sign-extended.
      const std::uint64_t grant = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
      if (grant == 0) co_return;
      // The cap is for one grant, not for the window, which can grow further with more frames.
      it->second.add(grant < kMaxCreditGrant ? grant : kMaxCreditGrant);
      co_return;
    }
    default:
      co_return;
  }
}

// Ends the session's receiving when the device is removed.
asio::awaitable<void> watch_removal(std::shared_ptr<RemoteHub> hub, std::string id,
                                    core::WatchReceiver<std::uint64_t> removals,
                                    std::shared_ptr<detail::QueueCore> incoming,
                                    std::shared_ptr<bool> removed) {
  for (;;) {
    // Looked up before the first wait, so a device removed before this watch began is noticed too.
    // Removing another device also wakes the loop, which then finds this one still there and waits
    // again.
    if (!hub->device(id)) break;
    bool alive = false;
    try {
      alive = co_await removals.changed();
    } catch (const boost::system::system_error&) {
      // Cancelling the wait from serve throws here, and leaving now skips the removed mark and the
      // interrupt.
      co_return;  // the session ended
    }
    if (!alive) break;
  }
  *removed = true;
  // Called after the mark is set, so serve sees the reason when its receive comes back empty.
  // Frames still queued are not handled.
  interrupt(incoming);
}

}  // namespace

asio::awaitable<void> serve(PairedDevice device, door::DoorContext ctx,
                            web_door_helper::BrowserLink link) {
  auto ex = co_await asio::this_coro::executor;
  Session s{std::move(device), std::move(ctx), std::move(link)};
  auto removed = std::make_shared<bool>(false);
  // The signals outlive this frame: a cancelled wait still reaches its slot when it completes.
  auto removal_cancel = std::make_shared<asio::cancellation_signal>();
  auto stop_cancel = std::make_shared<asio::cancellation_signal>();
  // Shared ownership of the queue's core lets the watcher and the stop handler interrupt it even
  // if serve has already returned.
  const auto incoming = s.link.incoming.core();
  asio::co_spawn(ex,
                 watch_removal(s.ctx.hub, s.device.id, s.ctx.hub->removals(), incoming, removed),
                 asio::bind_cancellation_slot(removal_cancel->slot(),
                                              [removal_cancel](const std::exception_ptr&) {}));
  s.ctx.stop.async_wait(
      ex, asio::bind_cancellation_slot(
              stop_cancel->slot(), asio::bind_executor(ex, [incoming, stop_cancel](error_code ec) {
                // A cancelled wait arrives with an error code set, so just a real stop interrupts
                // the session.
                if (!ec) interrupt(incoming);
              })));
  for (;;) {
    auto next = co_await s.link.incoming.receive();
    if (!next) break;
    // Awaited before the next receive, so frames are handled strictly in order and no two calls of
    // handle touch the session state at once.
    co_await handle(s, std::move(*next));
  }
  if (*removed) KEEL_INFO("closed a browser that was removed device={}", s.device.id);
  removal_cancel->emit(asio::cancellation_type::terminal);
  stop_cancel->emit(asio::cancellation_type::terminal);
  // The answers are moved to a local map first, so completion handlers set off by the signals look
  // into an empty shared map and cannot disturb this loop.
  const auto running = std::move(*s.running);
  s.running->clear();
  for (const auto& [id, r] : running) r->cancel.emit(asio::cancellation_type::terminal);
  // The browser learns at once: an answer still under way keeps the outgoing queue open, and
  // only the closed link makes Portwick end the data channel.
  if (s.link.close) s.link.close();
}

}  // namespace keel::server::remote::web_door
