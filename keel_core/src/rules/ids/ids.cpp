/*
 * Derives short, repeatable identifiers from hashed names, and separately reduces folder paths to
 * one spelling. Each identifier function first refuses texts that are not UTF-8, then joins a
 * scheme, a kind tag and the names, hashes the result and wraps it in the identifier type. The tag
 * keeps an item and a part apart even when folder and file name are equal. No state is kept, so
 * equal input gives an equal identifier; a change to the tags, the order of the texts or the
 * encoding changes the identifiers.
 */
#include "keel/core/rules/ids.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/unicode.hpp"
#include "rules/ids/hash_input.hpp"

namespace keel::core::rules::ids {

namespace detail {

// The zero bytes keep the borders between texts: "ab", "c" and "a", "bc" would otherwise both be
// hashed as "abc". With n = 0 nothing is added, so the identifier then depends on the texts alone.
std::string hash_input(std::initializer_list<std::string_view> texts, std::uint32_t n) {
  std::string out;
  bool first = true;
  for (const auto t : texts) {
    if (!first) out.push_back('\0');
    out.append(t);
    first = false;
  }
  if (n != 0) {
    out.push_back('\0');
    out.append(std::to_string(n));
  }
  return out;
}

std::string sha256_b32_16(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve(16);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (int i = 0; i < 10; ++i) {
    // At most 4 bits wait before a byte is added, so 12 bits count at a time; the mask hides older
    // ones above them. The first byte yields one character and leaves 3 bits, the second yields
    // two and leaves 1.
    buffer = (buffer << 8) | digest[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  return out;  // 80 bits: exactly 16 characters, nothing left over
}

}  // namespace detail

namespace {

template <class Id>
Id make_id(std::string_view input) {
  auto id = Id::from_hash16(detail::sha256_b32_16(input));
  if (!id) throw std::logic_error("sha256_b32_16 yields 16 characters of a-z2-7");
  return std::move(*id);
}

bool all_valid(std::initializer_list<std::string_view> texts) {
  for (const auto t : texts) {
    if (!unicode::is_valid_utf8(t)) return false;
  }
  return true;
}

constexpr auto is_ascii_letter = ascii::is_letter;
constexpr auto ascii_upper = ascii::to_upper;

}  // namespace

std::string_view id_error_text(IdError error) noexcept {
  switch (error) {
    case IdError::InvalidUtf8:
      return "name is not valid UTF-8";
  }
  return "unknown identifier error";
}

tl::expected<dto::ItemId, IdError> item_id_file(std::string_view folder_key,
                                                std::string_view file_name, std::uint32_t n) {
  if (!all_valid({folder_key, file_name})) return tl::unexpected(IdError::InvalidUtf8);
  // Composed and decomposed spellings of an accented name must give one identifier. Case is kept,
  // and folder_key is hashed as given, so the caller has to pass it in key form.
  const std::string name = unicode::nfc(file_name);
  return make_id<dto::ItemId>(
      detail::hash_input({detail::kScheme, detail::kItemFileTag, folder_key, name}, n));
}

tl::expected<dto::ItemId, IdError> item_id_group(std::string_view folder_key,
                                                 std::string_view group_key,
                                                 std::string_view extension, std::uint32_t n) {
  if (!all_valid({folder_key, group_key, extension})) return tl::unexpected(IdError::InvalidUtf8);
  return make_id<dto::ItemId>(detail::hash_input(
      {detail::kScheme, detail::kItemGroupTag, folder_key, group_key, extension}, n));
}

tl::expected<dto::PartId, IdError> part_id(std::string_view folder_key, std::string_view file_name,
                                           std::uint32_t n) {
  if (!all_valid({folder_key, file_name})) return tl::unexpected(IdError::InvalidUtf8);
  const std::string name = unicode::nfc(file_name);
  return make_id<dto::PartId>(
      detail::hash_input({detail::kScheme, detail::kPartTag, folder_key, name}, n));
}

std::optional<std::string> canonical_folder(std::string_view path) {
  if (!unicode::is_valid_utf8(path)) return std::nullopt;

  std::string p;
  if (path.starts_with("\\\\?\\UNC\\")) {
    p = "\\\\";
    // Drops the 8 characters of the long network prefix. It is tested before the shorter prefix,
    // which it also starts with; otherwise UNC\server would remain and be refused as relative.
    p.append(path.substr(8));
  } else if (path.starts_with("\\\\?\\")) {
    p = path.substr(4);
  } else {
    p = path;
  }

  enum class Kind { Drive, Network, Plain };
  Kind kind = Kind::Plain;
  // C:films, with no slash after the colon, stays Plain and is refused below for want of a leading
  // slash.
  if (p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    kind = Kind::Drive;
  } else if (p.starts_with("\\\\") || (p.starts_with("//") && !p.starts_with("///"))) {
    kind = Kind::Network;
  }
  // In a plain path a backslash is an ordinary character of a name, so it is left alone there.
  const bool windows = kind != Kind::Plain;
  if (windows) {
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
  }
  p = unicode::nfc(p);

  std::string out;
  std::string_view rest;
  switch (kind) {
    case Kind::Network:
      out = "//";
      rest = std::string_view(p).substr(2);
      break;
    case Kind::Drive:
      out.push_back(ascii_upper(p[0]));
      out.append(":/");
      rest = std::string_view(p).substr(3);
      break;
    case Kind::Plain:
      if (!p.starts_with('/')) return std::nullopt;
      out = "/";
      rest = std::string_view(p).substr(1);
      break;
  }

  std::vector<std::string_view> components;
  for (std::size_t i = 0; i <= rest.size();) {
    const std::size_t slash = rest.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    std::string_view c = rest.substr(i, end - i);
    i = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return std::nullopt;
    if (windows) {
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.remove_suffix(1);
      if (c.empty()) continue;
    }
    components.push_back(c);
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(components[i]);
  }
  return out;
}

}  // namespace keel::core::rules::ids
