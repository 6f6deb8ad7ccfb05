/*
 * Runs DTLS over datagrams held in memory, with no socket of its own, and makes the self-signed
 * certificate it presents. Incoming datagrams are written to a memory BIO and `step` drives the
 * handshake and then the reads; outgoing records pass through a custom BIO into the caller's
 * `Output`. `sink_` points at that output only while a call runs. The peer is authenticated by
 * comparing its certificate's digest with the expected fingerprint during the handshake.
 */
#include "portwick/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "keel/core/ascii.hpp"
#include "portwick/sdp.hpp"

namespace portwick {

namespace {

// Browsers keep records within a path MTU that survives tunnels.
constexpr long kMtu = 1200;

// Takes the oldest queued error and empties the rest: the queue belongs to the thread, so
// leftovers would be blamed on a later, unrelated call.
std::string openssl_error(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The index is reserved once per process and shared by every SSL object; the static makes the
// first call thread-safe.
int ex_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int verify_peer(int /*preverify_ok*/, X509_STORE_CTX* store) {
  // A self-signed certificate has no chain to check: the fingerprint of the description is
  // what authenticates the peer.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The constructor stored this pointer. Returning 0 here makes the handshake fail.
  auto* end = static_cast<DtlsEnd*>(SSL_get_ex_data(ssl, ex_index()));
  return end != nullptr && end->peer_matches(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

}  // namespace

// Each write of the record layer is one datagram; a memory BIO would run them together.
struct DtlsBio {
  // Built on first use and kept for the life of the process, since every connection's BIO refers
  // to it.
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "portwick-dtls");
      BIO_meth_set_write(bm, &DtlsBio::write);
      BIO_meth_set_ctrl(bm, &DtlsBio::ctrl);
      BIO_meth_set_create(bm, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }
  static int write(BIO* b, const char* data, int len) {
    auto* end = static_cast<DtlsEnd*>(BIO_get_data(b));
    // Outside a call that set `sink_` there is nowhere to put a datagram, so the write fails.
    if (end == nullptr || end->sink_ == nullptr || len < 0) return -1;
    end->sink_->emplace_back(data, static_cast<std::size_t>(len));
    return len;
  }
  static long ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
    switch (cmd) {
      // Flush has to report success, because OpenSSL flushes after each handshake flight and takes
      // 0 or less as a failed write.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return kMtu;
      default:
        return 0;
    }
  }
};

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

tl::expected<std::shared_ptr<const Certificate>, std::string> Certificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return tl::unexpected(openssl_error("making a key failed"));
  X509* x = X509_new();
  // `ok` chains the steps: after the first failure the rest are skipped, so no null pointer is
  // passed on and a single clean-up below serves every case.
  bool ok = x != nullptr;
  unsigned char serial[8];
  ok = ok && RAND_bytes(serial, sizeof serial) == 1;
  BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  ok = ok && X509_set_version(x, 2) == 1;
  // Valid from a day ago until 30 days ahead, so a peer whose clock runs up to a day behind still
  // finds it in force.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr;
  X509_NAME* name = ok ? X509_get_subject_name(x) : nullptr;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("portwick"), -1, -1,
                                        0) == 1;
  // The issuer is its own subject, which makes it self-signed. Signing comes last because the
  // signature covers all the fields set before it.
  ok = ok && X509_set_issuer_name(x, name) == 1;
  ok = ok && X509_set_pubkey(x, key) == 1;
  ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    EVP_PKEY_free(key);
    return tl::unexpected(openssl_error("making a certificate failed"));
  }
  const auto digest = certificate_digest(x, "sha-256");
  // The new object takes over `x` and `key` and frees them in its destructor.
  return std::shared_ptr<const Certificate>(
      new Certificate(x, key, "sha-256 " + sdp::fingerprint_text(digest)));
}

// Gives an empty digest for an unknown hash or a failed computation; `peer_matches` treats that as
// a mismatch.
std::vector<unsigned char> certificate_digest(X509* cert, std::string_view hash) {
  // SDP names hashes "sha-256"; OpenSSL "sha256".
  std::string name;
  for (char c : hash) {
    if (c != '-') name += keel::core::ascii::to_lower(c);
  }
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  if (md == nullptr || cert == nullptr) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, buf, &len) != 1) return {};
  return std::vector<unsigned char>(buf, buf + len);
}

