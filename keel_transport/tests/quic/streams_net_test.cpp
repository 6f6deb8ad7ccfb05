/*
 * Runs real QUIC connections over loopback and checks what a stream promises its user. A QuicLoop
 * supplies the executor and the endpoints; the test body hands it a coroutine and waits for the
 * result, while peer coroutines spawned beside it accept streams and answer. Contents are compared
 * byte by byte, and the connection's statistics then tell how the bytes travelled. Tests end by
 * handing their endpoints to loop.close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "keel/transport/testing/quic_loop.hpp"
#include "quic/packet_protection.hpp"

namespace keel::transport::quic {
namespace {

namespace asio = boost::asio;
using testing::QuicLoop;

const std::vector<std::string> kLabels{"vorelan/tunnel/1"};

TEST(QuicStreams, HundredConcurrentStreamsEchoIntact) {
  QuicLoop loop;
  const auto server_key = SecretKey::generate();
  auto server = loop.server(server_key, kLabels);
  // The echo service runs on the loop's executor while this thread waits for the client program to
  // exit.
  asio::co_spawn(loop.ex(), testing::serve_echo(server), asio::detached);
  const auto port = server->local_endpoints().at(0).port();
  // Many small streams, then a few large ones: 100 of 70,000 bytes make 7 MB, 3 of 3,000,000 make
  // 9 MB.
  for (const auto& [streams, bytes] : {std::pair{100, 70'000}, std::pair{3, 3'000'000}}) {
    auto r =
        core::testing::run_tool({KEEL_DOOR_CLIENT, "--connect", "127.0.0.1:" + std::to_string(port),
                                 "--key", key_text(server_key.public_key()), "--streams",
                                 std::to_string(streams), "--bytes", std::to_string(bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The newline belongs to the searched text, so a longer number that merely starts with the
    // same digits does not match.
    EXPECT_NE(r.out.find("echo ok " + std::to_string(streams) + "\n"), std::string::npos) << r.out;
  }
  loop.close({server});
}

QuicLoop::Connected connect_pair(QuicLoop& loop) {
  return loop.connect(loop.server(SecretKey::generate(), kLabels),
                      loop.client(SecretKey::generate()));
}

TEST(QuicStreams, FinishGivesEndOfFileAndResetGivesStreamReset) {
  QuicLoop loop;
  auto p = connect_pair(loop);
  // The lambda is a temporary whose coroutine uses its captures by reference. This holds because
  // run returns the result within the same full expression, before the lambda is destroyed.
  auto result = loop.run([&]() -> asio::awaitable<std::string> {
    auto a = co_await p.client_conn->open_stream();
    auto b = co_await p.client_conn->open_stream();
    if (!a || !b) co_return "open failed";
    const std::string hello = "hello";
    co_await asio::async_write(*a, asio::buffer(hello), asio::use_awaitable);
    // Ends the sending side of `a` alone; `b` stays open so that it can be reset later.
    a->finish();
    co_await asio::async_write(*b, asio::buffer(hello), asio::use_awaitable);
    // Streams are expected in the order they were opened. Were they swapped, `sa` would be the
    // unfinished stream and the end-of-file read below would wait for an end that has not been
    // sent.
    auto sa = co_await p.server_conn->accept_stream();
    auto sb = co_await p.server_conn->accept_stream();
    if (!sa || !sb) co_return "accept failed";
    std::string got(5, '\0');
    co_await asio::async_read(*sa, asio::buffer(got), asio::use_awaitable);
    char one;
    // as_tuple turns the error into a value. With plain use_awaitable the expected end of file
    // would be thrown and leave the coroutine.
    auto [eof, n0] =
        co_await sa->async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
    b->reset(7);
    std::string rest(5, '\0');
    // The reset may overtake the five bytes, so this read may succeed or fail and its outcome is
    // not looked at. The read after it must report the reset in either case.
    co_await asio::async_read(*sb, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    auto [reset, n1] =
        co_await sb->async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
    co_return got + "|" + eof.message() + "|" + reset.message();
  }());
  EXPECT_EQ(result, "hello|End of file|" + std::string(phrase(QuicError::StreamReset)));
  const auto stats = p.client_conn->stats();
  // Two streams carried five bytes each. The UDP count must be larger, since it also holds
  // headers, tags and the handshake.
  EXPECT_GE(stats.stream_bytes_sent, 10u);
  EXPECT_GT(stats.udp_bytes_sent, stats.stream_bytes_sent);
  loop.close({p.client, p.server});
}

TEST(QuicStreams, AClosedConnectionFailsItsStreamsWithTheCloseAndKeepsTheFirstReason) {
  QuicLoop loop;
  auto p = connect_pair(loop);
  auto out = loop.run([&]() -> asio::awaitable<std::pair<ErrorCode, CloseInfo>> {
    auto s = co_await p.client_conn->open_stream();
    p.server_conn->close(451, "only at home");
    // A second close must not replace the first: both the peer and the local record are checked
    // for 451, not 0.
    p.server_conn->close(0, "done");
    char one;
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
    // The failed read gives just an error code; the application code and the reason text come from
    // here.
    auto info = co_await p.client_conn->wait_closed();
    co_return std::pair{ec, info};
  }());
  EXPECT_EQ(out.first, make_error_code(QuicError::ClosedByPeer));
  EXPECT_TRUE(out.second.application);
  EXPECT_EQ(out.second.code, 451u);
  EXPECT_EQ(out.second.reason, "only at home");
  // The side that closed keeps the same code but reports ClosedLocally, where its peer reports
  // ClosedByPeer.
  const auto local = p.server_conn->close_info();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->code, 451u);
  EXPECT_EQ(local->error, QuicError::ClosedLocally);
  loop.close({p.client, p.server});
}

// Streams that close give their credit back: a headset opens one stream per request, so a
// connection lives through far more streams than the limit of those open at once (100). Both
// directions: the server's own streams to the client count the same way.
TEST(QuicStreams, ClosedStreamsGiveTheirCreditBackForTensOfThousandsOfRequests) {
  QuicLoop loop;
  auto p = connect_pair(loop);
  // Makes `count` requests one after another, each on its own stream, and returns how many came
  // back right. A failure returns the index of the failing request, so the assertion shows how far
  // it got.
  const auto round_trips = [&](std::shared_ptr<Connection> opener,
                               std::shared_ptr<Connection> acceptor, int count) {
    asio::co_spawn(
        loop.ex(),
        [acceptor]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          for (;;) {
            auto s = co_await acceptor->accept_stream();
            if (!s) co_return;
            // Each echo runs as its own coroutine, so accepting the next stream does not wait for
            // this one to end.
            asio::co_spawn(ex, testing::echo_stream(std::move(*s)), asio::detached);
          }
        },
        asio::detached);
    return loop.run([opener, count]() -> asio::awaitable<int> {
      for (int i = 0; i < count; ++i) {
        auto s = co_await opener->open_stream();
        if (!s) co_return i;
        // The text differs per request, so an answer that belonged to another stream would not
        // compare equal.
        const std::string ask = "request " + std::to_string(i);
        auto [wec, wn] =
            co_await asio::async_write(*s, asio::buffer(ask), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return i;
        // Without the end of the request the echo would keep waiting for more, and the read loop
        // below would not see its own end.
        s->finish();
        std::string got;
        std::array<char, 64> buf;
        for (;;) {
          auto [ec, n] =
              co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // Bytes are kept before the error is looked at, so a last piece that arrives together
          // with the end is not lost.
          got.append(buf.data(), n);
          if (ec) break;
        }
        // The loop above stops on end of file and on failure alike; comparing the text tells a
        // complete answer from a broken one.
        if (got != ask) co_return i;
      }
      co_return count;
    }());
  };
  EXPECT_EQ(round_trips(p.client_conn, p.server_conn, 10'000), 10'000);
  // 250 is past the limit of 100 twice over. The acceptor left from the first call waits on the
  // server's side, so it does not compete for these streams.
  EXPECT_EQ(round_trips(p.server_conn, p.client_conn, 250), 250);
  loop.close({p.client, p.server});
}

// The HTTP/1.1 library runs over a stream as over a TCP socket: two requests, in order.
TEST(QuicStreams, BeastServesRequestsOverAStream) {
  namespace http = boost::beast::http;
  QuicLoop loop;
  auto p = connect_pair(loop);
  asio::co_spawn(
      loop.ex(),
      [c = p.server_conn]() -> asio::awaitable<void> {
        auto s = co_await c->accept_stream();
        if (!s) co_return;
        // Lives outside the loop because a read may bring in the start of the next request too. A
        // fresh buffer per request would drop those bytes.
        boost::beast::flat_buffer buf;
        for (;;) {
          http::request<http::string_body> req;
          auto [ec, n] =
              co_await http::async_read(*s, buf, req, asio::as_tuple(asio::use_awaitable));
          // After the second request the client's end of stream arrives here as an error, which is
          // the normal way out.
          if (ec) break;
          http::response<http::string_body> res(http::status::ok, 11);
          res.body() = std::string(req.target());
          // Sets Content-Length, so the client can tell where the first response ends on a stream
          // that stays open.
          res.prepare_payload();
          co_await http::async_write(*s, res, asio::as_tuple(asio::use_awaitable));
        }
        s->finish();
      },
      asio::detached);
  const auto bodies = loop.run([&]() -> asio::awaitable<std::string> {
    auto s = co_await p.client_conn->open_stream();
    if (!s) co_return "open failed";
    // Both requests go out in one write, before any answer is read, so the server has to split
    // them itself.
    const std::string two =
        "GET /first HTTP/1.1\r\nHost: pc\r\n\r\nGET /second HTTP/1.1\r\nHost: pc\r\n\r\n";
    co_await asio::async_write(*s, asio::buffer(two), asio::use_awaitable);
    // Ends the requests only; the responses still arrive in the other direction.
    s->finish();
    boost::beast::flat_buffer buf;
    std::string out;
    for (int i = 0; i < 2; ++i) {
      http::response<http::string_body> res;
      auto [ec, n] = co_await http::async_read(*s, buf, res, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec.message();
      out += res.body() + ";";
    }
    co_return out;
  }());
  EXPECT_EQ(bodies, "/first;/second;");
  loop.close({p.client, p.server});
}

TEST(QuicStreams, StatisticsShowWhatTheLibraryKeepsAndLeaveTheRestAbsent) {
  QuicLoop loop;
  // Datagrams sized as on any other path, so that path MTU probing runs.
  TransportSettings t;
  t.loopback_datagrams = false;
  auto p = loop.connect(loop.server(SecretKey::generate(), kLabels, t),
                        loop.client(SecretKey::generate(), t));
  asio::co_spawn(
      loop.ex(),
      [c = p.server_conn]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await c->accept_stream();
          if (!s) co_return;
          asio::co_spawn(co_await asio::this_coro::executor, testing::echo_stream(std::move(*s)),
                         asio::detached);
        }
      },
      asio::detached);
  const std::string big(4'000'000, 'v');
  const bool ok = loop.run([&]() -> asio::awaitable<bool> {
    auto s = co_await p.client_conn->open_stream();
    if (!s) co_return false;
    co_await asio::async_write(*s, asio::buffer(big), asio::use_awaitable);
    s->finish();
    std::string back(big.size(), '\0');
    co_await asio::async_read(*s, asio::buffer(back), asio::use_awaitable);
    co_return back == big;
  }());
  ASSERT_TRUE(ok);
  const auto st = p.client_conn->stats();
  EXPECT_GT(st.smoothed_rtt.count(), 0);
  EXPECT_GT(st.congestion_window, 0u);
  EXPECT_GT(st.delivery_rate, 0u);
  // Exact, although packets may be sent again: the count is of stream data and not of what went
  // over the wire. The UDP count below does include the overhead.
  EXPECT_EQ(st.stream_bytes_sent, big.size());
  EXPECT_EQ(st.stream_bytes_received, big.size());
  EXPECT_GT(st.udp_bytes_sent, big.size());
  // The datagram buffer is as large as the probes: path MTU probing found more than 1200.
  EXPECT_GT(st.max_udp_payload, 1200u);
  // These fields are optional so that a value nobody measured is not mistaken for a measured 0.
  for (const auto& absent : {st.lost_packets, st.congestion_events, st.data_blocked_sent,
                             st.stream_data_blocked_sent, st.max_stream_data_received,
                             st.max_data_received, st.receive_timestamps, st.bandwidth_estimate}) {
    EXPECT_FALSE(absent.has_value());
  }
  // One path, and its two addresses are those the endpoints themselves report.
  const auto paths = p.client_conn->paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].selected);
  EXPECT_EQ(paths[0].remote, p.server->local_endpoints().at(0));
  EXPECT_EQ(paths[0].local, p.client->local_endpoints().at(0));
  loop.close({p.client, p.server});
}

// What a datagram on loopback may carry: the interface's MTU less the IPv4 and UDP headers, at
// most what an IPv4 datagram holds; a small MTU leaves the probing maximum.
std::uint64_t loopback_payload() {
  std::ifstream in("/sys/class/net/lo/mtu");
  std::uint64_t mtu = 0;
  in >> mtu;
  // 28 is 20 bytes of IPv4 header and 8 of UDP. An unreadable file leaves the MTU at 0 and also
  // ends here, before the subtraction below could wrap around.
  if (mtu <= 28 + 1452) return 1452;
  // An MTU of 65536 would give 65508, one more than the 65507 that fits in an IPv4 datagram; an
  // MTU of 1500 gives 1472.
  return std::min<std::uint64_t>(mtu - 28, 65507);
}

// Bytes of a stream at `offset`: a pattern that a lost, doubled or reordered piece breaks.
std::uint8_t pattern(std::uint64_t offset) {
  // 251 is prime, so moving data by a power of two smaller than 64 KiB changes the bytes, and
  // offset / 65536 sets further blocks apart. pattern(1) is 7, pattern(36) is 252 % 251 = 1, and
  // pattern(65536) is 176 where pattern(0) is 0.
  return static_cast<std::uint8_t>((offset * 7 + offset / 65536) % 251);
}

TEST(QuicStreams, LoopbackCarriesLargeDatagramsAndManyMegabytesArriveIntactInReadsOfAnySize) {
  QuicLoop loop;
  auto p = connect_pair(loop);
  constexpr std::uint64_t kTotal = 24 * 1024 * 1024;
  // The reader takes odd sizes, some smaller than a datagram and some larger than many.
  auto received = asio::co_spawn(
      loop.ex(),
      [c = p.server_conn]() -> asio::awaitable<std::uint64_t> {
        auto s = co_await c->accept_stream();
        if (!s) co_return 0;
        std::vector<std::uint8_t> buf(700'001);
        // Used in turn by k % 6, so the edges of the reads keep moving against the edges of the
        // datagrams.
        const std::size_t sizes[] = {1, 999, 65'536, 700'001, 4'096, 123'457};
        std::uint64_t at = 0;
        for (std::size_t k = 0;; ++k) {
          auto [ec, n] = co_await s->async_read_some(asio::buffer(buf.data(), sizes[k % 6]),
                                                     asio::as_tuple(asio::use_awaitable));
          // `at` runs over the whole stream, not over one read. The first wrong byte returns 0,
          // which cannot equal kTotal.
          for (std::size_t i = 0; i < n; ++i, ++at) {
            if (buf[i] != pattern(at)) co_return 0;
          }
          if (ec) break;
        }
        const std::uint8_t done = 1;
        // Written after every byte has been checked, on the direction that is still open after the
        // client's finish. If the check fails the stream goes away without this byte, and the
        // client reports no answer.
        co_await asio::async_write(*s, asio::buffer(&done, 1), asio::use_awaitable);
        s->finish();
        co_return at;
      },
      asio::use_future);
  const bool answered = loop.run([&]() -> asio::awaitable<bool> {
    auto s = co_await p.client_conn->open_stream();
    if (!s) co_return false;
    std::vector<std::uint8_t> block(1'000'003);
    for (std::uint64_t at = 0; at < kTotal;) {
      // 24 MiB is 25,165,824 bytes: 25 full blocks of 1,000,003 and a last one of 165,749.
      const auto n = std::min<std::uint64_t>(block.size(), kTotal - at);
      for (std::uint64_t i = 0; i < n; ++i) block[i] = pattern(at + i);
      // The block is filled again on the next turn, which is allowed because the write has
      // completed by then.
      co_await asio::async_write(*s, asio::buffer(block.data(), n), asio::use_awaitable);
      at += n;
    }
    s->finish();
    std::uint8_t done = 0;
    auto [ec, n] =
        co_await asio::async_read(*s, asio::buffer(&done, 1), asio::as_tuple(asio::use_awaitable));
    co_return !ec && done == 1;
  }());
  EXPECT_TRUE(answered);
  // Waits for the reader's coroutine and takes its count; an exception thrown in it would come out
  // here.
  EXPECT_EQ(received.get(), kTotal);
  const auto st = p.client_conn->stats();
  const auto payload = loopback_payload();
  EXPECT_EQ(st.max_udp_payload, payload);
  EXPECT_EQ(st.stream_bytes_sent, kTotal);
  // The limit is 25,165,824 / 1452 / 4 = 4332 datagrams, so on average each must carry four times
  // what an ordinary path allows. With a small loopback MTU this cannot hold and is not asked.
  if (payload > 1452) {
    // Most of the stream went in datagrams larger than any other path carries.
    EXPECT_LT(st.datagrams_sent, kTotal / 1452 / 4);
  }
  loop.close({p.client, p.server});
}

TEST(QuicStreams, AServersAnswersAlsoTravelInLargeDatagramsOnLoopback) {
  // The server sends the large answers (media through the tunnel): its handshake counts as
  // confirmed when it completes, so it too leaves the small handshake datagrams behind.
  QuicLoop loop;
  auto p = connect_pair(loop);
  constexpr std::size_t kTotal = 8 * 1024 * 1024;
  asio::co_spawn(
      loop.ex(),
      [c = p.server_conn]() -> asio::awaitable<void> {
        auto s = co_await c->accept_stream();
        if (!s) co_return;
        std::uint8_t ask = 0;
        // Opening a stream sends nothing by itself, so the client's one byte is what lets the
        // server accept it.
        co_await asio::async_read(*s, asio::buffer(&ask, 1), asio::use_awaitable);
        std::vector<std::uint8_t> block(kTotal);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern(i);
        co_await asio::async_write(*s, asio::buffer(block), asio::use_awaitable);
        s->finish();
        std::uint8_t rest = 0;
        // The client finished after its single byte, so this read meets the end of its direction.
        // The stream object stays alive until then.
        co_await s->async_read_some(asio::buffer(&rest, 1), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  const bool intact = loop.run([&]() -> asio::awaitable<bool> {
    auto s = co_await p.client_conn->open_stream();
    if (!s) co_return false;
    const std::uint8_t ask = 1;
    co_await asio::async_write(*s, asio::buffer(&ask, 1), asio::use_awaitable);
    s->finish();
    std::vector<std::uint8_t> back(kTotal);
    auto [ec, n] =
        co_await asio::async_read(*s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    // async_read fills the whole buffer or fails, so a short answer ends here.
    if (ec || n != kTotal) co_return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (back[i] != pattern(i)) co_return false;
    }
    co_return true;
  }());
  EXPECT_TRUE(intact);
  // Taken from the server, because here it is the side that sends the bulk.
  const auto st = p.server_conn->stats();
  EXPECT_EQ(st.stream_bytes_sent, kTotal);
  // 8 MiB / 1452 / 4 allows fewer than 1444 datagrams.
  if (loopback_payload() > 1452) EXPECT_LT(st.datagrams_sent, kTotal / 1452 / 4);
  loop.close({p.client, p.server});
}

// Sends `n` pattern bytes from `a`, which `b` checks and echoes; true when they came back whole.
asio::awaitable<bool> round_trip(Stream& a, Stream& b, std::size_t n, std::uint64_t from) {
  std::vector<std::uint8_t> out(n), in(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern(from + i);
  co_await asio::async_write(a, asio::buffer(out), asio::use_awaitable);
  auto [e1, n1] =
      co_await asio::async_read(b, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
  if (e1 || in != out) co_return false;
  co_await asio::async_write(b, asio::buffer(in), asio::use_awaitable);
  // Cleared so that the second comparison cannot pass on bytes left from the first read.
  std::fill(in.begin(), in.end(), 0);
  auto [e2, n2] =
      co_await asio::async_read(a, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
  co_return !e2 && in == out;
}

// A key update waits for the previous one to be confirmed, about three probe timeouts, and a
// packet that lets the library make the next keys: small echoes keep packets coming. True once
// `conn` started one (within about two seconds).
asio::awaitable<bool> update_keys_soon(Connection& conn, Stream& a, Stream& b) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // 100 turns with a 20 ms pause each make the two seconds.
  for (int i = 0; i < 100; ++i) {
    // A refusal here means "not yet" and is tried again after an echo; a failed echo, in contrast,
    // ends the attempt at once.
    if (conn.update_keys()) co_return true;
    if (!co_await round_trip(a, b, 64, 0)) co_return false;
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Either side may protect its packets with the fast AES-GCM or with GnuTLS: the wire is the
// same, also after each side has renewed its keys.
TEST(QuicStreams, FastAndGnuTlsPacketProtectionTalkToEachOtherAcrossKeyUpdates) {
  // The count covers all connections in the process, so the test compares with this value and not
  // with 0.
  const std::size_t before = detail::fast_aes_gcm_contexts();
  // GnuTLS on both sides is left out, as it would mix nothing. Without fast AES-GCM in the build
  // the cases still run, just without the context check.
  for (const auto& [client_fast, server_fast] :
       {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "client fast " << client_fast << ", server fast " << server_fast);
    QuicLoop loop;
    TransportSettings cs, ss;
    cs.fast_aes_gcm = client_fast;
    ss.fast_aes_gcm = server_fast;
    auto p = loop.connect(loop.server(SecretKey::generate(), kLabels, ss),
                          loop.client(SecretKey::generate(), cs));
    if (detail::fast_aes_gcm_available()) {
      // A fast side holds its 1-RTT keys both ways.
      EXPECT_GE(detail::fast_aes_gcm_contexts(), before + 2);
    }
    const auto steps = loop.run([&]() -> asio::awaitable<std::string> {
      auto a = co_await p.client_conn->open_stream();
      if (!a) co_return "open failed";
      const std::uint8_t first = 1;
      // One byte makes the stream known to the server, which can then accept it; both ends are
      // needed by round_trip.
      co_await asio::async_write(*a, asio::buffer(&first, 1), asio::use_awaitable);
      auto b = co_await p.server_conn->accept_stream();
      if (!b) co_return "accept failed";
      std::uint8_t got = 0;
      co_await asio::async_read(*b, asio::buffer(&got, 1), asio::use_awaitable);
      constexpr std::size_t kBlock = 1024 * 1024;
      std::string steps;
      std::uint64_t at = 0;
      // The client updates twice with the server's update in between, so keys are renewed by
      // either side and again after the peer's turn.
      for (auto* conn : {p.client_conn.get(), p.server_conn.get(), p.client_conn.get()}) {
        // Each block goes out before the next update, and the one after the loop follows the
        // third. So 1 MiB passes under every set of keys, each at a new offset of the pattern.
        if (!co_await round_trip(*a, *b, kBlock, at)) co_return steps + "lost";
        at += kBlock;
        steps += co_await update_keys_soon(*conn, *a, *b) ? "updated " : "refused ";
      }
      if (!co_await round_trip(*a, *b, kBlock, at)) co_return steps + "lost";
      co_return steps + "ok";
    }());
    EXPECT_EQ(steps, "updated updated updated ok");
    loop.close({p.client, p.server});
  }
  // Read after the loops and connections are gone: contexts of replaced keys must have been
  // released as well as the last ones.
  EXPECT_EQ(detail::fast_aes_gcm_contexts(), before);
}

}  // namespace
}  // namespace keel::transport::quic
