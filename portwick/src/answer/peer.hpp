#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "portwick/dcep.hpp"
#include "portwick/dtls.hpp"
#include "portwick/mtu_probe.hpp"
#include "portwick/sdp.hpp"
#include "portwick/webrtc_answerer.hpp"

struct _NiceAgent;
struct _GMainContext;
struct _GMainLoop;
struct socket;

namespace portwick::detail {

/// The peer connection's state as the relay sees it.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

/// Handlers of one peer connection. They run on the stack's own threads (the ICE loop and
/// SCTP's), so each does only quick work; none runs once `close` has returned.
struct PeerEvents {
  std::function<void(PeerState)> state;
  /// "address:port" of the browser's side of a newly selected pair.
  std::function<void(std::string)> selected;
  std::function<void(std::uint16_t stream)> channel_open;
  std::function<void(std::uint16_t stream, std::string message)> message;
  std::function<void(std::uint16_t stream)> channel_close;
  /// The buffered amount fell from above the low threshold to it or below.
  std::function<void()> room;
  /// ICE gathering is over (or could not start).
  std::function<void()> gathered;
};

/// One browser's peer connection: ICE on libnice with its own GLib loop thread, DTLS over the
/// ICE datagrams, SCTP (usrsctp) over the DTLS records, data channels by the open protocol.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  enum class Send { Sent, Full, Failed };

  /// Starts the ICE loop. The error is the stack's text.
  static tl::expected<std::shared_ptr<PeerConnection>, std::string> create(
      const WebRtcConfig& config, std::shared_ptr<const Certificate> cert, PeerEvents events);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  /// Takes the offer and starts gathering; `gathered` follows.
  void start(sdp::Remote remote);
  /// The answer with the candidates gathered so far.
  std::string local_description() const;

  /// Sends `bytes` as one binary message on `stream`. A message above the browser's maximum is
  /// refused (Failed); Full when SCTP has no room for it now.
  Send send(std::uint16_t stream, std::string_view bytes);
  std::size_t buffered_amount() const noexcept { return buffered_.load(); }
  /// SCTP's smoothed round-trip time on the selected path in milliseconds; 0 before any.
  double rtt_ms() const;

  /// No handler runs once this returns; the stack is torn down on a thread of its own, without
  /// waiting. A second call does nothing.
  void close() noexcept;

  // Entry points of the C callbacks.
  void on_gathering_done();
  void on_component_state(unsigned state);
  void on_selected_pair(const std::string& remote);
  void on_datagram(const char* data, std::size_t len);
  void on_tick();
  void on_sctp_out(const void* data, std::size_t len);
  void on_sctp_in(const void* data, std::size_t len, std::uint16_t stream, std::uint32_t ppid,
                  int flags);
  void on_sctp_room(std::uint32_t free_bytes);

 private:
  PeerConnection(const WebRtcConfig& config, std::shared_ptr<const Certificate> cert,
                 PeerEvents events);
  void emit(const std::function<void()>& f);
  void set_state(PeerState s);
  void setup_ice();
  void send_datagrams(const std::vector<std::string>& datagrams);
  void start_sctp();
  void on_notification(const void* data, std::size_t len);
  void probe_path_mtu();
  void settle_mtu(std::size_t size);
  void set_sctp_mtu(std::size_t size);
  void teardown() noexcept;
  void tell_browser_closed() noexcept;

  WebRtcConfig config_;
  std::shared_ptr<const Certificate> cert_;
  PeerEvents events_;
  std::uintptr_t id_;

  _GMainContext* ctx_ = nullptr;
  _GMainLoop* loop_ = nullptr;
  _NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::thread loop_thread_;

  // Set on the loop thread before gathering; read once gathered.
  sdp::Remote remote_;
  std::vector<std::string> local_candidates_;
  std::string local_ufrag_;
  std::string local_pwd_;
  mutable std::mutex local_mu_;

  std::mutex dtls_mu_;
  std::unique_ptr<DtlsEnd> dtls_;
  // The last ABORT our association sent, sealed, to be sent again while closing.
  std::string abort_packet_;
  bool dtls_started_ = false;
  bool ice_connected_ = false;

  std::atomic<struct socket*> sock_{nullptr};
  // Set once the association is closed: what the browser still sends is no longer fed to SCTP.
  std::atomic<bool> closing_{false};
  std::atomic<bool> sctp_up_{false};
  // The search for the packet size runs on the loop thread; the addressing of our own packets,
  // which its probes copy, is taken under `dtls_mu_`.
  std::optional<std::array<std::uint8_t, 8>> sctp_addressing_;
  mtu::Prober prober_;
  std::uint32_t probe_nonce_ = 0;
  std::size_t sctp_mtu_ = mtu::kProbeSizes.front();
  bool mtu_searching_ = true;
  std::string selected_remote_;
  dcep::Assembler assembler_;
  std::mutex channels_mu_;
  std::map<std::uint16_t, bool> channels_;  // stream -> unordered
  // Channels opened before the packet size settled, announced once it has.
  std::vector<std::uint16_t> unannounced_;
  bool packets_settled_ = false;
  std::atomic<std::size_t> buffered_{0};
  std::size_t send_buffer_ = 0;

  std::mutex events_mu_;
  bool closed_ = false;
  PeerState state_ = PeerState::New;
  std::once_flag teardown_once_;
};

}  // namespace portwick::detail
