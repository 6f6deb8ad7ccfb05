/*
 * Runs a separate WebRTC helper process and opens one loopback TCP link to it per browser.
 * WebDoorHelper::open starts the helper if none is alive, learns its address from the first line
 * of its stdout, connects, and trades the token and the browser's offer for an answer. After that,
 * two detached tasks on the link's strand move data frames between the socket and a pair of queues
 * handed to the caller. The running helper sits in one slot shared by all calls; slot_mu_
 * serializes starting and connecting, and pid_mu_ covers the slot for readers that can't await.
 */
#include "keel/server/remote/web/helper.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "keel/core/log.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/process/live_child.hpp"
#include "keel/server/remote/identity.hpp"
#include "portwick/link.hpp"

extern char** environ;

namespace keel::server::remote::web_door_helper {

namespace asio = boost::asio;
namespace process = jobs::process;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The trailing space is part of the prefix. A line with nothing after it loses that space in
// trimming and is refused.
constexpr std::string_view kListening = "listening ";
constexpr std::string_view kTokenVariable = "VORELAN_PORTWICK_TOKEN";
// The first line has to end within this many bytes; a longer one stops the read with not_found.
constexpr std::size_t kLineBuffer = 8192;

std::string system_text(int err) { return std::system_category().message(err); }

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> out;
  // An entry is skipped just when the name is followed directly by '=', so a variable whose longer
  // name starts the same way is kept.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The helper's token replaces whatever this process inherited under that name.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=') {
      continue;
    }
    out.emplace_back(entry);
  }
  std::string mine(name);
  mine += '=';
  mine += value;
  out.push_back(std::move(mine));
  return out;
}

asio::awaitable<std::pair<error_code, std::string>> read_line(asio::posix::stream_descriptor& out) {
  std::string line;
  auto buffer = asio::dynamic_buffer(line, kLineBuffer);
  auto [ec, n] =
      co_await asio::async_read_until(out, buffer, '\n', asio::as_tuple(asio::use_awaitable));
  // The read may run past the newline, so the text is cut to end with it. On an error whatever
  // arrived is returned as it is, and open still examines it after an end of file.
  if (!ec) line.resize(n);
  co_return std::pair{ec, std::move(line)};
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Every message of the outgoing queue becomes one data frame, in order; the writing direction
// is shut when the queue closes or a write fails.
asio::awaitable<void> write_frames(std::shared_ptr<portwick::Link> link,
                                   web_door::QueueReceiver outgoing) {
  for (;;) {
    auto next = co_await outgoing.receive();
    if (!next) break;
    // A message too big for a 32-bit length ends the writing; skipping it would leave an unnoticed
    // gap in the stream.
    if (next->size() >= std::numeric_limits<std::uint32_t>::max()) break;
    auto sent = co_await link->send(portwick::FrameType::Data, *next);
    if (!sent) break;
  }
  { auto gone = std::move(outgoing); }
  // The receiver is already destroyed here. Only the sending half is shut, so read_frames can
  // still take what the helper has left to send.
  error_code ignored;
  link->conn().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> read_frames(std::shared_ptr<portwick::Link> link,
                                  std::shared_ptr<portwick::BufferedReader> reader,
                                  web_door::QueueSender incoming,
                                  std::shared_ptr<SelectedSlot> selected, std::string browser) {
  // The latest address reported on this link, kept for the Stats lines.
  std::optional<tcp::endpoint> last;
  for (;;) {
    auto frame = co_await reader->read();
    if (!frame) break;
    switch (frame->type) {
      case portwick::FrameType::Data: {
        // Awaited before the next read, which keeps the frames in order and lets a slow consumer
        // hold back the socket. A refused send means nobody wants the data, so reading ends.
        const bool queued = co_await incoming.send(std::move(frame->payload));
        if (!queued) co_return;
        break;
      }
      case portwick::FrameType::SelectedAddress: {
        last = parse_socket_address(core::text::to_valid_utf8(frame->payload));
        // An address that can't be parsed clears `last` but leaves the shared slot at its previous
        // value.
        if (last) selected->set(*last);
        break;
      }
      case portwick::FrameType::Stats: {
        const std::string from =
            last ? last->address().to_string() + ":" + std::to_string(last->port())
                 : std::string("none");
        KEEL_INFO("browser transport {} browser={} from={}",
                  core::text::to_valid_utf8(frame->payload), browser, from);
        break;
      }
      // Other frame types are skipped and reading goes on.
      default:
        break;
    }
  }
}

}  // namespace

// One started helper with the address and token that belong to it. They are replaced together, so
// a token is never used with another process's address.
struct WebDoorHelper::Running {
  process::LiveChild child;
  core::UniqueFd stdin_pipe;
  tcp::endpoint address;
  std::string token;
};

// The candidates' order is their priority. For /srv/a/b/server it tries /srv/a/b/Portwick,
// /srv/portwick/Portwick, /srv/a/b/portwick and /srv/a/portwick/portwick.
tl::expected<std::filesystem::path, std::string> find_helper_for(const std::filesystem::path& exe) {
  const auto folder = exe.parent_path();
  if (folder.empty()) return tl::unexpected(std::string("the server has no folder"));
  std::vector<std::filesystem::path> candidates{folder / "Portwick"};
  // The parent of the root is the root itself, so these comparisons drop the candidate when there
  // aren't two real levels above.
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      folder.parent_path().has_parent_path() &&
      folder.parent_path().parent_path() != folder.parent_path()) {
    candidates.push_back(folder.parent_path().parent_path() / "portwick" / "Portwick");
  }
  // Run from the build tree, the program sits in its own folder beside the server's.
  candidates.push_back(folder / "portwick");
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    candidates.push_back(folder.parent_path() / "portwick" / "portwick");
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::symlink_status(c, ec).type() != std::filesystem::file_type::not_found &&
        !ec) {
      return c;
    }
  }
  return tl::unexpected(std::string("Portwick is missing"));
}

