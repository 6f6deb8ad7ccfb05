/*
 * Keeps the books on TCP connections and on the clients behind them. register_tcp enters a
 * connection and returns a guard whose end calls unregister, which folds the connection's counts
 * into its client. Meanwhile streams and requests only bump shared atomics; sample_rates and
 * snapshot find out about activity by comparing those with the values last seen. A client's stored
 * sums therefore cover closed connections only, and snapshot adds the open ones on top. Both maps
 * are touched under `mu_`, while events are emitted after it is released.
 */
#include "keel/transport/registry.hpp"

#include <algorithm>
#include <utility>

#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::transport {

namespace ip = boost::asio::ip;
using core::num::saturating_add;

// The constructor asks for this tag, which lets with_events go through make_shared. The registry
// has to live in a shared_ptr, or weak_from_this() in register_tcp would give guards that never
// unregister.
struct ConnectionRegistry::Private {};

// The index belongs to the thread, not to the counter: a thread uses the same slot number in every
// SpreadCounter. Later threads wrap round and share slots, which costs speed but no counts, as the
// slots are atomic.
std::atomic<std::uint64_t>& SpreadCounter::slot() noexcept {
  // Threads take slots in turn as they first count; the first kSlots threads share none.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[mine].value;
}

// One slot may wrap below zero when a stream starts on one thread and ends on another: 1 in the
// first and 2^64 - 1 in the second still add up to 0.
std::uint64_t SpreadCounter::load() const noexcept {
  std::uint64_t sum = 0;
  for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
  // A sum past half the range stands for a step in flight below zero, not a real count.
  return sum > (std::uint64_t{1} << 63) ? 0 : sum;
}

void ConnectionStats::stream_started() noexcept {
  open_streams.fetch_add(1);
  total_streams.fetch_add(1);
  activity.fetch_add(1);
  totals_->open_streams.add(1);
  totals_->total_streams.add(1);
}

// `activity` goes up here as well, never down: a stream that starts and ends between two looks
// leaves `open_streams` unchanged but `activity` 2 higher, so refresh notices it.
void ConnectionStats::stream_ended(bool failed) noexcept {
  open_streams.fetch_sub(1);
  activity.fetch_add(1);
  totals_->open_streams.sub(1);
  if (failed) {
    failed_streams.fetch_add(1);
    totals_->failed_streams.add(1);
  }
}

// `stats` must not be null here; the destructor's check is for a guard whose pointer was moved
// away.
StreamGuard::StreamGuard(std::shared_ptr<ConnectionStats> stats) : stats_(std::move(stats)) {
  stats_->stream_started();
}

StreamGuard::~StreamGuard() {
  if (stats_) stats_->stream_ended(failed_);
}

// The request counts with or without a name, and a blank name leaves the earlier one in place. The
// cut is made at 64 code points, not bytes, so it cannot split a UTF-8 sequence.
void ConnectionContext::note_request(std::optional<std::string_view> name) const {
  stats->requests.fetch_add(1);
  stats->activity.fetch_add(1);
  if (!name) return;
  const std::u32string chars = core::text::decode_utf8_lossy(core::text::trim_white_space(*name));
  if (chars.empty()) return;
  stats->set_client_name(core::text::encode_utf8(
      std::u32string_view(chars).substr(0, std::min<std::size_t>(chars.size(), 64))));
}

ConnectionGuard::~ConnectionGuard() {
  if (!ctx_.stats) return;  // moved from
  if (auto registry = registry_.lock()) registry->unregister(ctx_.id);
}

ConnectionRegistry::ConnectionRegistry(const Private&, std::shared_ptr<const core::Clock> clock,
                                       std::shared_ptr<core::EventSink> events)
    : totals_(std::make_shared<RegistryTotals>()),
      clock_(std::move(clock)),
      events_(std::move(events)) {}

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::with_events(
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<core::EventSink> events) {
  return std::make_shared<ConnectionRegistry>(Private{}, std::move(clock), std::move(events));
}

