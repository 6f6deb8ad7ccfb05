// Portwick: the web door's helper. Started by the server with the link token in its environment
// and a pipe on standard input, it answers one browser's offer per loopback connection.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "portwick/serve.hpp"
#include "portwick/webrtc_answerer.hpp"

namespace {

// Straight to the descriptor: the server waits for the listening line before it connects, so
// nothing may sit in a buffer.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Standard input is the lifeline: the server holds it open for as long as Portwick should run.
// Its end, or a failed read, ends the process at once, whatever links are open.
void watch_stdin() {
  std::thread([] {
    char sink[4096];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      ::_exit(0);
    }
  }).detach();
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* env = std::getenv("VORELAN_PORTWICK_TOKEN");
  if (env == nullptr || *env == '\0') {
    write_all(STDERR_FILENO, "no token\n");
    return 2;
  }
  const portwick::Token token{std::string(env)};

  // The STUN servers; VORELAN_PORTWICK_STUN ("host:port,...", empty for none) replaces the
  // public pair, so tests and closed networks contact none.
  portwick::WebRtcConfig config;
  config.stun = portwick::default_stun_servers();
  if (const char* stun = std::getenv("VORELAN_PORTWICK_STUN")) {
    auto servers = portwick::read_stun_setting(stun);
    if (!servers) {
      write_all(STDERR_FILENO, servers.error() + "\n");
      return 1;
    }
    config.stun = std::move(*servers);
  }
  auto answerer = portwick::WebRtcAnswerer::create(std::move(config));
  if (!answerer) {
    write_all(STDERR_FILENO, answerer.error() + "\n");
    return 1;
  }

  boost::asio::io_context io;
  auto listener = portwick::listen_loopback(io.get_executor());
  if (!listener) {
    write_all(STDERR_FILENO, listener.error() + "\n");
    return 1;
  }
  watch_stdin();
  const auto at = listener->local_endpoint();
  write_all(STDOUT_FILENO,
            "listening " + at.address().to_string() + ":" + std::to_string(at.port()) + "\n");

  // A failed accept ends the process, whatever links are still open; the server starts a
  // new one at the next offer.
  boost::asio::co_spawn(io, portwick::accept_links(*listener, token, **answerer),
                        [&io](std::exception_ptr) { io.stop(); });
  io.run();
  return 0;
}