tl::expected<std::filesystem::path, std::string> find_helper() {
  std::error_code ec;
  // The override counts only if it names a regular file; otherwise the search goes on as if it
  // weren't set.
  if (const char* named = std::getenv("VORELAN_PORTWICK_EXE"); named && *named) {
    if (std::filesystem::is_regular_file(named, ec)) return std::filesystem::path(named);
  }
  // On Linux this link names the running program, whatever the working directory or the command
  // line was.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(ec.message());
  return find_helper_for(exe);
}

// Accepts a numeric IPv4 address with a port, or an IPv6 one in brackets with a port. Host names
// are refused, as nothing is resolved here.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be closed and followed directly by a colon.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Without brackets a second colon means bare IPv6, where the port can't be told from the last
    // group.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // At most five digits, so the sum below can't pass 99,999 and never overflows before the range
  // check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  // The form must match the family: an IPv4 address in brackets is refused.
  if (text.front() == '[' ? !addr.is_v6() : !addr.is_v4()) return std::nullopt;
  return tcp::endpoint(addr, static_cast<std::uint16_t>(value));
}

std::optional<tcp::endpoint> listening_address(std::string_view line) {
  const std::string trimmed = core::text::trim_white_space(line);
  const std::string_view t = trimmed;
  if (t.substr(0, kListening.size()) != kListening) return std::nullopt;
  auto addr = parse_socket_address(t.substr(kListening.size()));
  // Only the IPv4 loopback address itself is accepted, so the token and the offer stay on this
  // machine.
  if (!addr || addr->address() != asio::ip::address_v4::loopback()) return std::nullopt;
  return addr;
}

WebDoorHelper::WebDoorHelper(HelperOptions options) : options_(std::move(options)) {}
WebDoorHelper::~WebDoorHelper() = default;

std::optional<int> WebDoorHelper::helper_pid() const {
  // open changes slot_ under this mutex too. This method isn't a coroutine, so it can't await
  // slot_mu_.
  std::lock_guard lock(pid_mu_);
  if (!slot_) return std::nullopt;
  return slot_->child.pid();
}

