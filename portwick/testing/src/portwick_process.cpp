#include "portwick/testing/portwick_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"

namespace portwick::testing {

namespace process = keel::jobs::process;

std::optional<std::uint16_t> listening_port(std::string_view line) {
  constexpr std::string_view kPrefix = "listening 127.0.0.1:";
  if (!line.starts_with(kPrefix) || !line.ends_with('\n')) return std::nullopt;
  const auto digits = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
  if (digits.empty() || !keel::core::ascii::all_digits(digits)) return std::nullopt;
  auto port = keel::core::num::parse_u16(digits);
  if (!port || *port == 0) return std::nullopt;
  return *port;
}

tl::expected<PortwickProcess, std::string> PortwickProcess::start(
    const std::filesystem::path& program, const std::string& token, const std::string& stun) {
  process::LiveOptions options;
  options.stdio_pipes = true;
  auto child = process::LiveChild::start(
      process::Command{program.string(),
                       {},
                       {},
                       // No STUN server unless the test gives its own: a test contacts nothing
                       // outside.
                       {{"VORELAN_PORTWICK_TOKEN=" + token, "VORELAN_PORTWICK_STUN=" + stun}}},
      options);
  if (!child) return tl::unexpected(child.error().text());
  keel::core::UniqueFd out = child->take_stdout();
  keel::core::UniqueFd in = child->take_stdin();
  PortwickProcess p(std::move(*child), std::move(in));
  // Up to the first newline; the program writes nothing else.
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    const ssize_t n = ::read(out.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected("no listening line; " + p.wait().text());
    line += c;
  }
  auto port = listening_port(line);
  if (!port) return tl::unexpected("unexpected line: " + line);
  p.port_ = *port;
  p.address_ = line.substr(10, line.size() - 11);
  return p;
}

process::ExitStatus PortwickProcess::wait() {
  for (;;) {
    auto st = child_.try_wait();
    if (!st) return child_.kill_and_wait();
    if (*st) return **st;
    pollfd p{child_.pidfd(), POLLIN, 0};
    if (p.fd < 0) return child_.kill_and_wait();
    ::poll(&p, 1, -1);
  }
}

}  // namespace portwick::testing
