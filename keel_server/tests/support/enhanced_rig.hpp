/*
 * Wires a running TestServer to an EnhancerHost whose worker executable is KEEL_FAKE_WORKER, and
 * gives it a fixed library of two items. Tests steer and watch the worker through one temporary
 * folder, which holds the media, a control file and a request log; their paths are passed as
 * environment variables. Requests made with curl reach the server, whose state shares the rig's
 * host and library. The constructor only creates the media folder, so filling it with make_hls is
 * a separate step.
 */
#pragma once

// A loopback server whose enhanced-stream routes forward to the stand-in worker program, with
// a folder of real HLS files (fragmented MP4) that the worker hands out.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keel/core/library/snapshot.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/platform/gpu.hpp"
#include "keel/server/platform/gpu_meter.hpp"
#include "keel/server/platform/live_rate.hpp"
#include "keel/server/platform/screens.hpp"
#include "support/curl_fetch.hpp"
#include "support/test_server.hpp"

namespace keel::server::testing {

namespace erig_fs = std::filesystem;

// Serves whatever snapshot a test puts in snap and never changes it by itself. Readers get a
// shared pointer, so a snapshot already handed out stays valid after snap is replaced.
class SnapshotLibrary final : public LibraryPort {
 public:
  std::shared_ptr<const core::library::LibrarySnapshot> snap =
      core::library::LibrarySnapshot::empty_at(0, 0);
  std::shared_ptr<const core::library::LibrarySnapshot> snapshot() const override { return snap; }
  core::Result<ApplyOutcome> apply(core::library::Observation) override {
    return tl::unexpected(core::Error::unimplemented("test"));
  }
  ProgressMap progress() const override { return {}; }
};

// A file that cannot be opened gives an empty string, which lets seen() return an empty list
// before the log exists.
inline std::string read_file(const erig_fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Makes `dir`/index.m3u8, init.mp4 and seg<N>.m4s (2 s each) of a `seconds` long clip, with
/// the playlist naming the segments "seg/<N>.m4s" as the worker's routes do.
inline void make_hls(const erig_fs::path& dir, int seconds) {
  erig_fs::create_directories(dir);
  // With -g 24 at 24 frames a second there is a keyframe at least once a second, so the muxer can
  // cut at the 2 s marks: a 6 s clip gives seg0.m4s to seg2.m4s.
  const auto r =
      core::testing::run_ffmpeg({"-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=320x180:rate=24:duration=" + std::to_string(seconds),
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-g",
                                 "24",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-f",
                                 "hls",
                                 "-hls_time",
                                 "2",
                                 "-hls_playlist_type",
                                 "vod",
                                 "-hls_segment_type",
                                 "fmp4",
                                 "-hls_fmp4_init_filename",
                                 "init.mp4",
                                 "-hls_segment_filename",
                                 (dir / "seg%d.m4s").string(),
                                 (dir / "index.m3u8").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(read_file(dir / "index.m3u8"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Only the names in the playlist change, for example seg0.m4s becomes seg/0.m4s, while the
    // files on disk keep theirs. Tag lines start with # and pass through, as does a name that
    // already has a slash.
    if (line.rfind("seg", 0) == 0 && line.find('/') == std::string::npos) {
      line = "seg/" + line.substr(3);
    }
    out += line + "\n";
  }
  std::ofstream(dir / "index.m3u8", std::ios::trunc) << out;
}

/// The item "i_aaaaaaaaaaaaaaaa" (ready, one direct part, a 1080p H.264 picture); the pending
/// item "i_bbbbbbbbbbbbbbbb".
inline std::shared_ptr<const core::library::LibrarySnapshot> stream_library() {
  // The state follows from the mode: Pending gives Processing and any other mode gives Ready. Both
  // ids must be well formed, since the parse results are dereferenced directly.
  auto item = [](const char* id, const char* part, core::dto::ServingMode mode) {
    core::dto::ItemRecord it{.id = *core::dto::ItemId::parse(id)};
    it.title = "Test film";
    it.state = mode == core::dto::ServingMode::Pending ? core::dto::ItemState::Processing
                                                       : core::dto::ItemState::Ready;
    it.duration_sec = 600;
    it.total_bytes = 600'000'000;
    core::dto::VideoRecord v;
    v.codec = "h264";
    v.profile = "High";
    v.width = 1920;
    v.height = 1080;
    v.fps = 24;
    v.bit_depth = 8;
    v.pix_fmt = "yuv420p";
    it.video = v;
    core::dto::PartRecord p{.id = *core::dto::PartId::parse(part)};
    p.playable.mode = mode;
    p.media_path = std::string("/v1/items/") + id + "/parts/" + part + "/media";
    it.parts.push_back(p);
    it.audio.resize(2);
    return it;
  };
  return std::make_shared<const core::library::LibrarySnapshot>(
      1, 0,
      std::vector<core::dto::ItemRecord>{
          item("i_aaaaaaaaaaaaaaaa", "p_aaaaaaaaaaaaaaaa", core::dto::ServingMode::Direct),
          item("i_bbbbbbbbbbbbbbbb", "p_bbbbbbbbbbbbbbbb", core::dto::ServingMode::Pending)});
}

class EnhancedRig {
 public:
  /// `probe`: the worker's probe text as the host reads it ("ok ..." or "fail: ...").
  explicit EnhancedRig(std::string probe = "ok: Test GPU VSR ready",
                       TestServer::RouterFactory make_router = api::build_router)
      : server(std::move(make_router)) {
    erig_fs::create_directories(files());
    ::setenv("FAKE_WORKER_DIR", files().c_str(), 1);
    ::setenv("FAKE_WORKER_CONTROL", (dir.path() / "mode").c_str(), 1);
    ::setenv("FAKE_WORKER_LOG", log_path().c_str(), 1);
    // The control file and the variables above are set before the host is built, because a child
    // process can only inherit what is there by the time it starts.
    set_mode("ok");
    enhancer::HostConfig cfg;
    cfg.exe = KEEL_FAKE_WORKER;
    cfg.fake_probe = std::move(probe);
    host = std::make_shared<enhancer::EnhancerHost>(cfg);
    library->snap = stream_library();
    ServerStatus status;
    status.address =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port);
    // status_tx stays empty until there is a first status to build the sender with; the server
    // state then holds a receiver subscribed to it.
    status_tx.emplace(status);
    auto& s = *server.state;
    s.library = library;
    s.status.emplace(status_tx->subscribe());
    s.workers = host;
    s.gpu_leases = std::make_shared<platform::GpuLeases>();
    // The rig never creates this program, so the meter is not pointed at a real GPU tool on the
    // test machine.
    s.gpu_meter = std::make_shared<platform::GpuMeter>((dir.path() / "no-nvidia-smi").string());
    s.screens = std::make_shared<platform::Screens>();
    s.live_rates = std::make_shared<platform::LiveRates>(64);
    s.prestarts = std::make_shared<api::enhanced::Prestarts>();
  }
  ~EnhancedRig() {
    host->shutdown();
    ::unsetenv("FAKE_WORKER_PROBE");
  }

  /// A host in place of the first whose worker's probe prints `line`, with a frame-costs file
  /// that holds `costs`: a computer whose worker has measured its frames.
  void measured(const std::string& line, const std::string& costs) {
    ::setenv("FAKE_WORKER_PROBE", line.c_str(), 1);
    // The costs are written before the new host is made, so they are there whenever it first reads
    // the file. Unlike the constructor, this method leaves fake_probe unset and gives the probe
    // line through the environment.
    std::ofstream(dir.path() / "frame-costs.tsv", std::ios::trunc) << costs;
    enhancer::HostConfig cfg;
    cfg.exe = KEEL_FAKE_WORKER;
    cfg.frame_costs = dir.path() / "frame-costs.tsv";
    host->shutdown();
    host = std::make_shared<enhancer::EnhancerHost>(cfg);
    // The server state holds its own pointer to the host, so replacing the rig's member alone
    // would leave the routes on the one just shut down.
    server.state->workers = host;
  }

  erig_fs::path files() const { return dir.path() / "worker"; }
  erig_fs::path log_path() const { return dir.path() / "requests.log"; }
  void set_mode(const std::string& m) { std::ofstream(dir.path() / "mode", std::ios::trunc) << m; }

  /// The request lines the workers saw, in order.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_path()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_seen() { std::ofstream(log_path(), std::ios::trunc); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port) + path;
  }
  Fetched curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return curl_fetch(dir.path(), url(path), extra);
  }

  // Declared first and so destroyed last: the folder outlives the host and the server. The server,
  // declared last, goes first.
  core::testing::TempDir dir{"keel-enhanced-"};
  std::shared_ptr<SnapshotLibrary> library = std::make_shared<SnapshotLibrary>();
  std::optional<core::WatchSender<ServerStatus>> status_tx;
  std::shared_ptr<enhancer::EnhancerHost> host;
  TestServer server;
};

}  // namespace keel::server::testing
