/*
 * Makes, copies and wipes Ed25519 identities, each kept as a 32-byte seed with its public key, and
 * turns public keys into hex text and back.
 */
#include "keel/transport/quic/identity.hpp"

#include <sodium.h>

#include <stdexcept>

namespace keel::transport::quic {
namespace {

// Safe to repeat: a second `sodium_init` returns 1, so only a negative result is a failure.
void init_sodium() {
  // Start-up failure: without libsodium there is no identity at all.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string key_text(const PublicKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Takes exactly 64 digits of either case, while `key_text` writes lower case. For "7F", hi is 7
// and lo is 15, giving 7 << 4 | 15 = 127.
std::optional<PublicKey> parse_key_text(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

SecretKey SecretKey::generate() {
  init_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  auto key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  init_sodium();
  SecretKey key;
  key.seed_ = seed;
  // libsodium insists on writing the full secret key; it can be derived from the seed again, so it
  // is wiped, not kept.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> full;
  crypto_sign_seed_keypair(key.public_.data(), full.data(), seed.data());
  sodium_memzero(full.data(), full.size());
  return key;
}

SecretKey::SecretKey(const SecretKey& other) noexcept
    : seed_(other.seed_), public_(other.public_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) noexcept {
  seed_ = other.seed_;
  public_ = other.public_;
  return *this;
}

// A plain memset on a dying object may be optimised away; `sodium_memzero` is not.
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

}  // namespace keel::transport::quic