// Makes a client that arrives over IPv4 and as a v4-mapped IPv6 address one entry in `clients_`.
ip::address ConnectionRegistry::client_address(const ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// Needs `mu_`. The time stored is when the change was noticed, not when it happened: bytes sent at
// 1000 and first looked at by a call at 5000 give 5000.
void ConnectionRegistry::refresh(ConnEntry& e, std::int64_t now) {
  const auto activity = e.ctx.stats->activity.load();
  const auto bytes = e.ctx.bytes->sent() + e.ctx.bytes->received();
  if (activity != e.activity_seen || bytes != e.bytes_seen) {
    e.activity_seen = activity;
    e.bytes_seen = bytes;
    e.last_activity_ms = now;
  }
}

// Needs `mu_`. Clients with an open connection are never dropped. Idle ones go by age first; if
// more than kMaxIdleClients remain, the longest unseen go too: with a limit of 100 and 103 left,
// the first 3 after sorting.
void ConnectionRegistry::prune_locked(std::int64_t now) {
  std::vector<std::pair<std::int64_t, ip::address>> idle;
  for (auto it = clients_.begin(); it != clients_.end();) {
    const ClientState& c = it->second;
    if (c.open == 0 && now - c.last_seen_ms >= kIdleClientMs) {
      it = clients_.erase(it);
      continue;
    }
    if (c.open == 0) idle.emplace_back(c.last_seen_ms, it->first);
    ++it;
  }
  if (idle.size() <= kMaxIdleClients) return;
  std::sort(idle.begin(), idle.end());
  const std::size_t excess = idle.size() - kMaxIdleClients;
  for (std::size_t i = 0; i < excess; ++i) clients_.erase(idle[i].second);
}

ConnectionGuard ConnectionRegistry::register_tcp(const ip::tcp::endpoint& peer,
                                                 const ip::tcp::endpoint& local, IdleHold hold) {
  const std::int64_t now = clock_->now_ms();
  const std::int64_t mono = clock_->monotonic_ms();
  const ip::address client = client_address(peer.address());
  ConnectionContext ctx;
  std::uint32_t previous_open = 0;
  {
    std::lock_guard lock(mu_);
    ctx.peer = peer;
    ctx.local = local;
    ctx.id = ++last_id_;
    ctx.bytes = std::make_shared<ByteCounter>(totals_->bytes);
    ctx.stats = std::make_shared<ConnectionStats>(totals_);
    ctx.connected_at_ms = now;
    auto [it, inserted] = clients_.try_emplace(client);
    if (inserted) {
      it->second.first_seen_ms = now;
      it->second.last_seen_ms = now;
    }
    // Read under the lock, so of two first connections arriving together only one sees 0 and
    // reports the client.
    previous_open = it->second.open;
    it->second.open = previous_open + 1;
    // Sticky: one connection with Keep is enough, and later ones without it do not clear it.
    if (hold == IdleHold::Keep) it->second.held = true;
    it->second.last_seen_ms = now;
    // The entry's copy of `ctx` shares the byte and stats objects with the guard's, which is how
    // counts made by the connection show up here.
    ConnEntry entry{ctx, client, mono, 0, 0, 0, now};
    connections_.emplace(ctx.id, std::move(entry));
    prune_locked(now);
  }
  totals_->connections.fetch_add(1);
  if (previous_open == 0) events_->emit(core::BusEvent::ClientConnected{client});
  return ConnectionGuard(std::move(ctx), weak_from_this());
}

void ConnectionRegistry::unregister(std::uint64_t id) {
  const std::int64_t now = clock_->now_ms();
  std::optional<ip::address> gone;
  {
    std::lock_guard lock(mu_);
    auto node = connections_.extract(id);
    // An id already gone changes nothing, so no client is counted down twice.
    if (node.empty()) return;
    ConnEntry& e = node.mapped();
    refresh(e, now);
    if (auto it = clients_.find(e.client); it != clients_.end()) {
      ClientState& c = it->second;
      if (c.open > 0) --c.open;
      c.requests += e.ctx.stats->requests.load();
      c.bytes_sent = saturating_add(c.bytes_sent, e.ctx.bytes->sent());
      c.bytes_received = saturating_add(c.bytes_received, e.ctx.bytes->received());
      // Must come before `last_seen_ms` is raised below. With the client last seen at 500 and this
      // connection last active at 400, the newer name stays.
      if (e.last_activity_ms >= c.last_seen_ms) {
        if (auto name = e.ctx.stats->client_name()) c.name = std::move(name);
      }
      c.last_seen_ms = std::max(c.last_seen_ms, e.last_activity_ms);
      if (c.open == 0) {
        gone = e.client;
        // A held client stays with its sums until prune_locked drops it, though ClientGone is
        // still emitted.
        if (!c.held) clients_.erase(it);
      }
    }
    prune_locked(now);
  }
  if (gone) events_->emit(core::BusEvent::ClientGone{*gone});
}

void ConnectionRegistry::sample_rates() {
  const std::int64_t now = clock_->now_ms();
  const std::int64_t mono = clock_->monotonic_ms();
  std::lock_guard lock(mu_);
  for (auto& [id, e] : connections_) {
    refresh(e, now);
    const std::int64_t elapsed = mono - e.last_sample_mono_ms;
    // Avoids a division by zero; the old baseline stays, so the next sample covers these bytes
    // too.
    if (elapsed <= 0) continue;
    const std::uint64_t sent = e.ctx.bytes->sent();
    // Bytes to bits and milliseconds to seconds, 8 * 1000: 125000 bytes in 1000 ms give 1000000
    // bits per second.
    const double bits = static_cast<double>(sent - e.sent_at_sample) * 8000.0;
    e.ctx.stats->goodput.store(bits / static_cast<double>(elapsed));
    e.last_sample_mono_ms = mono;
    e.sent_at_sample = sent;
  }
}

std::vector<ClientEntry> ConnectionRegistry::snapshot() {
  const std::int64_t now = clock_->now_ms();
  std::lock_guard lock(mu_);
  for (auto& [id, e] : connections_) refresh(e, now);
  prune_locked(now);

  // The pointers hold because `mu_` is kept to the end and `connections_` does not change
  // meanwhile.
  std::map<ip::address, std::vector<const ConnEntry*>> open;
  for (const auto& [id, e] : connections_) open[e.client].push_back(&e);

  std::vector<ClientEntry> out;
  out.reserve(clients_.size());
  for (const auto& [addr, c] : clients_) {
    ClientEntry entry;
    entry.address = addr;
    entry.first_seen_ms = c.first_seen_ms;
    entry.last_seen_ms = c.last_seen_ms;
    entry.requests = c.requests;
    entry.bytes_sent = c.bytes_sent;
    entry.bytes_received = c.bytes_received;
    entry.name = c.name;
    if (auto it = open.find(addr); it != open.end()) {
      auto conns = it->second;
      std::stable_sort(conns.begin(), conns.end(), [](const ConnEntry* a, const ConnEntry* b) {
        return std::pair(a->ctx.connected_at_ms, a->ctx.id) <
               std::pair(b->ctx.connected_at_ms, b->ctx.id);
      });
      const ConnEntry* named = nullptr;
      std::optional<std::string> named_name;
      for (const ConnEntry* e : conns) {
        const auto& st = *e->ctx.stats;
        entry.connections.push_back(
            ConnectionEntry{e->ctx.peer, e->ctx.id, e->ctx.connected_at_ms, e->ctx.bytes->sent(),
                            e->ctx.bytes->received(), st.goodput.load(), st.total_streams.load(),
                            st.failed_streams.load(), st.open_streams.load()});
        entry.last_seen_ms = std::max(entry.last_seen_ms, e->last_activity_ms);
        entry.requests += st.requests.load();
        // Adds the value just listed rather than reading the moving counter again, so the sum
        // agrees with the listed connections.
        entry.bytes_sent = saturating_add(entry.bytes_sent, entry.connections.back().bytes_sent);
        entry.bytes_received =
            saturating_add(entry.bytes_received, entry.connections.back().bytes_received);
        if (auto name = st.client_name()) {
          // Later entries win ties: they come later in the oldest-first order.
          if (named == nullptr || e->last_activity_ms >= named->last_activity_ms) {
            named = e;
            named_name = std::move(name);
          }
        }
      }
      if (named_name) entry.name = std::move(named_name);
    }
    out.push_back(std::move(entry));
  }
  // clients_ is ordered by address already (IPv4 before IPv6, numerically), so a stable sort by
  // last seen keeps that order among equal times.
  std::stable_sort(out.begin(), out.end(), [](const ClientEntry& a, const ClientEntry& b) {
    return a.last_seen_ms > b.last_seen_ms;
  });
  return out;
}

}  // namespace keel::transport
