/*
 * Runs the enhancer host against small shell scripts in place of the worker program, and checks
 * the text helpers that read a probe's answer line and the cost records. The fixture keeps the
 * scripts in a temporary folder where each start adds a line to one "runs" file, so a test can
 * tell how often the host really ran something and not only what it answered. The host tests fill
 * a HostConfig, build a host and compare the ProbeOutcome or what is derived from it. The HostText
 * tests start no process. The last test sets environment variables of the whole process and unsets
 * them at its end.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/enhancer/host.hpp"

namespace keel::server::enhancer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostProbe : public ::testing::Test {
 protected:
  // A worker program: a shell script that counts its runs in "runs".
  fs::path script(std::string_view body, std::string name = "Sheenvale") {
    // The count is written before the body runs, so a script that sleeps, fails or is killed
    // counts as well. The name may lead into a subfolder, which the callers make first.
    auto p = dir_.write_file(name, "#!/bin/sh\necho run >> " + (dir_ / "runs").string() + "\n" +
                                       std::string(body) + "\n");
    // Execute permission is needed to start the script; the "plain" file below shows the error
    // without it.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // No file yet means no runs. The count covers all scripts of the test together, whatever their
  // names.
  int runs() const {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  HostConfig config(std::optional<fs::path> exe) {
    HostConfig c;
    c.exe = std::move(exe);
    return c;
  }
  core::testing::TempDir dir_;
};

// A line starting with "probe " wins over later output; a bare "probe " does not count, so "last"
// is taken there. Blanks and the CR are trimmed. A program that prints nothing gets a text made
// from its exit.
TEST_F(HostProbe, ReadsTheAnswerLineAndTheExit) {
  struct Case {
    std::string body;
    ProbeOutcome want;
  };
  const Case cases[] = {
      {"echo 'probe ok: M9 VideoToolbox HEVC Main10 ready'; echo other",
       {true, "probe ok: M9 VideoToolbox HEVC Main10 ready"}},
      {"printf '  just a line \\r\\n'", {true, "just a line"}},
      {"true", {true, "probe ok"}},
      {"exit 3", {false, "probe failed with exit exit status: 3"}},
      {"echo 'probe no ffmpeg'; exit 1", {false, "probe no ffmpeg"}},
      {"echo 'probe '; echo last; exit 0", {true, "last"}},
      {"kill -9 $$", {false, "probe failed with exit signal: 9 (SIGKILL)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new host for each case, so no verdict kept from the case before can answer.
    EnhancerHost host(config(script(c.body)));
    EXPECT_EQ(host.probe_status(), c.want);
  }
}

// The script's pause makes the four threads overlap; if each caller started its own probe, the
// count would be 4 and not 1.
TEST_F(HostProbe, ProbesOncePerFileVersionAndSharesARun) {
  const auto exe = script("sleep 0.3; echo 'probe ok: Chip VideoToolbox'");
  EnhancerHost host(config(exe));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(host.is_available()); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(host.probe_status().ok);
  EXPECT_EQ(runs(), 1);
  // A new version of the program is probed again.
  struct stat st {};
  // The old times are read first so that only the modification time moves. Ten seconds is enough
  // to show on file systems with coarse time stamps. The path stays the same, so a verdict kept by
  // path alone would fail the last check.
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  struct utimbuf times {
    st.st_atime, st.st_mtime + 10
  };
  ASSERT_EQ(::utime(exe.c_str(), &times), 0);
  EXPECT_TRUE(host.probe_status().ok);
  EXPECT_EQ(runs(), 2);
}

TEST_F(HostProbe, TimeLimitFloodAndAHeldPipeCannotHangIt) {
  // Programs that would run for hours: only the limit, or not waiting for the grandchild, ends
  // the probe in the test's time.
  auto cfg = config(script("sleep 7200"));
  cfg.probe_limit = 300ms;
  {
    EnhancerHost host(cfg);
    // A limit of 300 ms is expected to read as "1 s", where cutting to whole seconds would give 0.
    EXPECT_EQ(host.probe_status(), (ProbeOutcome{false, "probe timed out after 1 s"}));
    // A failed probe is kept: no second run.
    EXPECT_FALSE(host.is_available());
    EXPECT_EQ(runs(), 1);
  }
  {
    // Far more than a pipe holds, then the answer.
    EnhancerHost host(config(
        script("i=0; while [ $i -lt 3000 ]; do echo 'noise noise noise noise noise noise noise'; "
               "i=$((i+1)); done; echo 'probe ok: Flood VideoToolbox'")));
    // 3000 lines of 42 bytes are 126,000 bytes, against the 65,536 a Linux pipe holds by default.
    // A host that read only after the exit would wait for a script that is itself blocked on
    // writing.
    EXPECT_EQ(host.probe_status(), (ProbeOutcome{true, "probe ok: Flood VideoToolbox"}));
  }
  {
    // A grandchild keeps standard output open after the program ended.
    const auto held = dir_ / "held";
    // The background sleep inherits standard output, so a host that read until the end of the
    // stream would wait for it and not for the script.
    EnhancerHost host(config(script("sleep 7200 & echo $! > '" + held.string() +
                                    "'; echo 'probe ok: Held VideoToolbox'")));
    EXPECT_EQ(host.probe_status(), (ProbeOutcome{true, "probe ok: Held VideoToolbox"}));
    int pid = 0;
    std::ifstream(held) >> pid;
    // The test has to end the sleep itself. The guard matters: kill() with 0 would signal the
    // test's whole process group.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

TEST_F(HostProbe, CloseAbandonsAProbeInProgressAndStartsNothingAfter) {
  // The probe never answers and its limit is hours: only the close can end it.
  auto cfg = config(script("sleep 7200"));
  cfg.probe_limit = 2h;
  EnhancerHost host(cfg);
  // Starts out filled, so finding it empty later proves that resolve_target returned nothing.
  std::optional<WorkerTarget> target{WorkerTarget{}};
  // The call blocks inside the probe and so needs its own thread. The wait for the first run makes
  // sure that close() meets a running probe and not one still to come.
  std::thread starting([&] { target = host.resolve_target(0, 40000); });
  while (runs() == 0) std::this_thread::sleep_for(10ms);
  host.close();
  // Joining comes before reading target, which the other thread writes.
  starting.join();
  EXPECT_FALSE(target);
  EXPECT_FALSE(host.is_worker_alive(0));
  // Nothing runs the program again once closed, and the abandoned probe was not kept as its
  // verdict.
  EXPECT_FALSE(host.resolve_target(0, 40000));
  EXPECT_EQ(host.probe_status(), (ProbeOutcome{false, "probe abandoned: the server is stopping"}));
  EXPECT_FALSE(host.benchmark());
  EXPECT_EQ(runs(), 1);
}

TEST_F(HostProbe, ProgramThatCannotStartOrIsMissing) {
  auto exe = dir_.write_file("plain", "not a program");
  EnhancerHost host(config(exe));
  // The file lacks execute permission, and the system's own error text is passed on.
  EXPECT_EQ(host.probe_status().text, "probe could not start (Permission denied)");
  EnhancerHost none(config(std::nullopt));
  EXPECT_EQ(none.probe_status(), (ProbeOutcome{false, "no Sheenvale found"}));
  EXPECT_EQ(none.level(), EnhanceLevel::off());
  const auto gone = script("echo 'probe ok: X VideoToolbox'");
  // The host is built while the file exists and asked after it is gone, so a check at construction
  // alone would not do. The answer is the same as with no program at all.
  EnhancerHost later(config(gone));
  fs::remove(gone);
  EXPECT_EQ(later.probe_status(), (ProbeOutcome{false, "no Sheenvale found"}));
}

TEST_F(HostProbe, FakeProbeValues) {
  struct Case {
    std::string value;
    ProbeOutcome want;
  };
  // A value that starts with "ok" is a success and is kept whole. A leading "fail:" is cut off and
  // the rest trimmed, with a default text if nothing is left. Other values are failures with their
  // trimmed text.
  const Case cases[] = {{"ok", {true, "ok"}},
                        {"ok VSR ready", {true, "ok VSR ready"}},
                        {"fail:", {false, "fake probe failed"}},
                        {"fail:  broken  ", {false, "broken"}},
                        {" nope ", {false, "nope"}},
                        {"o", {false, "o"}}};
  // If the host ran it, exit code 9 would show in the text and the run count would not be 0.
  const auto exe = script("exit 9");
  for (const auto& c : cases) {
    auto cfg = config(exe);
    cfg.fake_probe = c.value;
    EnhancerHost host(cfg);
    EXPECT_EQ(host.probe_status(), c.want) << c.value;
  }
  EXPECT_EQ(runs(), 0);
}

TEST_F(HostProbe, CapabilitiesAndGpuFromTheLine) {
  auto exe = script(
      "echo 'probe ok: Apple M4 VideoToolbox HEVC Main10 ready RIFE available PGS burn-in "
      "SHADER upscale available (neural-low) HDR ready (Vorelan)'");
  EnhancerHost host(config(exe));
  EXPECT_FALSE(host.gpu().has_value());  // nothing cached yet
  // This question makes the host probe, and the kept line then serves the ones below. gpu() did
  // not probe by itself, which is why it was empty above and has a value at the end.
  EXPECT_TRUE(host.interpolates());
  EXPECT_TRUE(host.burns_subtitles());
  EXPECT_TRUE(host.shader_upscales());
  EXPECT_FALSE(host.upscales());
  EXPECT_FALSE(host.encodes_av1());
  EXPECT_FALSE(host.encodes_two_views());
  EXPECT_EQ(host.level(), EnhanceLevel::shader_path({true, true, true, true, true}));
  EXPECT_EQ(host.gpu(), std::make_optional(std::make_pair(std::string("Apple M4"), false)));
}

// With an upstream address there is no local probe line to read, so a fixed set of abilities is
// expected: frame interpolation, subtitles and upscaling yes, the others no. The script is
// configured too, and its run count shows that it stays unused.
TEST_F(HostProbe, UpstreamAnswersWithoutRunningAnything) {
  auto cfg = config(script("echo 'probe ok: X VideoToolbox'"));
  cfg.upstream = parse_socket_addr("127.0.0.1:9");
  EnhancerHost host(cfg);
  EXPECT_EQ(host.probe_status(), (ProbeOutcome{true, "upstream enhancer address configured"}));
  EXPECT_TRUE(host.is_available());
  EXPECT_TRUE(host.interpolates());
  EXPECT_TRUE(host.burns_subtitles());
  EXPECT_TRUE(host.upscales());
  EXPECT_FALSE(host.encodes_av1());
  EXPECT_FALSE(host.shader_upscales());
  EXPECT_FALSE(host.encodes_two_views());
  EXPECT_TRUE(host.level().is_rtx());
  EXPECT_FALSE(host.gpu().has_value());
  // Slot 0 counts as running although no process was started.
  EXPECT_EQ(host.running_slots(), std::vector<unsigned>{0});
  host.warm(47800);
  EXPECT_EQ(runs(), 0);
}

TEST_F(HostProbe, SearchesBesideTheServerOnceOnly) {
  HostConfig beside;
  beside.self_exe = dir_ / "bin" / "server";
  dir_.make_dir("bin");
  script("echo 'probe ok: Beside VideoToolbox'", "bin/Sheenvale");
  // A new host for each look, because a host keeps the result of its search.
  EXPECT_EQ(EnhancerHost(beside).probe_status().text, "probe ok: Beside VideoToolbox");

  HostConfig dev;
  // The server lies two folders below "tree", and the worker made later lies under "tree" itself,
  // so finding it takes a walk upwards.
  dev.self_exe = dir_ / "tree" / "a" / "b" / "server";
  EnhancerHost host(dev);
  EXPECT_EQ(host.probe_status().text, "no Sheenvale found");
  dir_.make_dir("tree/sheenvale-mac/.build/release");
  script("echo 'probe ok: Dev VideoToolbox'", "tree/sheenvale-mac/.build/release/Sheenvale");
  // The same host still answers with its first result although the program is there now; only the
  // new host on the next line finds it.
  EXPECT_EQ(host.probe_status().text, "no Sheenvale found");
  EXPECT_EQ(EnhancerHost(dev).probe_status().text, "probe ok: Dev VideoToolbox");

  HostConfig profile;
  // No server path is set here, so the profile folder alone has to lead to the program.
  profile.dev_profile = dir_ / "home";
  dir_.make_dir("home/vorelan-stream/sheenvale/bin/Release");
  script("echo 'probe ok: Win VideoToolbox'",
         "home/vorelan-stream/sheenvale/bin/Release/Sheenvale");
  EXPECT_EQ(EnhancerHost(profile).probe_status().text, "probe ok: Win VideoToolbox");
}

TEST_F(HostProbe, FindsThisProjectsBuildBesideTheServerAndInTheBuildTree) {
  struct Case {
    std::string server;                // the server program, below the folder
    std::vector<std::string> workers;  // the worker programs made there
    std::string want;                  // the probe text
  };
  const Case cases[] = {
      // Installed side by side.
      {"inst/vorelan-server", {"inst/sheenvale"}, "probe ok: inst/sheenvale"},
      // The build tree: build/keel_gui/vorelan-server, build/sheenvale/sheenvale.
      {"build/keel_gui/vorelan-server",
       {"build/sheenvale/sheenvale"},
       "probe ok: build/sheenvale/sheenvale"},
      {"build/keel_gui/vorelan-headless",
       {"build/sheenvale/sheenvale"},
       "probe ok: build/sheenvale/sheenvale"},
      // Beside wins over the build tree; "Sheenvale" beside wins over this build's "sheenvale".
      {"both/bin/vorelan-server",
       {"both/bin/sheenvale", "both/sheenvale/sheenvale"},
       "probe ok: both/bin/sheenvale"},
      {"mac/bin/vorelan-server",
       {"mac/bin/sheenvale", "mac/bin/Sheenvale"},
       "probe ok: mac/bin/Sheenvale"},
      // A folder of that name is no program.
      {"dirs/vorelan-server", {"dirs/sheenvale/sheenvale/x"}, "no Sheenvale found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    dir_.make_dir(fs::path(c.server).parent_path().string());
    for (const auto& w : c.workers) {
      dir_.make_dir(fs::path(w).parent_path().string());
      // Each script prints its own path, so the probe text tells which candidate was chosen. Names
      // that differ only in case are two files only on a case-sensitive file system.
      script("echo 'probe ok: " + w + "'", w);
    }
    HostConfig cfg;
    cfg.self_exe = dir_ / c.server;
    EXPECT_EQ(EnhancerHost(cfg).probe_status().text, c.want);
  }

  // VORELAN_ENHANCER_EXE comes before every candidate.
  HostConfig named;
  // The build-tree worker from the loop above still exists, so the named program has a real rival
  // here.
  named.self_exe = dir_ / "build/keel_gui/vorelan-server";
  named.exe = script("echo 'probe ok: named'", "named");
  EXPECT_EQ(EnhancerHost(named).probe_status().text, "probe ok: named");
}

// Lines that are not JSON are passed over, and a result counts even when the program exits with 4.
// Only an "error" that holds a string makes a failure: the number 5 comes back as an ordinary
// result.
TEST_F(HostProbe, Benchmark) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"echo 'not json'; echo '{bad'; echo '{\"fps\":61.5}'; exit 4", true, "{\"fps\":61.5}"},
      {"echo '{\"error\":\"no GPU\"}'", false, "The benchmark failed: no GPU"},
      {"echo '{\"error\":5}'", true, "{\"error\":5}"},
      {"echo nothing", false, "the benchmark gave no result (enhancer.log)"},
  };
  for (const auto& c : cases) {
    EnhancerHost host(config(script(c.body)));
    auto r = host.benchmark();
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(c.ok ? r->dump() : r.error(), c.want);
  }
  EXPECT_EQ(EnhancerHost(config(std::nullopt)).benchmark().error(),
            "No Sheenvale here: the benchmark is the Windows enhancer's.");
}

TEST(HostText, SocketAddresses) {
  EXPECT_EQ(parse_socket_addr("  127.0.0.1:47910 \n"),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 47910));
  EXPECT_EQ(parse_socket_addr("[::1]:80")->port(), 80);
  // A host name is refused, as only address literals count. IPv6 needs brackets, since "::1:80" is
  // itself a valid address, and IPv4 must not have them. Port 70000 is above 65535.
  for (std::string_view bad : {"localhost:80", "127.0.0.1", "::1:80", "[::1]", "1.2.3.4:70000",
                               "1.2.3.4:", "[127.0.0.1]:80", "1.2.3.4:8a", ""}) {
    EXPECT_FALSE(parse_socket_addr(bad).has_value()) << bad;
  }
}

// The name is what stands between "probe ok: " and the marker word; the flag is false for a
// VideoToolbox line and true for a VSR one. Placeholder names such as "GPU" or "this Mac", and an
// empty name, give nothing.
TEST(HostText, GpuNames) {
  using G = std::optional<std::pair<std::string, bool>>;
  EXPECT_EQ(gpu_of_probe_text("probe ok: Apple M2 VideoToolbox HEVC Main10 ready"),
            G(std::make_pair(std::string("Apple M2"), false)));
  EXPECT_EQ(gpu_of_probe_text("probe ok: RTX 4090 VSR ready SHADER upscale"),
            G(std::make_pair(std::string("RTX 4090"), true)));
  for (std::string_view none :
       {"probe ok: GPU VideoToolbox", "probe ok: this Mac VideoToolbox",
        "probe ok: Chip and nothing", "probe ok", "probe ok:  VideoToolbox"}) {
    EXPECT_FALSE(gpu_of_probe_text(none).has_value()) << none;
  }
}

TEST(HostText, ChipAndMeasuredCosts) {
  EXPECT_EQ(chip_of_probe_text("probe ok: Ryzen 7 X VideoToolbox HEVC Main10 ready RIFE"),
            "Ryzen 7 X");
  // Stricter than the GPU name: a VSR line, a failed probe and an empty name all give no chip.
  EXPECT_FALSE(chip_of_probe_text("probe ok: X VSR ready"));
  EXPECT_FALSE(chip_of_probe_text("probe failed: X VideoToolbox HEVC Main10 ready"));
  EXPECT_FALSE(chip_of_probe_text("probe ok:  VideoToolbox HEVC Main10 ready"));

  using Costs = EnhanceLevel::Costs;
  const std::string text =
      "A\t2.000 30.000\nB\t9.000 9.000\n\nA\t1.500 -1.000\nA\tx 4\nA \t7 7\nA\t3\t4\n";
  // The last record of the chip counts, only values above 0; words that do not read as numbers
  // are dropped (so "x 4" gives a factor of 4), as the worker reads them; other chips and lines
  // that do not fit are passed over.
  EXPECT_EQ(learned_costs(text, "B"), (Costs{9.0, 9.0}));
  // The later record replaces the earlier one as a whole: its -1.000 leaves the second cost empty,
  // and the 30.000 before it is not carried over.
  EXPECT_EQ(learned_costs("A\t2.000 30.000\nA\t1.500 -1.000\n", "A"), (Costs{1.5, {}}));
  // "A " with a trailing blank is another chip, and the line with a second tab does not fit, so "x
  // 4" is the last record that counts for A.
  EXPECT_EQ(learned_costs(text, "A"), (Costs{4.0, {}}));
  EXPECT_EQ(learned_costs(text, "C"), Costs{});
  EXPECT_EQ(learned_costs("", "A"), Costs{});
  // The upscaler's records stand beside the frame's, whatever frame records follow them; a
  // value that does not read is passed over.
  const std::string with_upscaler =
      "A\tupscale\t124.279\nA\t2.000 30.000\nB\tupscale\t1.000\nA\tupscale\tslow\n"
      "A\tupscale\t-1\n";
  // Neither "slow" nor -1 replaces the 124.279 read earlier.
  EXPECT_EQ(learned_costs(with_upscaler, "A"), (Costs{2.0, 30.0, 124.279}));
  // Zero is accepted for the upscaler, while the frame's costs must be above it.
  EXPECT_EQ(learned_costs("A\tupscale\t0.000\n", "A"), (Costs{{}, {}, 0.0}));
  EXPECT_EQ(learned_costs(with_upscaler, "B"), (Costs{{}, {}, 1.0}));
  // Each worker's start adds a reading; the slowest of the last five is in force, so a fast
  // one after slow ones promises nothing, and a slow one five starts back no longer counts.
  struct Case {
    std::vector<double> readings;
    double in_force;
  };
  // In the third case the window holds 98, 90, 95, 99 and 97: the leading 181 has dropped out, and
  // 99 is the slowest left. With fewer than five readings all of them count.
  const Case cases[] = {
      {{181.0, 98.0}, 181.0},
      {{67.0, 181.0, 98.0}, 181.0},
      {{181.0, 98.0, 90.0, 95.0, 99.0, 97.0}, 99.0},
      {{20.0}, 20.0},
  };
  for (const auto& c : cases) {
    std::string file;
    // A frame record after each reading checks that such lines take no place among the five.
    for (double ms : c.readings) file += "A\tupscale\t" + std::to_string(ms) + "\nA\t1.0 2.0\n";
    EXPECT_EQ(learned_costs(file, "A").upscaler_ms_1080p, c.in_force) << file;
  }
}

TEST(HostText, Levels) {
  const std::string base = "probe ok: no upscaling HDR ready (Vorelan) no TV streams";
  // The words "no upscaling" must not be read as an ability; only "HDR ready" sets a flag here.
  EXPECT_EQ(level_of({true, base}, false),
            EnhanceLevel::shader_path({false, true, false, false, false}));
  EXPECT_EQ(level_of({true, "probe ok: no upscaling no TV streams"}, false), EnhanceLevel::off());
  EXPECT_EQ(level_of({true, "probe ok: X VSR ready"}, false), EnhanceLevel::rtx());
  // A failed probe means off, whatever its text mentions.
  EXPECT_EQ(level_of({false, "VSR"}, false), EnhanceLevel::off());
  EXPECT_EQ(level_of({true, "upscale off HDR ready (Vorelan) RIFE available"}, false),
            EnhanceLevel::shader_path({true, true, false, false, true}));
}

}  // namespace
}  // namespace keel::server::enhancer

namespace keel::server::enhancer {
namespace {

TEST(HostEnvironment, ReadsTheVariablesAndIgnoresWhatDoesNotFit) {
  core::testing::TempDir dir;
  const auto exe = dir.write_file("worker", "");
  ::setenv("VORELAN_ENHANCER_ADDR", " 127.0.0.1:47910 ", 1);
  ::setenv("VORELAN_ENHANCER_EXE", exe.c_str(), 1);
  ::setenv("VORELAN_ENHANCER_FAKE_PROBE", "ok fake", 1);
  ::setenv("VORELAN_ENHANCER_ALLOW_DEV_FALLBACK", "1", 1);
  ::setenv("USERPROFILE", dir.path().c_str(), 1);
  // The blanks around the address are accepted, and the program and profile paths are taken as
  // given.
  auto c = HostConfig::from_environment();
  ASSERT_TRUE(c.upstream.has_value());
  EXPECT_EQ(c.upstream->port(), 47910);
  EXPECT_EQ(c.exe, exe);
  EXPECT_EQ(c.fake_probe, "ok fake");
  EXPECT_EQ(c.dev_profile, dir.path());
  EXPECT_TRUE(c.self_exe.has_value());

  ::setenv("VORELAN_ENHANCER_ADDR", "localhost:47910", 1);
  ::setenv("VORELAN_ENHANCER_EXE", dir.path().c_str(), 1);
  ::setenv("VORELAN_ENHANCER_FAKE_PROBE", "\xff", 1);
  ::setenv("VORELAN_ENHANCER_ALLOW_DEV_FALLBACK", "", 1);
  // A host name, a folder, a byte that cannot occur in UTF-8 and an empty switch each leave their
  // field unset. USERPROFILE is still set, so the profile depends on the switch.
  c = HostConfig::from_environment();
  EXPECT_FALSE(c.upstream.has_value());
  EXPECT_FALSE(c.exe.has_value());
  EXPECT_FALSE(c.fake_probe.has_value());
  EXPECT_FALSE(c.dev_profile.has_value());
  // The variables belong to the whole process, and later tests in it would read them too.
  for (const char* name :
       {"VORELAN_ENHANCER_ADDR", "VORELAN_ENHANCER_EXE", "VORELAN_ENHANCER_FAKE_PROBE",
        "VORELAN_ENHANCER_ALLOW_DEV_FALLBACK", "USERPROFILE"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace keel::server::enhancer
