#include "portwick/dtls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portwick/sdp.hpp"

namespace portwick {
namespace {

std::shared_ptr<const Certificate> make_cert() {
  auto c = Certificate::generate();
  EXPECT_TRUE(c) << c.error();
  return *c;
}

// Moves datagrams between two ends until neither has anything to say.
void exchange(DtlsEnd& a, DtlsEnd& b, std::vector<std::string>& a_read,
              std::vector<std::string>& b_read) {
  DtlsEnd::Output out;
  a.start(out);
  std::vector<std::string> to_b = std::move(out.datagrams);
  std::vector<std::string> to_a;
  for (int round = 0; round < 20 && (!to_a.empty() || !to_b.empty()); ++round) {
    for (const auto& d : to_b) {
      DtlsEnd::Output o;
      b.feed(d, o);
      to_a.insert(to_a.end(), o.datagrams.begin(), o.datagrams.end());
      b_read.insert(b_read.end(), o.plaintext.begin(), o.plaintext.end());
    }
    to_b.clear();
    for (const auto& d : to_a) {
      DtlsEnd::Output o;
      a.feed(d, o);
      to_b.insert(to_b.end(), o.datagrams.begin(), o.datagrams.end());
      a_read.insert(a_read.end(), o.plaintext.begin(), o.plaintext.end());
    }
    to_a.clear();
  }
}

// A client and a server end after their handshake; each expects the given fingerprint of the
// other's certificate.
struct Pair {
  std::unique_ptr<DtlsEnd> client;
  std::unique_ptr<DtlsEnd> server;
};

struct Expect {
  std::string hash;
  std::vector<unsigned char> fingerprint;
};

Expect right(const Certificate& c, std::string hash = "sha-256") {
  auto digest = certificate_digest(c.x509(), hash);
  return {std::move(hash), std::move(digest)};
}

Pair handshake(const std::shared_ptr<const Certificate>& client_cert,
               const std::shared_ptr<const Certificate>& server_cert, const Expect& by_client,
               const Expect& by_server) {
  Pair p{std::make_unique<DtlsEnd>(client_cert, true, by_client.hash, by_client.fingerprint),
         std::make_unique<DtlsEnd>(server_cert, false, by_server.hash, by_server.fingerprint)};
  std::vector<std::string> client_read, server_read;
  exchange(*p.client, *p.server, client_read, server_read);
  return p;
}

TEST(Dtls, CertificateFingerprintIsItsSha256) {
  auto cert = make_cert();
  const auto digest = certificate_digest(cert->x509(), "sha-256");
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(cert->fingerprint(), "sha-256 " + sdp::fingerprint_text(digest));
  EXPECT_EQ(certificate_digest(cert->x509(), "SHA-1").size(), 20u);
  EXPECT_TRUE(certificate_digest(cert->x509(), "md-7").empty());
}

TEST(Dtls, TwoEndsWithTheRightFingerprintsConnectAndCarryData) {
  auto client_cert = make_cert();
  auto server_cert = make_cert();
  auto [client_ptr, server_ptr] =
      handshake(client_cert, server_cert, right(*server_cert), right(*client_cert));
  DtlsEnd& client = *client_ptr;
  DtlsEnd& server = *server_ptr;
  ASSERT_EQ(client.state(), DtlsState::Connected) << client.failure();
  ASSERT_EQ(server.state(), DtlsState::Connected) << server.failure();

  // One SCTP packet is one record in one datagram.
  for (const std::string& packet : {std::string(1100, 'q'), std::string("x")}) {
    DtlsEnd::Output out;
    ASSERT_TRUE(client.write(packet, out));
    ASSERT_EQ(out.datagrams.size(), 1u);
    DtlsEnd::Output o;
    server.feed(out.datagrams[0], o);
    EXPECT_EQ(o.plaintext, std::vector<std::string>{packet});
  }
}

// The closing end's alert closes the other end; the closed end writes nothing more.
TEST(Dtls, CloseSendsTheAlertThatClosesThePeer) {
  auto client_cert = make_cert();
  auto server_cert = make_cert();
  auto [client, server] =
      handshake(client_cert, server_cert, right(*server_cert), right(*client_cert));
  ASSERT_EQ(server->state(), DtlsState::Connected) << server->failure();

  DtlsEnd::Output out;
  server->close(out);
  EXPECT_EQ(server->state(), DtlsState::Closed);
  ASSERT_EQ(out.datagrams.size(), 1u);
  DtlsEnd::Output o;
  client->feed(out.datagrams[0], o);
  EXPECT_EQ(client->state(), DtlsState::Closed);
  EXPECT_TRUE(o.plaintext.empty());

  DtlsEnd::Output after;
  EXPECT_FALSE(server->write("x", after));
  EXPECT_TRUE(after.datagrams.empty());
}

TEST(Dtls, AWrongFingerprintIsRefused) {
  auto client_cert = make_cert();
  auto server_cert = make_cert();
  auto other_cert = make_cert();
  struct Case {
    const char* what;
    bool client_checks_wrong;  // else the server does
    std::string hash;
    std::vector<unsigned char> fingerprint;
  };
  auto tampered = certificate_digest(server_cert->x509(), "sha-256");
  tampered[5] ^= 0x01;
  auto tampered_client = certificate_digest(client_cert->x509(), "sha-256");
  tampered_client[0] ^= 0x80;
  const Case cases[] = {
      {"one bit changed", true, "sha-256", tampered},
      {"another certificate", true, "sha-256", certificate_digest(other_cert->x509(), "sha-256")},
      {"an unknown hash", true, "md-7", tampered},
      {"cut short", true, "sha-256",
       std::vector<unsigned char>(tampered.begin(), tampered.end() - 1)},
      {"the server checks the client", false, "sha-256", tampered_client},
  };
  for (const auto& c : cases) {
    Expect by_client = right(*server_cert);
    Expect by_server = right(*client_cert);
    (c.client_checks_wrong ? by_client : by_server) = {c.hash, c.fingerprint};
    auto [client_ptr, server_ptr] = handshake(client_cert, server_cert, by_client, by_server);
    DtlsEnd& client = *client_ptr;
    DtlsEnd& server = *server_ptr;
    DtlsEnd& checker = c.client_checks_wrong ? client : server;
    EXPECT_EQ(checker.state(), DtlsState::Failed) << c.what;
    EXPECT_EQ(checker.failure(), "the peer's DTLS fingerprint does not match its offer") << c.what;
    DtlsEnd::Output out;
    EXPECT_FALSE(checker.write("x", out)) << c.what;
    // The refusing end's alert stops the other end too.
    EXPECT_NE((c.client_checks_wrong ? server : client).state(), DtlsState::Connected) << c.what;
  }
}

TEST(Dtls, ASha1FingerprintOfTheRightCertificateIsAccepted) {
  auto client_cert = make_cert();
  auto server_cert = make_cert();
  auto [client_ptr, server_ptr] =
      handshake(client_cert, server_cert, right(*server_cert, "sha-1"), right(*client_cert));
  DtlsEnd& client = *client_ptr;
  EXPECT_EQ(client.state(), DtlsState::Connected) << client.failure();
}

}  // namespace
}  // namespace portwick
