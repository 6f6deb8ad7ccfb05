/*
 * Runs a RemoteHub over real files in a temporary folder and checks its key and device list on
 * disk: after a restart, after damage and when a save fails. HubRig supplies folder, clock and
 * io_context, and calling its make again over the same folder stands for a restart of the server.
 * Joins and redeems are coroutines that run_co drives to their end, while note_seen and remove are
 * plain calls. Through HubSeams a test swaps in a file system whose writes fail, or an executor
 * that moves the writes to a thread pool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/remote/hub.hpp"

namespace keel::server::remote {
namespace {

using core::testing::ManualClock;
using core::testing::run_co;
using core::testing::slurp;
using core::testing::TempDir;
namespace fs = std::filesystem;

std::string new_device_id() { return IdentityKey::generate().public_text(); }

// The OS's files, with writes that fail while `fail` is set.
class FailingView final : public core::testing::ForwardingFileSystemView {
 public:
  // A base is constructed before the members, so os_ does not exist yet when it is passed here:
  // the base constructor may keep the reference but must not call through it.
  FailingView() : ForwardingFileSystemView(os_) {}
  tl::expected<void, core::IoError> write_atomic(const fs::path& path,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::uint32_t mode) const override {
    if (fail) {
      // The exchange empties the hook before it is called, so a second failing write cannot run it
      // again. The call happens before the error is returned, while the hub still waits for this
      // save. The hook is mutable because write_atomic is const.
      if (on_failing) std::exchange(on_failing, nullptr)();
      return tl::make_unexpected(core::IoError::message(core::IoErrorKind::Other, "full"));
    }
    return inner().write_atomic(path, bytes, mode);
  }
  // Atomic because a write can run on a pool thread while the test thread holds the switch.
  std::atomic<bool> fail{false};
  /// Runs once, inside the first failing write.
  mutable std::function<void()> on_failing;

 private:
  core::OsFileSystem os_;
};

// Tests declare the rig before their hubs, so a hub is released before the folder it writes to is
// removed.
struct HubRig {
  TempDir dir{"keel-remote-"};
  // All hubs of one rig share this clock, so time goes on across a restart, and the fixed start
  // makes each stored timestamp predictable.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  boost::asio::io_context io;

  // With empty seams the tests read the files straight after a call, so a save has to be finished
  // by the time the call returns.
  std::shared_ptr<RemoteHub> make(HubSeams seams = {}) {
    return RemoteHub::make(dir.path(), clock, std::move(seams));
  }
  void join(RemoteHub& hub, const std::string& id, std::string name = "Phone") {
    auto r = run_co(io, hub.join(id, std::move(name), DeviceKind::Handheld));
    // A failed ASSERT leaves only this helper; the test that called it is marked as failed but
    // runs on.
    ASSERT_TRUE(r) << core::to_text(r.error());
  }
  fs::path key_file() const { return dir / "remote_identity.key"; }
  fs::path devices_file() const { return dir / "remote_devices.json"; }
};

TEST(RemoteHubIdentity, FirstStartWritesAnOwnerOnlyKeyThatLaterStartsReadBack) {
  HubRig rig;
  std::string first;
  {
    auto hub = rig.make();
    ASSERT_TRUE(hub->identity());
    first = hub->identity()->public_text();
    EXPECT_EQ(hub->node_id(), first);
    // Two hex digits for each byte of a 32-byte public key.
    EXPECT_EQ(first.size(), 64u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(rig.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // st_mode also carries the file type, so the mask keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(rig.dir / "remote_identity.key.tmp"));

  auto again = rig.make();
  ASSERT_TRUE(again->identity());
  EXPECT_EQ(again->identity()->public_text(), first);
  // The file holds the secret bytes and nothing else.
  const auto raw = slurp(rig.key_file());
  // This form of std::equal takes its length from `raw`, so the 32-byte size checked above also
  // keeps it inside the secret. The cast matters where char is signed: byte 0xF0 reads as -16 and
  // would not equal 240.
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), again->identity()->secret().begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

// Every paired device knows the PC by this key: a file that is not one stays as it is, start
// after start, and the hub runs without a key until the user puts it right.
TEST(RemoteHubIdentity, AKeyFileOfAnotherSizeIsNeitherUsedNorMovedNorReplaced) {
  // An empty file, one byte too few, one too many, and a file far too long.
  for (std::size_t size : {0u, 31u, 33u, 5000u}) {
    HubRig rig;
    const std::string bytes(size, 'k');
    rig.dir.write_file("remote_identity.key", bytes);
    // The second start reads what the first one left, so a start that repaired or replaced the
    // file would show up here.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, start " << start);
      // Capturing begins before the hub is made, because the start itself logs the message.
      core::testing::CapturedLog log;
      auto hub = rig.make();
      EXPECT_FALSE(hub->identity());
      EXPECT_FALSE(hub->node_id());
      EXPECT_NE(log.text().find("the remote access key could not be read or made error=the key "
                                "file is not 32 bytes"),
                std::string::npos)
          << log.text();
      // The link carries the PC's id, which comes from the key, so without a key there is no
      // invite.
      EXPECT_EQ(hub->create_invite().error(), PairError::NoKey);
      EXPECT_EQ(slurp(rig.key_file()), bytes);
      // Not moved aside either, nor copied: the one file of the key is the user's.
      std::vector<std::string> key_files;
      for (const auto& e : fs::directory_iterator(rig.dir.path())) {
        const auto name = e.path().filename().string();
        // rfind from position 0 tests for a prefix, so a copy with any added ending would be
        // listed as well.
        if (name.rfind("remote_identity", 0) == 0) key_files.push_back(name);
      }
      EXPECT_EQ(key_files, std::vector<std::string>{"remote_identity.key"});
    }
    // The user removes it: the next start makes a new key.
    fs::remove(rig.key_file());
    EXPECT_TRUE(rig.make()->identity());
    EXPECT_EQ(fs::file_size(rig.key_file()), 32u);
  }
}

TEST(RemoteHubDevices, PairedDevicesSurviveARestartInTheFileForm) {
  HubRig rig;
  const auto a = new_device_id();
  const auto b = new_device_id();
  {
    // The inner scope ends this hub before the second one reads the same folder.
    auto hub = rig.make();
    rig.join(*hub, a, "Living room");
    rig.clock->advance_ms(5);
    rig.join(*hub, b, "Quest");
    rig.clock->advance_ms(7);
    // The clock has moved 5 and then 7 ms: `a` is paired at ...000, `b` at ...005, and the visit
    // is stored as ...012.
    hub->note_seen(b);
  }
  // The whole text is compared, so member order, two-space indent and the missing final newline
  // are all part of the file form.
  const std::string expected = "[\n  {\n    \"id\": \"" + a +
                               "\",\n    \"name\": \"Living room\",\n    \"kind\": \"handheld\",\n"
                               "    \"paired_at_ms\": 1700000000000,\n    \"last_seen_ms\": null\n"
                               "  },\n  {\n    \"id\": \"" +
                               b +
                               "\",\n    \"name\": \"Quest\",\n    \"kind\": \"handheld\",\n"
                               "    \"paired_at_ms\": 1700000000005,\n"
                               "    \"last_seen_ms\": 1700000000012\n  }\n]";
  EXPECT_EQ(slurp(rig.devices_file()), expected);

  auto hub = rig.make();
  const auto view = hub->view();
  ASSERT_EQ(view.devices.size(), 2u);
  EXPECT_EQ(view.devices[0], (PairedDevice{a, "Living room", DeviceKind::Handheld,
                                           1'700'000'000'000, std::nullopt}));
  EXPECT_EQ(view.devices[1].last_seen_ms, 1'700'000'000'012);
  EXPECT_EQ(view.door, DoorState::off());
  EXPECT_FALSE(view.invite);
}

TEST(RemoteHubDevices, ReadingTheFile) {
  const std::string id(64, 'a');
  struct Case {
    std::string text;
    bool readable;
  };
  // The object is left open so that a case can add members before it closes the brace.
  const std::string base = R"({"id":")" + id + R"(","name":"TV","kind":"tv","paired_at_ms":5)";
  // Unknown members and a null last_seen_ms are accepted. A member named twice or text after the
  // array refuses the whole file, not just one entry.
  const std::vector<Case> cases = {
      {"[]", true},
      {"[" + base + "}]", true},
      {"[" + base + R"(,"last_seen_ms":null,"extra":[1]}])", true},
      {"[" + base + R"(,"name":"again"}])", false},
      {"[" + base + R"(,"kind2":1}] x)", false},
      {R"([{"id":"x","name":"TV","kind":"fridge","paired_at_ms":5}])", false},
      {R"([{"id":"x","name":"TV","kind":"tv"}])", false},
      {"[" + base + R"(,"last_seen_ms":"soon"}])", false},
      {"{}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto read = read_devices_file(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
  }
  auto read = read_devices_file("[" + base + "}]");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0], (PairedDevice{id, "TV", DeviceKind::Tv, 5, std::nullopt}));
  EXPECT_EQ(devices_file_text({}), "[]");
}

TEST(RemoteHubDevices, ADamagedFileIsSetAsideAndTheFirstChangeWritesANewOne) {
  // A file of zero bytes counts as damaged, not as absent, and the last text is valid JSON of the
  // wrong shape.
  for (std::string_view damaged : {"", "not json", "[{\"id\":1}]"}) {
    HubRig rig;
    rig.dir.write_file("remote_devices.json", damaged);
    auto hub = rig.make();
    EXPECT_TRUE(hub->view().devices.empty());
    EXPECT_EQ(slurp(rig.dir / "remote_devices.json.bad"), damaged);
    const auto id = new_device_id();
    rig.join(*hub, id);
    ASSERT_TRUE(read_devices_file(slurp(rig.devices_file())));
    // The new device is entry 0, so the new file starts from an empty list and takes nothing over
    // from the damaged one.
    EXPECT_EQ(read_devices_file(slurp(rig.devices_file()))->at(0).id, id);
  }
}

TEST(RemoteHubDevices, AMissingLastSeenReadsAsNeverSeenAndIsWrittenBackAsNull) {
  HubRig rig;
  const auto id = new_device_id();
  rig.dir.write_file("remote_devices.json",
                     R"([{"id":")" + id + R"(","name":"TV","kind":"tv","paired_at_ms":1}])");
  auto hub = rig.make();
  ASSERT_TRUE(hub->device(id));
  EXPECT_FALSE(hub->device(id)->last_seen_ms);
  hub->note_seen("not paired");
  hub->remove("not paired either");
  // The seeded text has no last_seen_ms at all, so finding null shows that the hub wrote the file
  // again although neither id matched a device.
  EXPECT_NE(slurp(rig.devices_file()).find("\"last_seen_ms\": null"), std::string::npos);
}

TEST(RemoteHubDevices, HandEditedTwinsAreSeenAsTheFirstAndRemovedTogether) {
  HubRig rig;
  const auto id = new_device_id();
  const auto entry = [&](const char* name) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","kind":"headset","paired_at_ms":1})";
  };
  rig.dir.write_file("remote_devices.json", "[" + entry("first") + "," + entry("second") + "]");
  auto hub = rig.make();
  EXPECT_EQ(hub->device(id)->name, "first");
  rig.clock->advance_ms(10);
  hub->note_seen(id);
  const auto view = hub->view();
  // A visit marks only the first entry with the id, the same one that device() returns.
  EXPECT_TRUE(view.devices[0].last_seen_ms);
  EXPECT_FALSE(view.devices[1].last_seen_ms);

  // Taken before the removal, so that has_changed reports it.
  auto removals = hub->removals();
  hub->remove(id);
  EXPECT_TRUE(hub->view().devices.empty());
  EXPECT_TRUE(removals.has_changed());
  // Two entries went, but the count stands at 1: it follows the removal, not the number of
  // entries.
  EXPECT_EQ(removals.get(), 1u);
  EXPECT_EQ(slurp(rig.devices_file()), "[]");
}

TEST(RemoteHubDevices, ARemovalWakesAWaitingConnection) {
  HubRig rig;
  const auto id = new_device_id();
  auto hub = rig.make();
  rig.join(*hub, id);
  // A connection of the device waits on the removal count, then asks for its device again.
  std::optional<bool> still_paired;
  // Hub and id are taken by value, so the coroutine keeps its own copies across the wait. `out` is
  // a reference and has to outlive the coroutine.
  auto watcher = [](std::shared_ptr<RemoteHub> hub, std::string id,
                    std::optional<bool>& out) -> boost::asio::awaitable<void> {
    auto removals = hub->removals();
    auto waiting = removals.changed();
    co_await std::move(waiting);
    // The count does not say which device went, so a woken connection has to look up its own id.
    out = hub->device(id).has_value();
  };
  boost::asio::co_spawn(rig.io, watcher(hub, id, still_paired), boost::asio::detached);
  // An io_context that ran out of work stays stopped, and later runs return at once until restart
  // is called.
  rig.io.restart();
  // poll runs what is ready and returns, which brings the watcher to its wait without blocking the
  // test there.
  rig.io.poll();
  EXPECT_FALSE(still_paired);
  hub->remove(id);
  rig.io.restart();
  rig.io.run();
  // An empty optional does not equal false, so this passes only if the watcher woke and found its
  // device gone.
  EXPECT_EQ(still_paired, false);
}

TEST(RemoteHubDevices, WithoutADataFolderPairingWorksAndNothingIsWritten) {
  auto clock = std::make_shared<ManualClock>();
  auto hub = RemoteHub::make(std::nullopt, clock);
  // Without a folder the hub still has a key, which is what lets create_invite succeed below.
  ASSERT_TRUE(hub->identity());
  boost::asio::io_context io;
  const auto id = new_device_id();
  EXPECT_TRUE(run_co(io, hub->join(id, "TV", DeviceKind::Tv)));
  auto invite = hub->create_invite();
  ASSERT_TRUE(invite);
  EXPECT_TRUE(hub->device(id));
  // No file to write to: neither the list nor the usage log has a writer.
  EXPECT_FALSE(hub->devices_writer());
  hub->usage().record(clock->now_ms(), "direct", 1, 1);
  EXPECT_FALSE(hub->usage().writer());
  EXPECT_EQ(hub->usage().days().size(), 1u);
}

TEST(RemoteHubDevices, APairingThatCannotBeSavedFailsAndIsUndone) {
  HubRig rig;
  auto view = std::make_shared<FailingView>();
  auto hub = rig.make(HubSeams{view, {}});
  // Paired while writes still work, so there is an older entry and a saved text that the failures
  // must leave alone.
  const auto kept = new_device_id();
  rig.join(*hub, kept, "Old name");
  const std::string saved = slurp(rig.devices_file());

  view->fail = true;
  // A new device by joining, and a re-pairing of the known one by redeeming its invite.
  const auto fresh = new_device_id();
  auto joined = run_co(rig.io, hub->join(fresh, "New", DeviceKind::Tv));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), PairError::NotSaved);
  EXPECT_FALSE(hub->device(fresh));

  // Making an invite succeeds while writes fail; only the pairing depends on a save.
  auto invite = hub->create_invite();
  ASSERT_TRUE(invite);
  const std::string token = invite->link.substr(invite->link.find("&token=") + 7);
  auto redeemed = run_co(rig.io, hub->redeem(token, kept, "New name", DeviceKind::Tv));
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(redeemed.error(), PairError::NotSaved);
  EXPECT_EQ(hub->device(kept)->name, "Old name");
  // A redeem that fails to save must leave the invite in place, or the user would need a new link
  // after a full disk.
  EXPECT_EQ(hub->view().invite, invite.value());
  EXPECT_EQ(slurp(rig.devices_file()), saved);

  // Once the disk takes writes again, the same link still pairs.
  view->fail = false;
  EXPECT_TRUE(run_co(rig.io, hub->redeem(token, kept, "New name", DeviceKind::Tv)));
  EXPECT_EQ(hub->device(kept)->name, "New name");
  EXPECT_EQ(read_devices_file(slurp(rig.devices_file()))->at(0).name, "New name");
}

TEST(RemoteHubDevices, APairingSeenWhileItsSaveFailsIsStillUndone) {
  HubRig rig;
  boost::asio::thread_pool pool(2);
  auto view = std::make_shared<FailingView>();
  // The hook calls note_seen from inside the hub's own write, so a plain mutex held across that
  // write would deadlock here.
  auto hub = rig.make(HubSeams{view, pool.get_executor()});
  const auto id = new_device_id();
  view->fail = true;
  // The device's first door connection starts while its pairing is being written.
  view->on_failing = [&] {
    // The visit sets last_seen_ms on the entry being saved, so an undo that searched for the entry
    // exactly as it was added would miss it.
    rig.clock->advance_ms(3);
    hub->note_seen(id);
  };
  auto joined = run_co(rig.io, hub->join(id, "Phone", DeviceKind::Handheld));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), PairError::NotSaved);
  // An empty hook proves that the failing write ran it, and with it the visit.
  EXPECT_FALSE(view->on_failing);
  EXPECT_FALSE(hub->device(id));
  EXPECT_TRUE(hub->view().devices.empty());
  // note_seen may have put a write of its own on the pool; waiting lets it end while the objects
  // it uses still exist.
  pool.wait();
}

TEST(RemoteHubDevices, WritesOnTheBlockingPoolEndWithTheNewestList) {
  HubRig rig;
  boost::asio::thread_pool pool(3);
  // With three threads, writes can overlap, so an older list must not land on disk after a newer
  // one.
  auto hub = rig.make(HubSeams{nullptr, pool.get_executor()});
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(new_device_id());
    rig.join(*hub, ids.back());
    rig.clock->advance_ms(1);
    hub->note_seen(ids.back());
  }
  // Removes indexes 0, 2, ... 18, ten of the twenty, so ten devices remain.
  for (int i = 0; i < 20; i += 2) hub->remove(ids[i]);
  // Comparing file and memory is only meaningful after the last queued write has ended.
  pool.wait();
  auto on_disk = read_devices_file(slurp(rig.devices_file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, hub->view().devices);
  EXPECT_EQ(on_disk->size(), 10u);
}

TEST(RemoteHubDoor, TheDoorStateIsWhatTheDoorLastReported) {
  HubRig rig;
  auto hub = rig.make();
  // A new hub reports the door as off until something else is set.
  EXPECT_EQ(hub->door_state(), DoorState::off());
  hub->set_door_state(DoorState::failed("port 47800 is in use"));
  EXPECT_EQ(hub->view().door, DoorState::failed("port 47800 is in use"));
  hub->set_door_state(DoorState::on());
  EXPECT_EQ(hub->door_state().kind, DoorState::Kind::On);
}

}  // namespace
}  // namespace keel::server::remote
