#include "portwick/webrtc_answerer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <optional>

#include "answer/peer.hpp"
#include "keel/core/num.hpp"
#include "portwick/offer.hpp"
#include "portwick/sdp.hpp"

namespace portwick {

namespace asio = boost::asio;
using detail::PeerConnection;
using detail::PeerState;

std::vector<StunServer> default_stun_servers() {
  return {{"stun.l.google.com", 19302}, {"stun.cloudflare.com", 3478}};
}

tl::expected<std::vector<StunServer>, std::string> read_stun_setting(std::string_view text) {
  std::vector<StunServer> out;
  if (text.empty()) return out;
  for (bool last = false; !last;) {
    const auto comma = text.find(',');
    last = comma == std::string_view::npos;
    const std::string_view entry = text.substr(0, comma);
    if (!last) text.remove_prefix(comma + 1);
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return tl::unexpected("a STUN server is not host:port: " + std::string(entry));
    }
    auto port = keel::core::num::parse_u16(entry.substr(colon + 1));
    if (!port || *port == 0) {
      return tl::unexpected("a STUN server is not host:port: " + std::string(entry));
    }
    out.push_back({std::string(entry.substr(0, colon)), *port});
  }
  return out;
}

std::string stats_line(std::uint64_t bytes, std::chrono::milliseconds window, double rtt_ms) {
  const double seconds = std::chrono::duration<double>(window).count();
  const double mbit = 8.0 * static_cast<double>(bytes) / 1'000'000.0 / seconds;
  char buf[64];
  std::snprintf(buf, sizeof buf, "mbit=%.1f rtt_ms=%.0f", mbit, rtt_ms);
  return buf;
}

namespace {

// A link's relay state. Everything but `sent` lives on the link's strand; the stack's handlers
// post to it.
struct ChannelState : std::enable_shared_from_this<ChannelState> {
  explicit ChannelState(std::shared_ptr<Link> l)
      : link(std::move(l)), ex(link->conn().get_executor()), wake(ex), ticker(ex) {}

  std::shared_ptr<Link> link;
  asio::any_io_executor ex;
  // Cancelled whenever `ready`, `room`, `gathered` or `done` changes, waking the one waiter.
  asio::steady_timer wake;
  asio::steady_timer ticker;
  std::optional<std::uint16_t> ready;
  bool room = false;
  bool gathered = false;
  bool done = false;
  std::atomic<std::uint64_t> sent{0};
  std::deque<Frame> outbox;
  bool writing = false;

  void finish() {
    if (done) return;
    done = true;
    // Ends the read of `pump` and every later write.
    link->close();
    wake.cancel();
    ticker.cancel();
  }

