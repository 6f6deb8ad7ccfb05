/*
 * Keeps the server's remote identity, its paired devices, the pending invite and the door state,
 * and saves the device list when it changes. make loads or creates the key and the list; without a
 * data directory there is no devices_writer_ and all stays in memory. state_mu_ guards the devices
 * and the invite, door_mu_ the door. A change edits devices_ and stages the new text under
 * state_mu_, and the write follows after the unlock. A pairing waits for its write in commit and
 * is undone if that fails; visits and removals do not wait.
 */
#include "keel/server/remote/hub.hpp"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"

namespace keel::server::remote {

namespace json = core::json;

namespace {

// Thousands of devices stay far below this.
constexpr std::uint64_t kMaxDevicesFileBytes = 4 << 20;

tl::expected<DeviceKind, std::string> get_kind(const json::Value& v) {
  auto text = json::get_string(v);
  if (!text) return tl::make_unexpected(std::move(text.error()));
  return core::parse_enum<DeviceKind>(*text);
}

// Only last_seen_ms may be missing, as a device that has not been seen since pairing has none. The
// first problem found is returned as text.
tl::expected<PairedDevice, std::string> read_device(const json::Value& v) {
  PairedDevice d;
  auto ok = json::ObjectReader("PairedDevice")
                .required("id", json::into(d.id, json::get_string))
                .required("name", json::into(d.name, json::get_string))
                .required("kind", json::into(d.kind, get_kind))
                .required("paired_at_ms", json::into(d.paired_at_ms, json::get_i64))
                .optional("last_seen_ms", json::into_optional(d.last_seen_ms, json::get_i64))
                .read(v);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return d;
}

}  // namespace

// Writes the form that read_devices_file reads back, so a field added here must be added in
// read_device too. Devices keep their order in the list.
std::string devices_file_text(const std::vector<PairedDevice>& devices) {
  json::Value list = json::Value::array();
  for (const auto& d : devices) {
    json::Value o = json::Value::object();
    json::append_member(o, "id", d.id);
    json::append_member(o, "name", d.name);
    json::append_member(o, "kind", std::string(core::to_text(d.kind)));
    json::append_member(o, "paired_at_ms", d.paired_at_ms);
    json::append_member(o, "last_seen_ms", json::or_null(d.last_seen_ms));
    list.push_back(std::move(o));
  }
  return json::write_pretty(list);
}

// A repeated key is refused, since it would leave open which value counts.
tl::expected<std::vector<PairedDevice>, std::string> read_devices_file(std::string_view text) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed) return tl::make_unexpected(parsed.error().text());
  return json::get_array(*parsed, read_device);
}

// Gives a hub even when the key or the list cannot be read. Without a key, node_id is empty and
// create_invite answers NoKey, while the rest still works.
std::shared_ptr<RemoteHub> RemoteHub::make(std::optional<std::filesystem::path> data_dir,
                                           std::shared_ptr<const core::Clock> clock,
                                           HubSeams seams) {
  auto fs = seams.fs ? std::move(seams.fs) : std::make_shared<core::OsFileSystem>();
  std::shared_ptr<RemoteHub> hub(
      new RemoteHub(clock ? std::move(clock) : core::SystemClock::make()));
  if (!data_dir) {
    // Pairing still works for the life of the process; nothing is written.
    hub->identity_ = IdentityKey::generate();
    hub->usage_.emplace(std::nullopt, fs, seams.blocking);
    return hub;
  }

  auto identity = load_or_make_identity(*fs, *data_dir / "remote_identity.key");
  if (identity) {
    hub->identity_ = std::move(*identity);
  } else {
    KEEL_ERROR("the remote access key could not be read or made error={}", identity.error());
  }

  const auto devices_path = *data_dir / "remote_devices.json";
  const auto loaded =
      core::load_state_file(*fs, devices_path, kMaxDevicesFileBytes, [&](std::string_view text) {
        // devices_ is replaced only after the whole text was read, so a bad file leaves it empty
        // and not half filled. No lock is needed, as nobody else has the hub yet.
        auto read = read_devices_file(text);
        if (read) hub->devices_ = std::move(*read);
        return read.has_value();
      });
  hub->devices_writer_.emplace(fs, devices_path, core::kDefaultFileMode,
                               "remote_devices.json could not be written", seams.blocking);
  // Set before the hub is handed out, so the writer knows of the kept file before the first change
  // is staged.
  if (loaded == core::StateFileLoad::Kept) hub->devices_writer_->keep_file();

  hub->usage_.emplace(*data_dir / "remote_usage.json", fs, seams.blocking);
  return hub;
}

