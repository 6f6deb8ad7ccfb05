/*
 * Derives the server's own media paths from Plex parts, and decides when a part can be read
 * straight from the local disk. For the local case, the Plex base URL must first prove to be a
 * loopback address; then the policy must allow the path, and the file found must match what Plex
 * reported. Doubt at any step means no local path.
 */
#include "keel/server/plex/map/paths.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "keel/core/ascii.hpp"

namespace keel::server::plex::map {

namespace {

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_loopback_host(std::string_view host) {
  if (core::ascii::iequals(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    const std::string inner = text.substr(1, text.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  // inet_pton takes only the strict dotted quad, never "127.1" or octal forms.
  if (inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
  unsigned char first = 0;
  std::memcpy(&first, &a4.s_addr, 1);
  return first == 127;
}

}  // namespace

std::string part_extension(const Part& part) {
  std::string_view start;
  if (part.container) {
    start = *part.container;
  } else {
    const std::size_t dot = part.key.rfind('.');
    if (dot == std::string::npos) return "mkv";
    start = std::string_view(part.key).substr(dot + 1);
    // A slash after the last dot means the dot sits in a directory name, as in "/a.b/file", so
    // there is no extension.
    if (start.find('/') != std::string_view::npos) return "mkv";
  }
  std::string out;
  for (char c : start) {
    // Only letters and digits survive, so the result needs no escaping in a URL: "mov,mp4" becomes
    // "movmp4".
    if (is_ascii_alnum(c)) out.push_back(core::ascii::to_lower(c));
  }
  return out.empty() ? std::string("mkv") : out;
}

std::string part_media_path(const Part& part) {
  return "/v1/plex/parts/" + std::to_string(part.id) + "/file." + part_extension(part);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A signed char above 0x7F would be negative and give a bad table index. The byte 0xC2 becomes
    // "%C2"; slashes are encoded too.
    const auto b = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

bool is_loopback_base(std::string_view url) {
  std::size_t skip = 0;
  if (url.size() > 7 && core::ascii::iequals(url.substr(0, 7), "http://")) {
    skip = 7;
  } else if (url.size() > 8 && core::ascii::iequals(url.substr(0, 8), "https://")) {
    skip = 8;
  } else {
    return false;
  }
  std::string_view authority = url.substr(skip);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user part can hide the real host ("http://127.0.0.1@example.com"): never ours.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty port passes. A second colon in an unbracketed host lands in the port and is refused
  // here.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return !host.empty() && is_loopback_host(host);
}

std::optional<std::string> local_file(const Part& part, const LocalFiles& local) {
  if (!part.file || part.file->empty() || !part.size || !local.view || !local.policy) {
    return std::nullopt;
  }
  // The path names a file on the Plex machine, so it means something here only if that is this
  // machine.
  if (!is_loopback_base(local.plex_base_url)) return std::nullopt;
  const std::filesystem::path asked(*part.file);
  if (!asked.is_absolute()) return std::nullopt;
  const auto allowed = local.policy->authorize(*local.view, asked);
  if (!allowed) return std::nullopt;
  // The canonical path, links resolved, is the one the policy passed and the one handed out.
  const auto meta = local.view->metadata(allowed->path);
  // The size must equal Plex's figure, which turns down a different or changed file at the same
  // path.
  if (!meta || meta->kind != core::FsKind::File || meta->size != *part.size) return std::nullopt;
  return allowed->path.string();
}

}  // namespace keel::server::plex::map
