// A stand-in for Portwick in the web door's tests: it keeps Portwick's start-up contract and
// link frames, and in place of a WebRTC peer it connects to the test's "browser" (the offer
// "browser=127.0.0.1:PORT") and passes every frame between the two unchanged. Offers
// "error:TEXT" get an error frame with TEXT, "type4" a selected-address frame as reply.
// FAKE_PORTWICK_LINE replaces the listening line; FAKE_PORTWICK_SILENT prints nothing.
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "portwick/frame.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// False covers a closed link, a read error and a malformed frame alike. The decoder lives for one
// call, so this relies on `room` not reaching past the current frame: bytes of the next one would
// be lost with it.
bool read_frame(tcp::socket& s, portwick::Frame& out) {
  portwick::FrameDecoder decoder;
  for (;;) {
    auto room = decoder.room();
    if (room.empty()) return false;
    boost::system::error_code ec;
    const auto n = s.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec) return false;
    // The outer result fails on a bad frame; the inner one stays empty while the frame is
    // incomplete, and the loop reads on.
    auto got = decoder.commit(n);
    if (!got) return false;
    if (*got) {
      out = std::move(**got);
      return true;
    }
  }
}

// Takes the error code form of write, since an exception leaving one of these threads would end
// the whole process.
bool write_frame(tcp::socket& s, const portwick::Frame& f) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(portwick::encode_frame(f.type, f.payload)), ec);
  return !ec;
}

void pass(tcp::socket& from, tcp::socket& to) {
  portwick::Frame f;
  while (read_frame(from, f)) {
    if (!write_frame(to, f)) break;
  }
  // Closes the sending side only: the peer sees the end while the other direction can still
  // deliver what is under way.
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

// Owns its socket, so every return closes the link. The hello is the token, a newline and the
// offer: "T\nerror:no" splits at 1 and sends back an error frame with "no".
void serve(tcp::socket server, std::string token) {
  portwick::Frame hello;
  if (!read_frame(server, hello) || hello.type != portwick::FrameType::Hello) return;
  const auto nl = hello.payload.find('\n');
  if (nl == std::string::npos || hello.payload.substr(0, nl) != token) return;
  const std::string offer = hello.payload.substr(nl + 1);
  if (offer.rfind("error:", 0) == 0) {
    write_frame(server, {portwick::FrameType::Error, offer.substr(6)});
    return;
  }
  if (offer == "type4") {
    write_frame(server, {portwick::FrameType::SelectedAddress, "127.0.0.1:1"});
    return;
  }
  if (offer.rfind("browser=", 0) != 0) return;
  const std::string addr = offer.substr(8);
  const auto colon = addr.rfind(':');
  asio::io_context io;
  tcp::socket browser(io);
  boost::system::error_code ec;
  // Connects before answering, so that the test can accept as soon as it has read the answer.
  browser.connect(tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))),
                  ec);
  if (ec) return;
  if (!write_frame(server, {portwick::FrameType::Answer, "answer for " + offer})) return;
  // One thread for each direction, as the calls block. The join must come before the return
  // because the thread uses this function's sockets by reference.
  std::thread up([&] { pass(browser, server); });
  pass(server, browser);
  up.join();
}

}  // namespace

int main() {
  const char* token = std::getenv("VORELAN_PORTWICK_TOKEN");
  if (!token || !*token) {
    std::fputs("no token\n", stderr);
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The end of stdin is the sign to quit. _Exit does so at once, without waiting for links that
  // still block in a read.
  std::thread([] {
    char sink[256];
    while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    std::_Exit(0);
  }).detach();
  if (std::getenv("FAKE_PORTWICK_SILENT")) {
    // The stdin thread is already running, so even the silent helper goes away with its parent's
    // pipe.
    for (;;) ::pause();
  }
  if (const char* line = std::getenv("FAKE_PORTWICK_LINE")) {
    std::printf("%s\n", line);
  } else {
    std::printf("listening 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  }
  // Output to a pipe is held in a buffer, and without the flush the parent would wait for a line
  // that was already printed.
  std::fflush(stdout);
  for (;;) {
    tcp::socket s(io);
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    if (ec) return 0;
    // Detached, so several links can be served at the same time.
    std::thread(serve, std::move(s), std::string(token)).detach();
  }
}
