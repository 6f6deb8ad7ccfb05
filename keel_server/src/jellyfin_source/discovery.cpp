/*
 * Finds Jellyfin servers that can be offered for linking, by a UDP question to the network and by
 * checking one configured address. `discover` runs the network phase first, where each datagram
 * passes through `read_discovery_answer`, then the address check, and merges both without
 * repeating an address. Failures in the network phase only shorten the list, and `to_json` shapes
 * the result for output.
 */
#include "keel/server/jellyfin_source/discovery.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "keel/core/sync/race.hpp"
#include "keel/core/text.hpp"
#include "keel/server/jellyfin_source/linking.hpp"
#include "keel/server/jellyfin_source/requests.hpp"

namespace keel::server::jellyfin_source {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using asio::ip::udp;

constexpr std::string_view kDefaultName = "Jellyfin";

// The name is whatever the answering host sent. Blankness is tested after stripping, because a
// name made only of hidden characters becomes blank just then.
std::string clean_name(const json::Value* name) {
  if (name == nullptr || !name->is_string()) return std::string(kDefaultName);
  std::string cleaned = core::text::strip_hidden_and_control(name->get<std::string>());
  if (core::text::is_blank(cleaned)) return std::string(kDefaultName);
  return cleaned;
}

// Only a plain http or https URL may be offered for linking; anything else could carry
// credentials, another scheme or bytes that break the line it is shown on.
bool usable_address(std::string_view address) {
  if (address.empty()) return false;
  for (char c : address) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass for control
    // characters; the cast keeps them apart.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  if (address.find("://") == std::string_view::npos) return false;
  return url_host(address).has_value() && normalize_address(address).has_value();
}

// The network phase; every failure ends it with the rows gathered so far.
asio::awaitable<void> ask_network(const DiscoveryOptions& options,
                                  std::vector<DiscoveredServer>& rows) {
  const auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto bind_to = asio::ip::make_address_v4(options.bind_address, ec);
  if (ec) co_return;
  const auto target = asio::ip::make_address_v4(options.target_address, ec);
  if (ec) co_return;

  udp::socket socket(ex);
  if (socket.open(udp::v4(), ec)) co_return;
  // The system refuses to send to a broadcast address on a socket without this option.
  if (socket.set_option(asio::socket_base::broadcast(true), ec)) co_return;
  // Port 0 lets the system pick a free port; the answers come back to it.
  if (socket.bind(udp::endpoint(bind_to, 0), ec)) co_return;
  const udp::endpoint to(target, options.target_port);
  const auto [send_ec, sent] = co_await socket.async_send_to(
      asio::buffer(kDiscoveryQuestion.data(), kDiscoveryQuestion.size()), to,
      asio::as_tuple(asio::use_awaitable));
  if (send_ec || sent != kDiscoveryQuestion.size()) co_return;

  asio::steady_timer deadline(ex);
  // Armed once before the loop, so the listening time covers the whole phase and a steady flow of
  // answers cannot extend it.
  deadline.expires_after(options.listen_time);
  std::array<char, kDiscoveryBuffer> buffer{};
  // Only accepted answers count towards the limit; a datagram that is rejected uses up listening
  // time but no place.
  while (rows.size() < kMaxDiscoveryAnswers) {
    udp::endpoint from;
    auto received =
        socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    auto expired = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto got = co_await core::first_of(std::move(received), std::move(expired));
    // Index 0 is the receive; anything else means the deadline won.
    if (got.index() != 0) break;
    const auto [recv_ec, n] = std::get<0>(got);
    if (recv_ec) break;
    // Only the `n` bytes just received are parsed, since the buffer may still hold the tail of a
    // longer datagram before it.
    if (auto row = read_discovery_answer(std::string_view(buffer.data(), n))) {
      rows.push_back(std::move(*row));
    }
  }
  // Once enough answers arrived, the rest of the listening time brings nothing more.
}

}  // namespace

std::optional<DiscoveredServer> read_discovery_answer(std::string_view datagram) {
  auto parsed = json::parse(datagram);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* address = json::lenient::member(*parsed, "Address");
  const json::Value* id = json::lenient::member(*parsed, "Id");
  if (address == nullptr || !address->is_string() || id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  if (is_vorelan_id(id->get_ref<const std::string&>())) return std::nullopt;
  std::string addr = address->get<std::string>();
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  if (!usable_address(addr)) return std::nullopt;
  return DiscoveredServer{clean_name(json::lenient::member(*parsed, "Name")), std::move(addr)};
}

asio::awaitable<std::vector<DiscoveredServer>> discover(const JellyfinSource& source) {
  const DiscoveryOptions& options = source.options().discovery;
  std::vector<DiscoveredServer> network;
  co_await ask_network(options, network);

  std::vector<DiscoveredServer> rows;
  auto here = co_await check_address(source, options.this_pc, options.this_pc_time_limit);
  if (here) {
    // This row goes in first, so when the same server also answered on the network, the configured
    // address and its "ServerName" win.
    rows.push_back({clean_name(json::lenient::member(*here, "ServerName")), options.this_pc});
  }
  for (auto& row : network) {
    bool seen = false;
    // The comparison is by exact text and runs against the rows kept so far, so repeated network
    // answers collapse too, the earliest one staying.
    for (const auto& kept : rows) seen = seen || kept.address == row.address;
    if (!seen) rows.push_back(std::move(row));
  }
  co_return rows;
}

json::Value to_json(const std::vector<DiscoveredServer>& rows) {
  // Starting from an explicit array makes an empty result "[]" and not null.
  json::Value out = json::Value::array();
  for (const auto& row : rows) {
    json::Value v = json::Value::object();
    v["name"] = row.name;
    v["address"] = row.address;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace keel::server::jellyfin_source
