#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace portwick {

/// A self-signed ECDSA P-256 certificate with its key, made once and shared by every DTLS end.
/// Immutable after it is made, so any thread may use it.
class Certificate {
 public:
  /// A fresh key and certificate; the error is OpenSSL's text.
  static tl::expected<std::shared_ptr<const Certificate>, std::string> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  /// "sha-256 AB:CD:..." as the answer's "a=fingerprint" carries it.
  const std::string& fingerprint() const noexcept { return fingerprint_; }
  x509_st* x509() const noexcept { return x509_; }
  evp_pkey_st* key() const noexcept { return key_; }

 private:
  Certificate(x509_st* x509, evp_pkey_st* key, std::string fingerprint)
      : x509_(x509), key_(key), fingerprint_(std::move(fingerprint)) {}
  x509_st* x509_;
  evp_pkey_st* key_;
  std::string fingerprint_;
};

/// The SHA-... digest of a DER certificate named as SDP names it ("sha-256"); nothing for an
/// unknown hash.
std::vector<unsigned char> certificate_digest(x509_st* cert, std::string_view hash);

/// What the DTLS end has become.
enum class DtlsState { Handshaking, Connected, Failed, Closed };

/// One end of a DTLS 1.2 association over datagrams that the caller moves: bytes in with
/// `feed`, records out through `Output`. The peer's certificate must hash to the fingerprint
/// of its description, else the handshake is refused. Not thread-safe: the caller serialises.
class DtlsEnd {
 public:
  /// What one call produced: datagrams to send, in order, and application data read.
  struct Output {
    std::vector<std::string> datagrams;
    std::vector<std::string> plaintext;
  };

  /// `client` starts the handshake; `hash` and `fingerprint` are the peer's (from its
  /// description).
  DtlsEnd(std::shared_ptr<const Certificate> cert, bool client, std::string hash,
          std::vector<unsigned char> fingerprint);
  ~DtlsEnd();
  DtlsEnd(const DtlsEnd&) = delete;
  DtlsEnd& operator=(const DtlsEnd&) = delete;

  /// Starts the handshake (the client's first flight).
  void start(Output& out);
  /// One datagram from the peer.
  void feed(std::string_view datagram, Output& out);
  /// Retransmits a lost flight when its timer has passed; call it now and then while
  /// handshaking.
  void tick(Output& out);
  /// Encrypts `plaintext` as one record; false unless connected.
  bool write(std::string_view plaintext, Output& out);
  /// Sends the close alert; nothing more is written or read afterwards.
  void close(Output& out);

  DtlsState state() const noexcept { return state_; }
  /// Why it failed (OpenSSL's text, or the fingerprint refusal).
  const std::string& failure() const noexcept { return failure_; }

  /// Called from OpenSSL's verify callback.
  bool peer_matches(x509_st* cert);

 private:
  void step(Output& out);
  void fail(std::string why);

  std::shared_ptr<const Certificate> cert_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::vector<std::string>* sink_ = nullptr;
  std::string hash_;
  std::vector<unsigned char> fingerprint_;
  bool fingerprint_refused_ = false;
  DtlsState state_ = DtlsState::Handshaking;
  std::string failure_;
  // Records are read into it: made once, not at every datagram.
  std::string read_buf_ = std::string(16384, '\0');
  friend struct DtlsBio;
};

}  // namespace portwick
