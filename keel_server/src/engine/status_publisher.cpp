/*
 * Turns the server's facts and the live counters of its sources into one ServerStatus and sends it
 * on when it differs from the last. The setters edit the shared facts through change, which holds
 * mu_ for the edit, then publishes, then emits an event if the server state itself moved. The
 * status is rebuilt from a copy of the facts, so no source is read while mu_ is held.
 */
#include "keel/server/status_publisher.hpp"

#include <utility>

namespace keel::server {

// Ready has no counter of its own, and short clips are counted whatever the state: an item in
// Error with 3 parts and short_clip set adds 1 title, 3 parts, 1 error and 1 short clip.
LibrarySummary summarize(const core::library::LibrarySnapshot& snapshot) {
  LibrarySummary s;
  for (const auto& item : snapshot.items()) {
    ++s.titles;
    s.parts += item.parts.size();
    switch (item.state) {
      case core::dto::ItemState::Settling:
        ++s.settling;
        break;
      case core::dto::ItemState::Processing:
        ++s.processing;
        break;
      case core::dto::ItemState::Unsupported:
        ++s.unsupported;
        break;
      case core::dto::ItemState::Error:
        ++s.error;
        break;
      case core::dto::ItemState::Ready:
        break;
    }
    if (item.short_clip) ++s.short_clips;
  }
  return s;
}

std::string failed_state_text(const std::string& bind_error) {
  // A failure shown without any reason helps nobody.
  return bind_error.empty() ? std::string("The server is not listening on any port") : bind_error;
}

// The constructor seeds the channel with an empty ServerStatus; publishing here replaces it with
// the real one before a caller gets the object.
std::shared_ptr<StatusPublisher> StatusPublisher::make(Sources sources) {
  auto p = std::make_shared<StatusPublisher>(std::move(sources));
  p->publish();
  return p;
}

StatusPublisher::StatusPublisher(Sources sources)
    : sources_(std::move(sources)), tx_(ServerStatus{}) {}

ServerStatus StatusPublisher::build(const Facts& facts) const {
  ServerStatus s;
  s.running_since = facts.running_since;
  s.listener_problems = facts.listener_problems;
  s.address = facts.address;
  s.advertising = facts.advertising;
  s.state = facts.state;
  if (sources_.runtime) {
    auto runtime = sources_.runtime->get();
    s.folders = std::move(runtime.folders);
    s.library_save_error = std::move(runtime.save_error);
  }
  if (sources_.library) {
    if (auto snapshot = sources_.library->snapshot()) s.library_summary = summarize(*snapshot);
  }
  // The counters are loaded one by one, so together they need not describe a single instant.
  if (sources_.registry) {
    const auto& t = sources_.registry->totals();
    s.streams_open = t.open_streams.load();
    s.streams_total = t.total_streams.load();
    s.streams_failed = t.failed_streams.load();
    s.bytes_sent = t.bytes->sent();
    s.connections = t.connections.load(std::memory_order_relaxed);
    s.refused = t.refused.load(std::memory_order_relaxed);
  }
  return s;
}

bool StatusPublisher::publish() {
  Facts facts;
  {
    std::lock_guard lock(mu_);
    facts = facts_;
  }
  return tx_.send_if_changed(build(facts));
}

template <class F>
void StatusPublisher::change(F&& f) {
  ServerState before;
  ServerState after;
  {
    std::lock_guard lock(mu_);
    before = facts_.state;
    std::forward<F>(f)(facts_);
    after = facts_.state;
  }
  // This must follow the locked block, because publish locks mu_ itself. It also puts the new
  // status out before the event below announces it.
  publish();
  if (after != before && sources_.events) {
    sources_.events->emit(core::BusEvent::ServerStateChanged{after});
  }
}

void StatusPublisher::set_stopping() {
  change([](Facts& f) { f.state = ServerState{ServerState::Kind::Stopping, {}}; });
}

// running_since is not cleared here, and publish_listeners fills it only when empty, so it keeps
// its first value across a stop.
void StatusPublisher::set_stopped() {
  change([](Facts& f) {
    f.listener_problems.clear();
    f.address.reset();
    f.advertising = false;
    f.state = ServerState{ServerState::Kind::Stopped, {}};
  });
}

void StatusPublisher::publish_listeners(std::optional<boost::asio::ip::tcp::endpoint> address,
                                        std::vector<std::string> problems, bool advertising,
                                        const std::string& bind_error) {
  const std::uint64_t now =
      sources_.clock ? static_cast<std::uint64_t>(sources_.clock->now_ms()) : 0;
  change([&](Facts& f) {
    f.address = address;
    f.listener_problems = std::move(problems);
    f.advertising = advertising;
    // The address alone decides the state: with one, the server counts as Running even if some
    // listeners reported problems.
    if (address) {
      f.state = ServerState{ServerState::Kind::Running, {}};
      if (!f.running_since) f.running_since = now;
    } else {
      f.state = ServerState::failed(failed_state_text(bind_error));
    }
  });
}

}  // namespace keel::server
