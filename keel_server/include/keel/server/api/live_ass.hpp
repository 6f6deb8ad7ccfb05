#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/server/api/state.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Live ASS subtitles: while a Sheenvale worker plays a title, it reads the title's ASS track
/// as it decodes; TV apps fetch the script header once and then the events of short windows.
namespace keel::server::api::live_ass {

/// The title's name in the worker's paths: a folder title's "i_" key unchanged, any other key
/// with "plex-" in front.
std::string worker_key(std::string_view title_key);

/// The ordinal among the file's own subtitle streams of track `index`, when it is an ASS or
/// SSA track inside the part's file; none for any other track.
std::optional<std::size_t> live_stream(const server::plex::Metadata& title, std::uint64_t index);

/// The answer to send of the workers' answers (in slot order): a text beginning "; covered"
/// beats one that does not, else the longer wins, and at equal length the earlier stays.
/// `texts` must not be empty.
const std::string& pick_events(const std::vector<std::string>& texts);

/// How long the script-header search goes on, and the pause between its passes.
struct HeaderWait {
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds pause{250};
  std::chrono::milliseconds per_worker{3000};
};

/// The script header from the first running worker that answers 200 (asked one after the
/// other, again every pause until the deadline), with a final line feed; none when no worker
/// answered in time.
boost::asio::awaitable<std::optional<std::string>> script_header(const ApiState& state,
                                                                 std::string title_key,
                                                                 std::uint64_t index,
                                                                 std::size_t ordinal,
                                                                 HeaderWait wait = {});

/// The worker path of the events of [from, to): three decimals each, and the wait when given.
std::string events_path(std::string_view title_key, std::size_t ordinal, double from, double to,
                        std::optional<std::uint32_t> wait);

/// Asks every running worker at once for `path` (12 s each) and keeps, in slot order, the
/// bodies of the 200 answers as valid UTF-8.
boost::asio::awaitable<std::vector<std::string>> ask_all(
    const ApiState& state, std::string path,
    std::chrono::milliseconds per_worker = std::chrono::seconds(12));

}  // namespace keel::server::api::live_ass
