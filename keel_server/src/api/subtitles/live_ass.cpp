/*
 * Finds the enhancer worker that reads a title and fetches ASS subtitle text from it over the
 * workers' HTTP interface. A track index is first turned into the ordinal among embedded streams,
 * and that ordinal goes into the worker paths. The header search asks the running workers one
 * after another and repeats until one answers or its time is spent. Event requests go to all
 * running workers at once, their answers meet in a channel, and a separate chooser keeps the best
 * text. A worker that fails or answers with another status counts as having no text, not as an
 * error.
 */
#include "keel/server/api/live_ass.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <utility>
#include <variant>

#include "keel/core/log.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/plex/map/tracks.hpp"

namespace keel::server::api::live_ass {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
namespace map = server::plex::map;
using Body = std::optional<std::string>;
using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, Body)>;

// A text opening with this marker outranks one without it in pick_events, whatever their sizes.
bool covered(const std::string& text) { return text.size() >= 9 && text.starts_with("; covered"); }

// One worker's 200 body, or none for a failure or any other status.
asio::awaitable<Body> ask(std::shared_ptr<enhancer::EnhancerHost> host, unsigned slot,
                          std::uint16_t port, std::chrono::milliseconds limit, std::string path) {
  auto asking = host->request(slot, port, limit, http::Method::Get, std::move(path), std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer || answer->status != 200) co_return std::nullopt;
  co_return core::text::to_valid_utf8(answer->body);
}

// Runs detached, so it takes everything by value and shares ownership of the channel and the host.
// ask_all may leave its receive loop early, and this coroutine must still have valid objects to
// finish with.
asio::awaitable<void> ask_into(std::shared_ptr<Channel> channel, std::size_t at,
                               std::shared_ptr<enhancer::EnhancerHost> host, unsigned slot,
                               std::uint16_t port, std::chrono::milliseconds limit,
                               std::string path) {
  Body body;
  try {
    // An exception becomes an empty body so that a message is still sent. ask_all waits for one
    // message per slot, and a missing one would leave it waiting.
    body = co_await ask(std::move(host), slot, port, limit, std::move(path));
  } catch (const std::exception&) {
    body.reset();
  }
  // The channel holds one place per worker: this never waits.
  channel->try_send(boost::system::error_code{}, at, std::move(body));
}

// Uses the clock in the state when there is one, else the steady clock. Only differences between
// two readings mean anything, because the starting point differs between the two sources.
std::int64_t monotonic_ms(const ApiState& state) {
  if (state.clock) return state.clock->monotonic_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string worker_key(std::string_view title_key) {
  // A key that already starts with "i_" is used as it is; any other gets the prefix, so "123"
  // becomes "plex-123".
  if (title_key.starts_with("i_")) return std::string(title_key);
  return "plex-" + std::string(title_key);
}

// Gives a value only when the index is among the title's ASS tracks and its source is an embedded
// stream. The result is the stream's ordinal, which is what script_header and events_path expect,
// not the index passed in.
std::optional<std::size_t> live_stream(const server::plex::Metadata& title, std::uint64_t index) {
  const auto ass = map::ass_tracks(title);
  if (std::find(ass.begin(), ass.end(), index) == ass.end()) return std::nullopt;
  const auto source = map::subtitle_source(title, static_cast<std::size_t>(index));
  const auto* embedded = source ? std::get_if<map::EmbeddedSubtitle>(&*source) : nullptr;
  if (embedded == nullptr) return std::nullopt;
  return embedded->ordinal;
}

// The list must not be empty, since front() is read without a check. The result refers into the
// caller's vector and is valid only as long as that vector is unchanged.
const std::string& pick_events(const std::vector<std::string>& texts) {
  const std::string* kept = &texts.front();
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const std::string& next = texts[i];
    // The marker is compared before the length: a covered text of 50 bytes beats an uncovered one
    // of 5000. Between two of the same kind the longer wins, and on equal length the earlier
    // stays.
    if (covered(next) != covered(*kept)) {
      if (covered(next)) kept = &next;
    } else if (next.size() > kept->size()) {
      kept = &next;
    }
  }
  return *kept;
}

