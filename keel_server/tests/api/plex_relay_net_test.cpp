// Upstream bodies are bounded: a relayed body that stalls or grows past its limit fails, and a
// Plex JSON answer that never finishes is given up.

#include <gtest/gtest.h>

#include "keel/server/api/plex/relay.hpp"
#include "plex/fake_plex.hpp"

namespace keel::server::api::plex {
namespace {

namespace asio = boost::asio;
using core::testing::run_co;
using server::testing::answer;
using server::testing::FakePeer;
using server::testing::PeerRequest;

// Says 1000 bytes are coming, sends 10, then keeps the connection open and silent.
std::optional<std::string> stalls(const PeerRequest&) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
}

std::optional<std::string> hundred(const PeerRequest&) {
  return answer(200, "OK", std::string(100, 'x'));
}

// Reads the whole relayed body: the bytes and how it ended.
asio::awaitable<std::pair<std::string, std::optional<core::IoErrorKind>>> drain(
    std::string url, RelayLimits limits) {
  auto client = jellyfin_source::https_client();
  jellyfin_source::HttpRequest request;
  request.url = std::move(url);
  auto sent = co_await client.send(std::move(request));
  if (!sent) throw std::runtime_error("no answer");
  auto body =
      relay_body(std::move(sent->body), content_length(sent->header("Content-Length")), limits);
  std::string got;
  for (;;) {
    auto piece = co_await body->next();
    if (!piece) co_return std::pair{got, std::optional(piece.error().kind())};
    if (piece->empty()) co_return std::pair{got, std::optional<core::IoErrorKind>{}};
    got += *piece;
  }
}

// The peer keeps the connection open until it is destroyed, after the drain: only the idle
// limit can end the body, and it ends it as timed out.
TEST(PlexRelay, AStalledBodyFailsAfterTheIdleLimit) {
  FakePeer peer(stalls);
  auto [got, end] = run_co(drain(peer.base() + "/part", {std::chrono::milliseconds(200), {}}));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(end, core::IoErrorKind::TimedOut);
}

TEST(PlexRelay, ABodyPastItsLimitFails) {
  FakePeer peer(hundred);
  auto [whole, fine] = run_co(drain(peer.base() + "/a", {std::chrono::seconds(5), 100}));
  EXPECT_EQ(whole.size(), 100u);
  EXPECT_FALSE(fine);
  auto [cut, end] = run_co(drain(peer.base() + "/b", {std::chrono::seconds(5), 99}));
  EXPECT_EQ(end, core::IoErrorKind::InvalidData);
}

TEST(PlexRelay, ContentLengthIsDigitsOnly) {
  const struct {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> length;
  } cases[] = {{"0", 0},   {"1234", 1234}, {std::nullopt, {}}, {"", {}},
               {"+5", {}}, {" 5", {}},     {"5, 5", {}},       {"99999999999999999999999", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(content_length(c.value), c.length) << c.value.value_or("(none)");
  }
}

TEST(PlexRelay, AJsonAnswerThatNeverEndsIsGivenUp) {
  auto clock = std::make_shared<core::testing::ManualClock>();
  FakePeer pms(server::plex::testing::media_server("m1", "1.0", {}, stalls));
  auto seams = server::plex::testing::test_seams(clock, pms.base(), pms.base(),
                                                 server::plex::testing::closed_address());
  seams.timeouts.body = std::chrono::milliseconds(200);
  auto hub = std::make_shared<server::plex::PlexHub>(std::nullopt, "Srv", "pc", seams);
  hub->with_state([&](server::plex::HubState& s) {
    s.token = "acct";
    s.server = server::plex::SavedServer{"m1", "Den", pms.base(), "secret", {}};
  });
  auto listing = run_co(hub->container("/library/sections"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), server::plex::PlexError::unreadable());
}

}  // namespace
}  // namespace keel::server::api::plex
