#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace keel::transport::quic {

/// Congestion controllers that the QUIC library has. It has neither BBR version 3 nor a
/// delay-based controller; `Bbr2` is its newest.
enum class Congestion { Reno, Cubic, Bbr, Bbr2 };

/// The QUIC settings of an endpoint's connections; the defaults are the library's.
struct TransportSettings {
  /// Closes a connection silently after this long without a packet from the peer (the
  /// smaller of both sides' values applies).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  /// Sends a PING after this long without sending; zero: never. With it on, packets leave a
  /// little of the congestion window free and stay small while the peer is silent, so the PING
  /// still goes out when everything in flight was lost (a link that went down): the peer hears
  /// from the connection every interval once it can, whatever the probe timer's backoff.
  std::chrono::nanoseconds keep_alive = std::chrono::nanoseconds(0);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  /// Initial receive windows; the library grows them up to the `max_` values.
  std::uint64_t stream_window = 256 * 1024;
  std::uint64_t connection_window = 1024 * 1024;
  std::uint64_t max_stream_window = 6 * 1024 * 1024;
  std::uint64_t max_connection_window = 15 * 1024 * 1024;
  /// Bytes one stream buffers for sending before a write waits (data not yet acknowledged).
  std::uint64_t send_window = 16 * 1024 * 1024;
  std::uint64_t max_bidi_streams = 100;
  std::uint64_t max_uni_streams = 100;
  Congestion congestion = Congestion::Cubic;
  /// On loopback: datagrams as large as the interface carries (typically 64 KiB, like TCP's
  /// segments there) and no pacing. False: the sizes path MTU probing finds, as on other paths.
  bool loopback_datagrams = true;
  /// 1-RTT packets protected by vector AES-GCM where this build and processor have it (several
  /// times GnuTLS's speed); false: GnuTLS for every packet. The wire is the same either way.
  bool fast_aes_gcm = true;
  /// Servers: answer a first Initial without a token by a Retry (address validation).
  bool retry = false;
  /// Servers: incoming connections waiting to be accepted; more are turned away.
  std::size_t accept_backlog = 256;
};

}  // namespace keel::transport::quic