// Asks workers in slot order and returns the first header found. The deadline is looked at only
// after a whole pass, so every call makes at least one pass, and slow workers can carry it beyond
// the deadline.
asio::awaitable<std::optional<std::string>> script_header(const ApiState& state,
                                                          std::string title_key,
                                                          std::uint64_t index, std::size_t ordinal,
                                                          HeaderWait wait) {
  const std::string path =
      "/v1/enhanced/" + worker_key(title_key) + "/subs/" + std::to_string(ordinal) + "/head.ass";
  const std::int64_t deadline = monotonic_ms(state) + wait.deadline.count();
  const std::uint16_t port = enhanced::companion_port(state);
  // The divisor is at least 1, so a zero pause cannot divide by zero. With a deadline of 10000 ms
  // and a pause of 500 ms this gives 20; counting starts at 0, so at most 21 passes run.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The passes are counted too: a clock that stands still must not keep the search going.
  const std::int64_t passes = wait.deadline.count() / std::max<std::int64_t>(wait.pause.count(), 1);
  for (std::int64_t pass = 0;; ++pass) {
    // The slots are read again on each pass, so a worker that started during the pause is asked
    // too.
    const auto slots = state.workers ? state.workers->running_slots() : std::vector<unsigned>{};
    for (const unsigned slot : slots) {
      auto asking = ask(state.workers, slot, port, wait.per_worker, path);
      auto body = co_await std::move(asking);
      if (!body) continue;
      // The header is made to end in a newline, even when it came back empty, so text appended to
      // it starts on its own line.
      if (body->empty() || body->back() != '\n') body->push_back('\n');
      co_return body;
    }
    if (monotonic_ms(state) >= deadline || pass >= passes) {
      KEEL_INFO("no enhancer reads this title: its ASS track goes as one file title={} index={}",
                title_key, index);
      co_return std::nullopt;
    }
    pause.expires_after(wait.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Both times are written with three decimals, and the wait parameter is left out entirely when
// none is given.
std::string events_path(std::string_view title_key, std::size_t ordinal, double from, double to,
                        std::optional<std::uint32_t> wait) {
  std::string path = "/v1/enhanced/" + worker_key(title_key) + "/subs/" + std::to_string(ordinal) +
                     "/events?from=" + subtitle_hls::three_decimals(from) +
                     "&to=" + subtitle_hls::three_decimals(to);
  if (wait) path += "&wait=" + std::to_string(*wait);
  return path;
}

// Asks all running workers in parallel and returns the texts that arrived, which may be none.
// Callers must check for an empty result before handing it to pick_events.
asio::awaitable<std::vector<std::string>> ask_all(const ApiState& state, std::string path,
                                                  std::chrono::milliseconds per_worker) {
  const auto slots = state.workers ? state.workers->running_slots() : std::vector<unsigned>{};
  if (slots.empty()) co_return std::vector<std::string>{};
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, slots.size());
  const std::uint16_t port = enhanced::companion_port(state);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    asio::co_spawn(executor, ask_into(channel, i, state.workers, slots[i], port, per_worker, path),
                   asio::detached);
  }
  // Answers arrive in any order but are stored by slot position. The output therefore follows slot
  // order, which keeps the tie rule in pick_events independent of which worker was fastest.
  std::vector<Body> bodies(slots.size());
  for (std::size_t got = 0; got < slots.size(); ++got) {
    auto receiving = channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec, at, body] = co_await std::move(receiving);
    if (ec) break;
    if (at < bodies.size()) bodies[at] = std::move(body);
  }
  std::vector<std::string> out;
  for (auto& b : bodies) {
    if (b) out.push_back(std::move(*b));
  }
  co_return out;
}

}  // namespace keel::server::api::live_ass