asio::awaitable<tl::expected<BrowserLink, std::string>> WebDoorHelper::open(std::string browser,
                                                                            std::string offer) {
  auto ex = co_await asio::this_coro::executor;
  // Held until the connection is made, so two browsers arriving together start one helper and no
  // call replaces the slot while another is using it.
  auto guard = co_await slot_mu_.lock();

  bool alive = false;
  if (slot_) {
    auto ended = slot_->child.try_wait();
    // Alive means the check worked and reported no exit; a failed check also leads to a fresh
    // start.
    alive = ended && !*ended;
  }
  if (!alive) {
    // Each start gets a new token, passed in the child's environment and repeated in the first
    // frame of every link.
    const std::string token = IdentityKey::generate().public_text();
    auto program = options_.program
                       ? tl::expected<std::filesystem::path, std::string>(*options_.program)
                       : find_helper();
    if (!program) co_return tl::unexpected(program.error());
    process::Command cmd;
    cmd.program = program->string();
    cmd.env = environment_with(kTokenVariable, token);
    process::LiveOptions live;
    live.stdio_pipes = true;
    auto started = process::LiveChild::start(cmd, live);
    if (!started) co_return tl::unexpected(system_text(started.error().os_error));
    auto in = started->take_stdin();
    auto out_fd = started->take_stdout();
    if (in.get() < 0) co_return tl::unexpected(std::string("the helper has no stdin"));
    if (out_fd.get() < 0) co_return tl::unexpected(std::string("the helper has no stdout"));
    // `release` hands the descriptor over, so it has one owner and is closed once, including on
    // the early returns below.
    asio::posix::stream_descriptor out(ex, out_fd.release());
    auto reading = read_line(out);
    auto waiting = sleep_for(options_.start_limit);
    // Whichever finishes first decides; index 1 is the timer.
    auto first = co_await core::first_of(std::move(reading), std::move(waiting));
    if (first.index() == 1) {
      co_return tl::unexpected(std::string("the helper didn't start in time"));
    }
    auto [ec, line] = std::move(std::get<0>(first));
    // An end of file or an overlong line isn't final here: the text decides. A complete address
    // without a newline before the end of file is still accepted.
    if (ec && ec != asio::error::eof && ec != asio::error::not_found) {
      co_return tl::unexpected(ec.message());
    }
    const auto addr = listening_address(line);
    if (!addr) co_return tl::unexpected("the helper said " + line);
    error_code ignored;
    out.close(ignored);
    KEEL_INFO("started the WebRTC helper addr={}:{}", addr->address().to_string(), addr->port());
    // The slot changes only after the address is known, so a failed start leaves the old entry and
    // the next call tries again.
    auto next =
        std::make_unique<Running>(Running{std::move(*started), std::move(in), *addr, token});
    // The lock ends with this block, before the next co_await; a std mutex must not be held across
    // a suspension, which may resume on another thread.
    std::lock_guard lock(pid_mu_);
    slot_ = std::move(next);
  }
  if (!slot_) co_return tl::unexpected(std::string("the helper didn't start"));

  auto strand = asio::make_strand(ex);
  tcp::socket socket(strand);
  auto [cec] = co_await socket.async_connect(slot_->address, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return tl::unexpected(cec.message());
  error_code nec;
  // Turns off Nagle's algorithm, so small frames go out without waiting to be merged.
  socket.set_option(tcp::no_delay(true), nec);
  if (nec) co_return tl::unexpected(nec.message());
  // Copied while the lock is held; after the unlock another call may replace the slot.
  const std::string token = slot_->token;
  // The exchange runs without the lock, so a slow answer for one browser doesn't block the others.
  guard.unlock();

  auto link = std::make_shared<portwick::Link>(std::move(socket));
  // The same reader serves the exchange and read_frames. It may already have buffered frames that
  // followed the answer, and a new reader would lose them.
  auto reader = std::make_shared<portwick::BufferedReader>(*link);
  // The link's calls run on its strand; the reader and writer tasks live there too.
  auto exchange = [](std::shared_ptr<portwick::Link> link,
                     std::shared_ptr<portwick::BufferedReader> reader,
                     std::string hello) -> asio::awaitable<tl::expected<std::string, std::string>> {
    auto sent = co_await link->send(portwick::FrameType::Hello, hello);
    if (!sent) co_return tl::unexpected(sent.error().text());
    auto reply = co_await reader->read();
    if (!reply) co_return tl::unexpected(reply.error().text());
    const std::string text = core::text::to_valid_utf8(reply->payload);
    // The text of an Error frame becomes this call's error; any type other than Answer is reported
    // by its number.
    if (reply->type == portwick::FrameType::Error) co_return tl::unexpected(text);
    if (reply->type != portwick::FrameType::Answer) {
      co_return tl::unexpected("the helper sent " +
                               std::to_string(static_cast<unsigned>(reply->type)));
    }
    co_return text;
  };
  // The token comes first and ends at the first newline, so the offer may span many lines.
  std::string hello = token;
  hello += '\n';
  hello += offer;
  auto exchanging =
      asio::co_spawn(strand, exchange(link, reader, std::move(hello)), asio::use_awaitable);
  auto answer = co_await std::move(exchanging);
  if (!answer) co_return tl::unexpected(answer.error());

  // The ends are crossed: the caller gets the sender of the outgoing queue and the receiver of the
  // incoming one, and the tasks get the other two.
  auto [out_tx, out_rx] = web_door::make_queue(kOutgoingQueue);
  auto [in_tx, in_rx] = web_door::make_queue(kIncomingQueue);
  auto selected = std::make_shared<SelectedSlot>();
  asio::co_spawn(strand, write_frames(link, std::move(out_rx)), asio::detached);
  asio::co_spawn(strand, read_frames(link, reader, std::move(in_tx), selected, std::move(browser)),
                 asio::detached);
  // Holds the link weakly, so keeping this function around doesn't keep the socket open, and
  // calling it after both tasks have ended does nothing. Posting to the strand keeps the close
  // from overlapping with their work.
  auto close = [strand, weak = std::weak_ptr<portwick::Link>(link)] {
    asio::post(strand, [weak] {
      if (auto l = weak.lock()) l->close();
    });
  };
  co_return BrowserLink{std::move(*answer), std::move(out_tx), std::move(in_rx),
                        std::move(selected), std::move(close)};
}

}  // namespace keel::server::remote::web_door_helper
