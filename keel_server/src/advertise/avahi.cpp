// The registration with the Avahi daemon through its client library. The library's own thread
// (a threaded poll) runs the callbacks; every call into the library from here holds its lock.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "keel/core/log.hpp"
#include "keel/server/advertise.hpp"

namespace keel::server::advertise {

namespace {

constexpr auto kWithdrawWait = std::chrono::seconds(1);

std::string avahi_text(int error) {
  const char* text = avahi_strerror(error);
  return text != nullptr && *text != '\0' ? std::string(text) : "unknown responder error";
}

}  // namespace

struct Advertisement::State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool running = false;

  std::mutex mu;
  std::condition_variable changed;
  AvahiEntryGroupState group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
  bool group_seen = false;

  static void on_client(AvahiClient*, AvahiClientState state, void*) {
    if (state == AVAHI_CLIENT_FAILURE) KEEL_WARN("the mDNS responder connection failed");
  }

  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
    auto* s = static_cast<State*>(self);
    {
      std::lock_guard lock(s->mu);
      s->group_state = state;
      s->group_seen = true;
    }
    s->changed.notify_all();
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      KEEL_WARN("another service on the network already uses the advertised name");
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      KEEL_WARN("the mDNS responder dropped the advertisement");
    }
  }

  ~State() {
    if (poll == nullptr) return;
    if (group != nullptr && running) {
      // Withdraw, then wait (bounded) for the daemon to say the entries are gone.
      avahi_threaded_poll_lock(poll);
      {
        std::lock_guard lock(mu);
        group_seen = false;
      }
      const int reset = avahi_entry_group_reset(group);
      avahi_threaded_poll_unlock(poll);
      if (reset >= 0) {
        std::unique_lock lock(mu);
        changed.wait_for(lock, kWithdrawWait, [this] {
          return group_seen && group_state == AVAHI_ENTRY_GROUP_UNCOMMITED;
        });
      }
    }
    if (running) avahi_threaded_poll_stop(poll);
    if (group != nullptr) avahi_entry_group_free(group);
    if (client != nullptr) avahi_client_free(client);
    avahi_threaded_poll_free(poll);
  }
};

Advertisement::Advertisement(std::unique_ptr<State> state) : state_(std::move(state)) {}
Advertisement::~Advertisement() = default;

Result<std::unique_ptr<Advertisement>> Advertisement::start(
    const std::string& name, std::uint16_t port, const std::string& id,
    const std::optional<std::string>& node_id) {
  auto state = std::make_unique<State>();
  state->poll = avahi_threaded_poll_new();
  if (state->poll == nullptr)
    return tl::make_unexpected(Error::mdns(avahi_text(AVAHI_ERR_NO_MEMORY)));

  int error = 0;
  state->client = avahi_client_new(avahi_threaded_poll_get(state->poll), AvahiClientFlags(0),
                                   &State::on_client, state.get(), &error);
  if (state->client == nullptr) return tl::make_unexpected(Error::mdns(avahi_text(error)));

  state->group = avahi_entry_group_new(state->client, &State::on_group, state.get());
  if (state->group == nullptr) {
    return tl::make_unexpected(Error::mdns(avahi_text(avahi_client_errno(state->client))));
  }

  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : txt_records(name, id, node_id)) {
    txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  }
  KEEL_DEBUG("mDNS host label label={}", dns_label(name));
  const std::string type(kServiceType);
  const int added = avahi_entry_group_add_service_strlst(
      state->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
      type.c_str(), nullptr, nullptr, port, txt);
  avahi_string_list_free(txt);
  if (added < 0) return tl::make_unexpected(Error::mdns(avahi_text(added)));

  std::vector<std::string> names{name + "." + type + ".local."};
  if (const int committed = avahi_entry_group_commit(state->group); committed < 0) {
    return tl::make_unexpected(Error::mdns(avahi_text(committed)));
  }
  if (avahi_threaded_poll_start(state->poll) < 0) {
    return tl::make_unexpected(Error::mdns("the responder's thread could not start"));
  }
  state->running = true;
  std::unique_ptr<Advertisement> out(new Advertisement(std::move(state)));
  out->names_ = std::move(names);
  return out;
}

}  // namespace keel::server::advertise