  // From any thread.
  void post(std::function<void(ChannelState&)> f) {
    asio::post(ex, [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  void queue_frame(FrameType type, std::string payload) {
    outbox.push_back({type, std::move(payload)});
    if (writing) return;
    writing = true;
    asio::co_spawn(ex, write_out(shared_from_this()), asio::detached);
  }

  // One writer per link keeps the frames of the handlers in their order.
  static asio::awaitable<void> write_out(std::shared_ptr<ChannelState> self) {
    while (!self->outbox.empty()) {
      Frame f = std::move(self->outbox.front());
      self->outbox.pop_front();
      // A failed write is ignored: the relay goes on until something finishes it.
      [[maybe_unused]] auto sent = co_await self->link->send(f.type, f.payload);
    }
    self->writing = false;
  }

  // Waits until a change or `after`, whichever is first.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration after) {
    wake.expires_after(after);
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void changed() { wake.cancel(); }
};

detail::PeerEvents events_for(const std::shared_ptr<ChannelState>& state) {
  std::weak_ptr<ChannelState> weak = state;
  auto post = [weak](std::function<void(ChannelState&)> f) {
    if (auto s = weak.lock()) s->post(std::move(f));
  };
  detail::PeerEvents e;
  e.state = [post](PeerState s) {
    if (s == PeerState::Failed || s == PeerState::Closed) post([](ChannelState& c) { c.finish(); });
  };
  e.selected = [post](std::string address) {
    post([address = std::move(address)](ChannelState& c) {
      c.queue_frame(FrameType::SelectedAddress, address);
    });
  };
  e.channel_open = [post](std::uint16_t stream) {
    post([stream](ChannelState& c) {
      if (c.ready) return;
      c.ready = stream;
      c.changed();
    });
  };
  e.message = [post](std::uint16_t, std::string message) {
    post([message = std::move(message)](ChannelState& c) mutable {
      c.queue_frame(FrameType::Data, std::move(message));
    });
  };
  e.channel_close = [post](std::uint16_t) { post([](ChannelState& c) { c.finish(); }); };
  e.room = [post] {
    post([](ChannelState& c) {
      c.room = true;
      c.changed();
    });
  };
  e.gathered = [post] {
    post([](ChannelState& c) {
      c.gathered = true;
      c.changed();
    });
  };
  return e;
}

class WebRtcRelay final : public Relay {
 public:
  WebRtcRelay(std::shared_ptr<PeerConnection> pc, std::shared_ptr<ChannelState> state,
              const WebRtcConfig& config)
      : pc_(std::move(pc)), state_(std::move(state)), config_(config) {}
  ~WebRtcRelay() override { close(); }

  asio::awaitable<void> pump(BufferedReader& reader) override {
    asio::co_spawn(state_->ex, report(pc_, state_, config_.report_every), asio::detached);
    auto& s = *state_;
    std::optional<std::uint16_t> chosen;
    for (;;) {
      auto frame = co_await reader.read();
      if (!frame || s.done) break;
      if (frame->type != FrameType::Data) continue;
      while (!chosen) {
        if (s.done) co_return;
        if (s.ready) {
          chosen = s.ready;
          break;
        }
        co_await s.wait(std::chrono::hours(24));
      }
      bool failed = false;
      for (;;) {
        if (s.done) co_return;
        if (pc_->buffered_amount() > config_.high_threshold) {
          s.room = false;
          co_await s.wait(std::chrono::milliseconds(100));
          continue;
        }
        const auto r = pc_->send(*chosen, frame->payload);
        if (r == PeerConnection::Send::Sent) break;
        if (r == PeerConnection::Send::Failed) {
          failed = true;
          break;
        }
        // SCTP itself is full: wait as for the threshold.
        s.room = false;
        co_await s.wait(std::chrono::milliseconds(100));
      }
      if (failed) break;
      s.sent.fetch_add(frame->payload.size());
    }
    s.finish();
  }

  void close() noexcept override {
    if (pc_) pc_->close();
  }

 private:
  static asio::awaitable<void> report(std::shared_ptr<PeerConnection> pc,
                                      std::shared_ptr<ChannelState> state,
                                      std::chrono::milliseconds every) {
    std::uint64_t previous = 0;
    auto& s = *state;
    for (;;) {
      s.ticker.expires_after(every);
      boost::system::error_code ec;
      co_await s.ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s.done) co_return;
      const std::uint64_t count = s.sent.load();
      if (count != previous) {
        s.queue_frame(FrameType::Stats, stats_line(count - previous, every, pc->rtt_ms()));
      }
      previous = count;
    }
  }

  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<ChannelState> state_;
  WebRtcConfig config_;
};

}  // namespace

tl::expected<std::unique_ptr<WebRtcAnswerer>, std::string> WebRtcAnswerer::create(
    WebRtcConfig config) {
  auto cert = Certificate::generate();
  if (!cert) return tl::unexpected(std::move(cert.error()));
  return std::make_unique<WebRtcAnswerer>(std::move(config), std::move(*cert));
}

asio::awaitable<tl::expected<std::unique_ptr<Relay>, std::string>> WebRtcAnswerer::open(
    std::shared_ptr<Link> link, std::string offer_text) {
  auto offer = read_offer(offer_text);
  if (!offer) co_return tl::unexpected(std::move(offer.error()));
  if (offer->type != SdpType::Offer) {
    co_return tl::unexpected(std::string("only an offer can be answered"));
  }
  auto remote = sdp::read_offer_sdp(offer->sdp);
  if (!remote) co_return tl::unexpected(std::move(remote.error()));

  auto state = std::make_shared<ChannelState>(link);
  auto pc = PeerConnection::create(config_, cert_, events_for(state));
  if (!pc) co_return tl::unexpected(std::move(pc.error()));
  // Closed on every way out but the relay's, also when this coroutine is dropped mid-wait.
  struct CloseUnlessKept {
    std::shared_ptr<PeerConnection> pc;
    ~CloseUnlessKept() {
      if (pc) pc->close();
    }
  } guard{*pc};
  (*pc)->start(std::move(*remote));

  const auto give_up = std::chrono::steady_clock::now() + config_.gather_limit;
  while (!state->gathered && std::chrono::steady_clock::now() < give_up) {
    co_await state->wait(give_up - std::chrono::steady_clock::now());
  }
  const std::string answer = sdp::answer_json((*pc)->local_description());
  auto sent = co_await link->send(FrameType::Answer, answer);
  if (!sent) co_return tl::unexpected(sent.error().text());
  guard.pc.reset();
  co_return std::make_unique<WebRtcRelay>(std::move(*pc), std::move(state), config_);
}

}  // namespace portwick
