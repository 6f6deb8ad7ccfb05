/*
 * Wires a TestServer to real folders, a path policy and a library whose content the test sets, so
 * that media routes can be tested end to end. A test writes files under lib(), calls publish with
 * the matching records, then fetches through curl or head. The server and the rig share one
 * FixedLibrary, and publish swaps the snapshot in it.
 */
#pragma once

// A loopback server over a temp library folder and cache, with a snapshot the test publishes,
// and curl as the client.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/library_port.hpp"
#include "support/curl_fetch.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace keel::server::testing {

namespace rig_fs = std::filesystem;

inline void write_all(const rig_fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Serves whatever snapshot snap points at and refuses changes. Replacing the pointer leaves
// readers of the older snapshot with a valid object, since they share ownership of it.
class FixedLibrary final : public LibraryPort {
 public:
  std::shared_ptr<const core::library::LibrarySnapshot> snap =
      core::library::LibrarySnapshot::empty_at(0, 0);
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override { return snap; }
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("test"));
  }
  ProgressMap progress() const override { return {}; }
};

/// One title per test, with parts, index entries and a thumbnail as the test gives them.
struct PublishedPart {
  core::dto::PartRecord record;
  // Left empty, the part is published with the index slot that its record alone produces.
  std::optional<core::library::PartEntry> entry;
};

class ServingRig {
 public:
  ServingRig() {
    // Both folders are made before the policy is resolved against them.
    rig_fs::create_directories(lib());
    rig_fs::create_directories(cache());
    auto policy = core::PathPolicy::resolve(os, {lib()}, cache());
    EXPECT_TRUE(policy);
    policy_tx.emplace(std::make_shared<const core::PathPolicy>(std::move(*policy)));
    server.state->fs = std::make_shared<core::OsFileSystem>();
    server.state->plans = std::make_shared<core::mp4::PlanCache>();
    server.state->opened_media = std::make_shared<api::media::OpenCache>();
    server.state->policy.emplace(policy_tx->subscribe());
    server.state->library = library;
  }

  // The temp path may lead through a symbolic link, so it is resolved first. canonical fails on a
  // missing path, which is why lib itself is appended afterwards.
  rig_fs::path lib() const { return rig_fs::canonical(dir.path()) / "lib"; }
  rig_fs::path cache() const { return rig_fs::canonical(dir.path()) / "cache"; }

  static core::dto::ItemId item_id() { return *core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa"); }
  // The number picks the last letter: 0 gives a, 2 gives c. Keep it within 0 to 25 to stay among
  // the letters.
  static core::dto::PartId part_id(int n = 0) {
    std::string id = "p_aaaaaaaaaaaaaaa";
    id += static_cast<char>('a' + n);
    return *core::dto::PartId::parse(id);
  }

  void publish(std::vector<PublishedPart> parts,
               std::optional<core::library::ThumbEntry> thumb = std::nullopt) {
    core::dto::ItemRecord item{.id = item_id()};
    for (const auto& p : parts) item.parts.push_back(p.record);
    // A first snapshot is built only to derive the item and part indexes from the records. The
    // entries are then added to its part index, and a second snapshot takes over the result.
    core::library::LibrarySnapshot plain(1, 0, {item});
    core::library::PartIndex::Editor index{plain.part_index()};
    for (const auto& p : parts) {
      if (!p.entry) continue;
      // The lookup is dereferenced unchecked: the part is in the index because its record went
      // into the item above.
      auto slot = *index.find(p.record.id);
      slot.entry = std::make_shared<const core::library::PartEntry>(*p.entry);
      index.put(p.record.id, slot);
    }
    core::library::ThumbIndex::Editor thumbs{core::library::ThumbIndex{}};
    if (thumb) thumbs.put(item.id, *thumb);
    library->snap = std::make_shared<const core::library::LibrarySnapshot>(
        1, 0, plain.items(), plain.item_index(), std::move(index).done(), std::move(thumbs).done(),
        plain.counts());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port) + path;
  }

  Fetched curl(const std::string& u, const std::vector<std::string>& extra = {}) {
    return curl_fetch(dir.path(), u, extra);
  }

  /// HEAD over one connection, then a second request on it: had a body followed the head,
  /// the second answer would not parse as one.
  WireResponse head(const std::string& path, const std::string& extra_headers = "") {
    RawClient raw(server.port);
    raw.send("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    auto head = raw.read_response(true);
    raw.send("GET /v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(raw.read_response().status, 404);
    return head;
  }

  // Members are destroyed in reverse order, so the server goes first, while the folder, the
  // library and the policy sender still exist.
  core::testing::TempDir dir{"keel-serving-"};
  core::OsFileSystem os;
  std::shared_ptr<FixedLibrary> library = std::make_shared<FixedLibrary>();
  // Optional because its first value, the resolved policy, is only made in the constructor body.
  std::optional<core::WatchSender<std::shared_ptr<const core::PathPolicy>>> policy_tx;
  TestServer server;
};

}  // namespace keel::server::testing
