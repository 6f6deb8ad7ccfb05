#include "portwick/stun_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace portwick {

namespace {

constexpr unsigned char kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

std::optional<sockaddr_in> to_sockaddr(const ResolvedStun& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  if (::inet_pton(AF_INET, s.address.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

}  // namespace

std::vector<ResolvedStun> resolve_stun_servers(const std::vector<StunServer>& servers) {
  std::vector<ResolvedStun> out;
  for (const auto& s : servers) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(s.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (ok) out.push_back({text, s.port});
  }
  return out;
}

std::string stun_binding_request(std::string_view transaction) {
  std::string m(20, '\0');
  m[1] = 0x01;  // Binding request; no attributes, so the length stays 0
  std::memcpy(m.data() + 4, kCookie, 4);
  std::memcpy(m.data() + 8, transaction.data(), std::min<std::size_t>(transaction.size(), 12));
  return m;
}

bool is_stun_binding_success(std::string_view message, std::string_view transaction) {
  if (message.size() < 20 || transaction.size() != 12) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t length = (std::size_t{b[2]} << 8) | b[3];
  return b[0] == 0x01 && b[1] == 0x01 && length + 20 == message.size() &&
         std::memcmp(b + 4, kCookie, 4) == 0 && message.substr(8, 12) == transaction;
}

std::optional<std::size_t> first_answering_stun(const std::vector<ResolvedStun>& servers,
                                                std::chrono::milliseconds wait) {
  if (servers.empty()) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Asked {
    sockaddr_in to{};
    std::string transaction;
  };
  std::vector<Asked> asked;
  for (const auto& s : servers) {
    auto to = to_sockaddr(s);
    if (!to) continue;
    std::string id(12, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 12);
    asked.push_back({*to, std::move(id)});
  }
  auto send_all = [&] {
    for (const auto& a : asked) {
      const std::string request = stun_binding_request(a.transaction);
      ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&a.to), sizeof a.to);
    }
  };
  send_all();
  // Servers are listed by preference, but a dead one must not hold the others up: the first
  // answer wins.
  std::optional<std::size_t> found;
  const auto start = std::chrono::steady_clock::now();
  const auto resend_at = start + wait / 2;
  bool resent = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= start + wait) break;
    if (!resent && now >= resend_at) {
      resent = true;
      send_all();
    }
    const auto until = resent ? start + wait : resend_at;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1))) <= 0) continue;
    char buf[1500];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    for (std::size_t i = 0; i < asked.size() && !found; ++i) {
      const auto& a = asked[i];
      if (from.sin_addr.s_addr == a.to.sin_addr.s_addr && from.sin_port == a.to.sin_port &&
          is_stun_binding_success(std::string_view(buf, static_cast<std::size_t>(n)),
                                  a.transaction)) {
        found = i;
      }
    }
    if (found) break;
  }
  ::close(fd);
  if (!found) return std::nullopt;
  // The index among the resolved servers, which `asked` follows but for unparsable addresses.
  for (std::size_t i = 0, k = 0; i < servers.size(); ++i) {
    if (!to_sockaddr(servers[i])) continue;
    if (k++ == *found) return i;
  }
  return std::nullopt;
}

}  // namespace portwick
