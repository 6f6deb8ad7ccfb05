/*
 * Pins down how link results and Plex errors turn into HTTP answers, and which peers count as the
 * PC itself. Error rows run through plex_error and then link_response, so a row fixes both the
 * status and the exact JSON bytes. Peer rows build a request by hand and put the peer's address
 * into its extensions, where from_this_pc looks for it, so no socket is needed.
 */
#include <gtest/gtest.h>

#include "keel/server/api/plex/link.hpp"
#include "keel/server/filter.hpp"
#include "keel/transport/registry.hpp"

namespace keel::server::api::plex {

namespace http = transport::http;
namespace {

using server::plex::PlexError;
using server::plex::PlexLinkCode;

TEST(PlexApiError, MapsNotLinkedAndPlexs404AndEverythingElse) {
  const struct {
    PlexError error;
    unsigned status;
    std::string_view body;
  } cases[] = {
      {PlexError::not_linked(), 409,
       R"({"error":{"code":"not_linked","message":"Link Plex in Vorelan Server on your PC."}})"},
      {PlexError::status_of(404), 404,
       R"({"error":{"code":"not_found","message":"Plex has no such title"}})"},
      {PlexError::status_of(500), 502,
       R"({"error":{"code":"plex_unreachable","message":"Plex answered 500 Internal Server Error"}})"},
      {PlexError::failed("plex.tv did not answer."), 502,
       R"({"error":{"code":"plex_unreachable","message":"plex.tv did not answer."}})"},
  };
  for (const auto& c : cases) {
    auto answer = link_response(tl::make_unexpected(plex_error(c.error)));
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body.data(), c.body);
  }
}

TEST(PlexLinkAnswer, CodeAsJsonAndRefusalFromElsewhere) {
  auto ok = link_response(PlexLinkCode{"AB12", "https://plex.tv/link", 900});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body.data(), R"({"code":"AB12","url":"https://plex.tv/link","expires_sec":900})");
  auto refused = link_response(tl::make_unexpected(link_refused()));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(
      refused.body.data(),
      R"({"error":{"code":"forbidden","message":"Plex is linked on the PC itself, in the Vorelan Server window"}})");
}

TEST(PlexLinkAnswer, OnlyDirectLoopbackPeersAreThisPc) {
  const struct {
    std::string_view peer;
    bool door;
    bool this_pc;
  } cases[] = {
      {"127.0.0.1", false, true},     {"127.9.8.7", false, true},
      {"::1", false, true},           {"::ffff:127.0.0.1", false, true},
      {"192.168.1.20", false, false}, {"::ffff:192.168.1.20", false, false},
      {"fe80::1", false, false},      {"127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    transport::ConnectionContext ctx;
    ctx.peer = {boost::asio::ip::make_address(std::string(c.peer)), 5000};
    r.extensions.insert(ctx);
    if (c.door) r.extensions.insert(filter::RemoteAtHome{});
    EXPECT_EQ(from_this_pc(r), c.this_pc) << c.peer << " door=" << c.door;
  }
  // With no ConnectionContext there is no address to judge, and the answer falls to the refusing
  // side.
  http::Request no_peer;
  EXPECT_FALSE(from_this_pc(no_peer));
  http::Request away;
  transport::ConnectionContext loop;
  loop.peer = {boost::asio::ip::make_address("127.0.0.1"), 5000};
  away.extensions.insert(loop);
  // RemotePeer rules out a loopback address on its own, without RemoteAtHome.
  away.extensions.insert(filter::RemotePeer{"node"});
  EXPECT_FALSE(from_this_pc(away));
}

}  // namespace
}  // namespace keel::server::api::plex
