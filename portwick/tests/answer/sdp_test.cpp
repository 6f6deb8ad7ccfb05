#include "portwick/sdp.hpp"

#include <gtest/gtest.h>

#include "keel/core/json.hpp"

namespace portwick::sdp {
namespace {

// The shape of a browser's data-channel offer.
constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 10.201.77.2 51234 typ host generation 0\r\n"
    "a=candidate:2 1 udp 2122194687 3a1f.local 40000 typ host generation 0\r\n"
    "a=ice-ufrag:Qh4X\r\n"
    "a=ice-pwd:8Iq8x0ZfDz9kq4gkI0u1yJvd\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:"
    "82:93:A4:B5:C6:D7:E8:F9\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsTheDataChannelSection) {
  auto r = read_offer_sdp(kOffer);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ice_ufrag, "Qh4X");
  EXPECT_EQ(r->ice_pwd, "8Iq8x0ZfDz9kq4gkI0u1yJvd");
  EXPECT_EQ(r->fingerprint_hash, "sha-256");
  ASSERT_EQ(r->fingerprint.size(), 32u);
  EXPECT_EQ(r->fingerprint[0], 0x0A);
  EXPECT_EQ(r->fingerprint[31], 0xF9);
  EXPECT_EQ(r->setup, Setup::ActPass);
  EXPECT_EQ(r->mid, "0");
  EXPECT_EQ(r->sctp_port, 5000);
  EXPECT_EQ(r->max_message_size, 262144u);
  ASSERT_EQ(r->candidates.size(), 2u);
  EXPECT_TRUE(r->candidates[0].starts_with("candidate:1 1 udp"));
  EXPECT_TRUE(r->rejected.empty());
}

TEST(Sdp, SessionLevelValuesAndOtherSectionsAndDefaults) {
  const std::string offer =
      "v=0\n"
      "a=ice-ufrag:sess\na=ice-pwd:sesspwd\na=fingerprint:SHA-1 AA:BB\na=setup:active\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:d\n";
  auto r = read_offer_sdp(offer);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ice_ufrag, "sess");
  EXPECT_EQ(r->fingerprint_hash, "sha-1");
  EXPECT_EQ(r->fingerprint, (std::vector<unsigned char>{0xAA, 0xBB}));
  EXPECT_EQ(r->setup, Setup::Active);
  EXPECT_EQ(answer_setup(r->setup), Setup::Passive);
  EXPECT_EQ(r->max_message_size, 65536u);  // none named: the protocol's default
  ASSERT_EQ(r->rejected.size(), 1u);
  EXPECT_EQ(r->rejected[0], (Rejected{"audio", "UDP/TLS/RTP/SAVPF", "111", "a"}));
}

TEST(Sdp, RefusesOffersItCannotAnswer) {
  struct Case {
    std::string offer;
    std::string_view error;
  };
  const std::string base = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  const Case cases[] = {
      {"v=0\r\n", "the offer has no data channel section"},
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "the offer has no data channel section"},
      {base + "a=fingerprint:sha-256 AA\r\n", "the offer has no ICE credentials"},
      {base + creds, "the offer has no DTLS fingerprint"},
      {base + creds + "a=fingerprint:sha-256 AA:B\r\n", "the offer's DTLS fingerprint is invalid"},
      {base + creds + "a=fingerprint:sha-256 AA:\r\n", "the offer's DTLS fingerprint is invalid"},
      {base + creds + "a=fingerprint:sha-256 XY\r\n", "the offer's DTLS fingerprint is invalid"},
      {base + creds + "a=fingerprint:sha-256 AA\r\na=setup:sideways\r\n",
       "the offer's DTLS setup is invalid"},
      {base + creds + "a=fingerprint:sha-256 AA\r\na=sctp-port:0\r\n",
       "the offer's sctp-port is invalid"},
      {base + creds + "a=fingerprint:sha-256 AA\r\na=max-message-size:-1\r\n",
       "the offer's max-message-size is invalid"},
  };
  for (const auto& c : cases) {
    auto r = read_offer_sdp(c.offer);
    ASSERT_FALSE(r) << c.offer;
    EXPECT_EQ(r.error(), c.error) << c.offer;
  }
}

TEST(Sdp, CandidatesAreBounded) {
  std::string offer(kOffer);
  for (int i = 0; i < 200; ++i)
    offer += "a=candidate:9 1 udp 1 10.0.0.1 " + std::to_string(i) + " typ host\r\n";
  auto r = read_offer_sdp(offer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->candidates.size(), kMaxCandidates);
}

TEST(Sdp, WritesACompleteAnswer) {
  Local local;
  local.session_id = 42;
  local.ice_ufrag = "uf";
  local.ice_pwd = "pw";
  local.fingerprint = "sha-256 " + fingerprint_text({0xAB, 0x01});
  local.setup = Setup::Active;
  local.mid = "0";
  local.max_message_size = 262144;
  local.candidates = {"candidate:1 1 UDP 2015363327 10.201.77.1 40001 typ host"};
  local.rejected = {{"audio", "UDP/TLS/RTP/SAVPF", "111", "a"}};
  EXPECT_EQ(write_answer_sdp(local),
            "v=0\r\n"
            "o=- 42 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:uf\r\n"
            "a=ice-pwd:pw\r\n"
            "a=fingerprint:sha-256 AB:01\r\n"
            "a=setup:active\r\n"
            "a=mid:0\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n"
            "a=candidate:1 1 UDP 2015363327 10.201.77.1 40001 typ host\r\n"
            "a=end-of-candidates\r\n"
            "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=mid:a\r\n"
            "a=inactive\r\n");
}

TEST(Sdp, TheAnswerJsonHasTypeFirst) {
  EXPECT_EQ(answer_json("v=0\r\n"), R"({"type":"answer","sdp":"v=0\r\n"})");
}

}  // namespace
}  // namespace portwick::sdp