// Takes door_mu_ while holding state_mu_. Code that needs both must lock in this order, or two
// threads could wait for each other.
RemoteView RemoteHub::view() const {
  std::lock_guard state(state_mu_);
  RemoteView v;
  {
    std::lock_guard door(door_mu_);
    v.door = door_;
  }
  v.devices = devices_;
  if (invite_) v.invite = Invite{invite_->link, invite_->expires_at_ms};
  return v;
}

// Returns a copy, so the caller's device stays valid after the list changes.
std::optional<PairedDevice> RemoteHub::device(std::string_view id) const {
  std::lock_guard lock(state_mu_);
  for (const auto& d : devices_) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

// An id that is not in the list is ignored, so a late visit cannot bring back a removed device.
void RemoteHub::note_seen(std::string_view id) {
  const std::int64_t now = clock_->now_ms();
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state_mu_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const PairedDevice& d) { return d.id == id; });
    if (it == devices_.end()) return;
    it->last_seen_ms = now;
    // Staged under the same lock as the edit, so texts reach the writer in the order of the
    // changes. Staged later, an older list could overtake a newer one.
    seq = stage_locked();
  }
  if (seq) devices_writer_->write_soon();
}

// An unknown id changes nothing in the list, but the count still goes up, so watchers must look up
// their own device and not take a wake-up as proof of removal.
void RemoteHub::remove(std::string_view id) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state_mu_);
    std::erase_if(devices_, [&](const PairedDevice& d) { return d.id == id; });
    seq = stage_locked();
  }
  if (seq) devices_writer_->write_soon();
  // After the unlock: a woken watcher that asks for its device no longer finds it.
  std::lock_guard raise(removals_mu_);
  removals_.send(removals_.get() + 1);
}

DoorState RemoteHub::door_state() const {
  std::lock_guard lock(door_mu_);
  return door_;
}

void RemoteHub::set_door_state(DoorState state) {
  std::lock_guard lock(door_mu_);
  door_ = std::move(state);
}

std::optional<std::string> RemoteHub::node_id() const {
  if (!identity_) return std::nullopt;
  return identity_->public_text();
}

// The caller must hold state_mu_, because devices_ is read here. Zero means that there is nothing
// to write, and callers then skip the write.
std::uint64_t RemoteHub::stage_locked() {
  if (!devices_writer_) return 0;
  return devices_writer_->stage(devices_file_text(devices_));
}

// The caller holds state_mu_ and passes the result to commit. An entry with the same id is
// replaced, and Added keeps the old one with its position so that commit can put it back.
RemoteHub::Added RemoteHub::add_device_locked(std::string id, std::string name, DeviceKind kind) {
  Added added;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].id == id) added.replaced.emplace_back(i, devices_[i]);
  }
  std::erase_if(devices_, [&](const PairedDevice& d) { return d.id == id; });
  added.device = PairedDevice{std::move(id), std::move(name), kind, clock_->now_ms(), std::nullopt};
  devices_.push_back(added.device);
  added.seq = stage_locked();
  return added;
}

boost::asio::awaitable<tl::expected<void, PairError>> RemoteHub::commit(Added added) {
  // Without a writer the pairing counts as done, since memory is all there is.
  if (added.seq == 0) co_return tl::expected<void, PairError>{};
  auto writing = devices_writer_->write(added.seq);
  const bool saved = co_await std::move(writing);
  if (saved) co_return tl::expected<void, PairError>{};

  // A device that is told it failed must not stay paired: put the list back as it was.
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state_mu_);
    // By id: a visit noted meanwhile changed the entry, and it is still this pairing's.
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const PairedDevice& d) { return d.id == added.device.id; });
    // If the device was removed during the write, the replaced entries stay away too; restoring
    // them would undo that removal.
    if (it != devices_.end()) {
      devices_.erase(it);
      // Positions are from before the change and go back in rising order. With [A, B, C] and B
      // paired again the list is [A, C, B2]; erasing B2 and inserting B at 1 gives [A, B, C]. The
      // min keeps the position valid if the list has shrunk meanwhile.
      for (auto& [at, old] : added.replaced) {
        devices_.insert(
            devices_.begin() + static_cast<std::ptrdiff_t>(std::min(at, devices_.size())),
            std::move(old));
      }
    }
    // The link becomes usable again, so the user can retry with it. An invite made during the
    // write is newer and stays.
    if (added.invite && !invite_) invite_ = std::move(added.invite);
    // The restored list is staged as well, so that a later write does not carry the undone
    // pairing.
    seq = stage_locked();
  }
  if (seq) devices_writer_->write_soon();
  KEEL_WARN("a pairing was undone: the device list could not be saved device={}", added.device.id);
  co_return tl::make_unexpected(PairError::NotSaved);
}

}  // namespace keel::server::remote