DtlsEnd::DtlsEnd(std::shared_ptr<const Certificate> cert, bool client, std::string hash,
                 std::vector<unsigned char> fingerprint)
    : cert_(std::move(cert)), hash_(std::move(hash)), fingerprint_(std::move(fingerprint)) {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) {
    fail(openssl_error("DTLS is not available"));
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &verify_peer);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU);
  if (SSL_CTX_use_certificate(ctx_, cert_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, cert_->key()) != 1) {
    fail(openssl_error("the DTLS certificate was refused"));
    return;
  }
  // SSL_new copies the context's settings, so the version, verification, options and certificate
  // must be set before it.
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) {
    fail(openssl_error("DTLS is not available"));
    return;
  }
  // OpenSSL now holds `this`, here and in the outgoing BIO, so the object must stay at one address
  // while `ssl_` lives.
  SSL_set_ex_data(ssl_, ex_index(), this);
  BIO* in = BIO_new(BIO_s_mem());
  // Makes an empty input read as "try again" instead of end of stream, which `step` then sees as
  // WANT_READ.
  BIO_set_mem_eof_return(in, -1);
  BIO* out = BIO_new(DtlsBio::method());
  BIO_set_data(out, this);
  // Ownership of both BIOs passes to `ssl_`; SSL_free releases them.
  SSL_set_bio(ssl_, in, out);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

DtlsEnd::~DtlsEnd() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

bool DtlsEnd::peer_matches(X509* cert) {
  const auto digest = certificate_digest(cert, hash_);
  const bool same = !digest.empty() && digest.size() == fingerprint_.size() &&
                    CRYPTO_memcmp(digest.data(), fingerprint_.data(), digest.size()) == 0;
  // Remembered so that `step` can name the real cause instead of OpenSSL's general verification
  // error.
  if (!same) fingerprint_refused_ = true;
  return same;
}

void DtlsEnd::fail(std::string why) {
  state_ = DtlsState::Failed;
  failure_ = std::move(why);
}

void DtlsEnd::start(Output& out) {
  if (state_ != DtlsState::Handshaking) return;
  step(out);
}

// Advances as far as the input allows. A handshake that completes here goes straight on to
// reading, as application data may already be waiting.
void DtlsEnd::step(Output& out) {
  sink_ = &out.datagrams;
  if (state_ == DtlsState::Handshaking) {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      state_ = DtlsState::Connected;
    } else {
      const int err = SSL_get_error(ssl_, r);
      // WANT_READ is the normal result while the peer's next flight is outstanding; the state
      // stays Handshaking.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        fail(fingerprint_refused_ ? "the peer's DTLS fingerprint does not match its offer"
                                  : openssl_error("the DTLS handshake failed"));
      }
    }
  }
  if (state_ == DtlsState::Connected) {
    // Records may carry several messages; read until the input is used up.
    for (;;) {
      const int n = SSL_read(ssl_, read_buf_.data(), static_cast<int>(read_buf_.size()));
      if (n > 0) {
        out.plaintext.emplace_back(read_buf_.data(), static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      // The peer sent close_notify. Messages read earlier in this loop stay in `out`.
      if (err == SSL_ERROR_ZERO_RETURN) {
        state_ = DtlsState::Closed;
      } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        fail(openssl_error("reading DTLS failed"));
      }
      break;
    }
  }
  ERR_clear_error();
  sink_ = nullptr;
}

void DtlsEnd::feed(std::string_view datagram, Output& out) {
  // Also keeps a constructor failure, where `ssl_` may be null, from reaching OpenSSL.
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
  // Feed one datagram per call: the memory BIO keeps no boundaries, so each is processed before
  // the next is added.
  BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
  step(out);
}

void DtlsEnd::tick(Output& out) {
  if (state_ != DtlsState::Handshaking) return;
  sink_ = &out.datagrams;
  // Resends the last flight if its timer has run out and does nothing before that, so calling
  // early is harmless.
  if (DTLSv1_handle_timeout(ssl_) < 0) fail(openssl_error("the DTLS handshake timed out"));
  ERR_clear_error();
  sink_ = nullptr;
}

bool DtlsEnd::write(std::string_view plaintext, Output& out) {
  if (state_ != DtlsState::Connected) return false;
  sink_ = &out.datagrams;
  const int n = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
  ERR_clear_error();
  sink_ = nullptr;
  return n == static_cast<int>(plaintext.size());
}

void DtlsEnd::close(Output& out) {
  if (state_ != DtlsState::Connected) return;
  sink_ = &out.datagrams;
  // Sends close_notify without waiting for the peer's; the state turns Closed at once and later
  // datagrams are ignored.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  sink_ = nullptr;
  state_ = DtlsState::Closed;
}

}  // namespace portwick
