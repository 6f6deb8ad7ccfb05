/*
 * Makes, loads and stores the Ed25519 key that identifies this server, and turns public keys into
 * text and back. The 32 secret bytes are the seed: generate and from_secret fill them, and derive
 * computes the public key and its text from them. load_or_make_identity reads the seed from disk
 * and makes a new one only if no file is there. Copies of the secret held by this code are wiped
 * when they are no longer needed, including the source of a move.
 */
#include "keel/server/remote/identity.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "keel/core/ascii.hpp"

namespace keel::server::remote {

namespace {

constexpr const char* kWrongSize = "the key file is not 32 bytes";
// Enough to tell a key file from a larger one without reading a large file whole.
constexpr std::uint64_t kReadCap = 4096;

// Repeated calls are harmless: sodium_init returns 1 when the library is already set up, and only
// a negative result is a failure. So each entry point can call it without knowing who came first.
void init_sodium() {
  if (::sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Wipes the bytes it watches when it goes, whatever path leaves the scope.
struct Wipe {
  void* data;
  std::size_t size;
  ~Wipe() { ::sodium_memzero(data, size); }
};

}  // namespace

std::string key_text(const PublicKey& key) {
  // Two digits for each byte plus the terminator that sodium_bin2hex writes: 32 bytes need 65
  // characters. The terminator is dropped below.
  std::string out(key.size() * 2 + 1, '\0');
  ::sodium_bin2hex(out.data(), out.size(), key.data(), key.size());
  out.pop_back();
  return out;
}

// Accepts exactly what key_text writes, and then only if the bytes are a usable curve point.
std::optional<PublicKey> parse_public_key(std::string_view text) {
  if (text.size() != kKeyBytes * 2) return std::nullopt;
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char hi = text[2 * i];
    const char lo = text[2 * i + 1];
    // Only the lowercase form is a device id: one key, one text.
    if (core::ascii::is_upper(hi) || core::ascii::is_upper(lo)) return std::nullopt;
    const int h = core::ascii::hex_value(static_cast<unsigned char>(hi));
    const int l = core::ascii::hex_value(static_cast<unsigned char>(lo));
    if (h < 0 || l < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163.
    key[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  init_sodium();
  // Well-formed hex can still be no key: this refuses bytes that are not a canonical point, or one
  // of small order.
  if (::crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

IdentityKey IdentityKey::generate() {
  init_sodium();
  IdentityKey k;
  ::randombytes_buf(k.secret_.data(), k.secret_.size());
  k.derive();
  return k;
}

IdentityKey IdentityKey::from_secret(std::span<const std::uint8_t, kKeyBytes> secret) {
  init_sodium();
  IdentityKey k;
  std::copy(secret.begin(), secret.end(), k.secret_.begin());
  k.derive();
  return k;
}

// Must follow every change of secret_, or the public key and its text would belong to another
// secret.
void IdentityKey::derive() {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  // The expanded key contains the seed, so it is wiped as well.
  Wipe wipe{expanded.data(), expanded.size()};
  ::crypto_sign_seed_keypair(public_.data(), expanded.data(), secret_.data());
  public_text_ = key_text(public_);
}

IdentityKey::IdentityKey(IdentityKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_), public_text_(std::move(other.public_text_)) {
  ::sodium_memzero(other.secret_.data(), other.secret_.size());
}

IdentityKey& IdentityKey::operator=(IdentityKey&& other) noexcept {
  // Without this test, assigning a key to itself would end in wiping it.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    public_text_ = std::move(other.public_text_);
    ::sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

IdentityKey::~IdentityKey() { ::sodium_memzero(secret_.data(), secret_.size()); }

tl::expected<IdentityKey, std::string> load_or_make_identity(const core::FileSystemView& fs,
                                                             const std::filesystem::path& path) {
  auto read = fs.read_file(path, kReadCap);
  if (read) {
    // Wipes the buffer on both ways out, also when the file has the wrong size.
    Wipe wipe{read->data(), read->size()};
    if (read->size() == kKeyBytes) {
      return IdentityKey::from_secret(
          std::span<const std::uint8_t, kKeyBytes>(read->data(), kKeyBytes));
    }
  }
  // Left where it is, at every start: a new key in its place would unpair every device, and
  // the user may still put the right file back.
  if (read || read.error().kind() == core::IoErrorKind::InvalidData) {
    return tl::make_unexpected(std::string(kWrongSize));
  }
  // Only a file that is known to be absent leads to a new key. After another failure, such as
  // denied access, a key may well exist and must not be overwritten.
  if (read.error().kind() != core::IoErrorKind::NotFound) {
    return tl::make_unexpected(read.error().text());
  }

  auto made = IdentityKey::generate();
  std::array<std::uint8_t, kKeyBytes> bytes{};
  Wipe wipe{bytes.data(), bytes.size()};
  std::copy(made.secret().begin(), made.secret().end(), bytes.begin());
  // Starts out as success, so a path without a parent goes straight to the write.
  tl::expected<void, core::IoError> saved;
  if (path.has_parent_path()) saved = fs.create_dir_all(path.parent_path());
  if (saved) saved = fs.write_atomic(path, bytes, core::kSecretFileMode);
  // A key that was not saved is not used: the next start would make a different one, and devices
  // paired with this one would no longer know the server.
  if (!saved) return tl::make_unexpected(saved.error().text());
  return made;
}

}  // namespace keel::server::remote
