#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "keel/server/remote/door/context.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/server/remote/web/helper.hpp"

/// A paired browser's session: its fetches, carried as web-door streams over the data channel,
/// run through the server's router and answered as streams paced by the browser's credit.
namespace keel::server::remote::web_door {

/// Streams whose request is still being received, at most; a further head is refused with
/// "too many requests". Each holds at most 4 MiB of body.
inline constexpr std::size_t kMaxPendingRequests = 16;

/// Runs the session until the door's stop signal, the device's removal, or the end of the
/// browser's link. Its response tasks run on the session's strand: run it on one.
boost::asio::awaitable<void> serve(PairedDevice device, door::DoorContext ctx,
                                   web_door_helper::BrowserLink link);

}  // namespace keel::server::remote::web_door
