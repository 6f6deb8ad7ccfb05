// The advertisement as a real avahi-daemon sees it. The test makes a network namespace that
// holds nothing but a veth pair with link-local addresses, starts a private D-Bus daemon and an
// avahi-daemon of its own in it (the daemon limited to the veth, in a mount namespace of its
// own with a tmpfs over its runtime folder), then runs itself in the namespace: there the
// server's advertisement registers, and avahi-browse must see it with its TXT records, follow
// a rename and lose it after the stop. No packet can leave the namespace, and the
// namespace and every daemon go when the test ends, however it ends.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/jobs/process/live_child.hpp"
#include "keel/server/advertise.hpp"

extern char** environ;

namespace keel::server::advertise {
namespace {

namespace fs = std::filesystem;
using core::testing::eventually;
using core::testing::run_tool;
using core::testing::ToolResult;
using namespace std::chrono_literals;

// Set in the copy of this test that runs inside the namespace.
constexpr const char* kInsideEnv = "KEEL_MDNS_INSIDE";
// Set (to the daemon's configuration) when this program is started to launch the bus or the
// avahi-daemon.
constexpr const char* kBusLaunchEnv = "KEEL_MDNS_BUS_CONF";
constexpr const char* kLaunchEnv = "KEEL_MDNS_AVAHI_CONF";
constexpr const char* kNamePrefix = "keel-mdns-";

// The namespaces the test starts in, as "net:mnt" inode numbers; the launcher gets them so it
// can tell that it runs in others.
constexpr const char* kHostEnv = "KEEL_MDNS_HOST_NS";

std::string namespace_ids() {
  struct stat net {};
  struct stat mnt {};
  if (::stat("/proc/self/ns/net", &net) != 0 || ::stat("/proc/self/ns/mnt", &mnt) != 0) return "";
  return std::to_string(net.st_ino) + ":" + std::to_string(mnt.st_ino);
}

bool in_namespaces_of_its_own(bool mount_too) {
  const char* host = std::getenv(kHostEnv);
  const std::string here = namespace_ids();
  if (host == nullptr || here.empty()) return false;
  const std::string_view h(host);
  const std::string_view n(here);
  const auto hc = h.find(':');
  const auto nc = n.find(':');
  if (hc == std::string_view::npos || nc == std::string_view::npos) return false;
  return h.substr(0, hc) != n.substr(0, nc) && (!mount_too || h.substr(hc + 1) != n.substr(nc + 1));
}

// The daemon launchers run before main, only in namespaces of their own (never the host's).
// Each daemon replaces the launcher and dies with the test process, also when that is killed.
[[noreturn]] void launch(const char* program, std::vector<const char*> argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  argv.insert(argv.begin(), program);
  argv.push_back(nullptr);
  ::execvp(program, const_cast<char* const*>(argv.data()));
  std::fprintf(stderr, "mdns test: %s did not start: %s\n", program, std::strerror(errno));
  std::_Exit(113);
}

[[maybe_unused]] const bool kLauncher = [] {
  const char* bus = std::getenv(kBusLaunchEnv);
  const char* conf = std::getenv(kLaunchEnv);
  if (bus == nullptr && conf == nullptr) return false;
  if (!in_namespaces_of_its_own(bus == nullptr)) {
    std::fputs("mdns test: the launcher runs only in namespaces of its own\n", stderr);
    std::_Exit(111);
  }
  const std::string bus_option = bus != nullptr ? std::string("--config-file=") + bus : "";
  if (bus != nullptr) launch("dbus-daemon", {bus_option.c_str(), "--nofork", "--nopidfile"});
  // A tmpfs over the daemon's runtime folder, so its pid file and socket never meet the host's.
  const unsigned long flags = MS_NOSUID | MS_NODEV;
  int rc = 0;
  if (::access("/run/avahi-daemon", F_OK) == 0) {
    rc = ::mount("tmpfs", "/run/avahi-daemon", "tmpfs", flags, "mode=0755");
  } else {
    // No folder to cover: a tmpfs over /run (of this mount namespace only) holds a new one.
    rc = ::mount("tmpfs", "/run", "tmpfs", flags, "mode=0755");
    if (rc == 0) rc = ::mkdir("/run/avahi-daemon", 0755);
  }
  if (rc != 0) {
    std::fprintf(stderr, "mdns test: no tmpfs for the daemon: %s\n", std::strerror(errno));
    std::_Exit(112);
  }
  launch("avahi-daemon",
         {"--no-chroot", "--no-drop-root", "--no-rlimits", "--no-proc-title", "-f", conf});
}();

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ToolResult run(const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return run_tool(argv, {.time_limit = limit});
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// "Keel\032Den" as avahi-browse prints it: "\DDD" is a decimal byte, "\c" is c.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3))));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// `"a=1" "b=2"` into its strings.
std::vector<std::string> txt_strings(std::string_view s) {
  std::vector<std::string> out;
  std::optional<std::string> current;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!current) {
      if (c == '"') current.emplace();
    } else if (c == '\\' && i + 1 < s.size()) {
      *current += s[++i];
    } else if (c == '"') {
      out.push_back(std::move(*current));
      current.reset();
    } else {
      *current += c;
    }
  }
  return out;
}

struct Seen {
  std::string interface;
  std::string port;
  std::vector<std::string> txt;
};

// The services of our type left at the end of an avahi-browse run: "+" adds one, "=" resolves
// it, "-" removes it.
std::map<std::string, Seen> browse(bool resolve_and_wait) {
  const auto r =
      run({"avahi-browse", resolve_and_wait ? "-rpt" : "-pc", std::string(kServiceType)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, Seen> seen;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Nine fields, then the TXT strings (which may hold ";").
    std::vector<std::string> f;
    std::size_t start = 0;
    while (f.size() < 9) {
      const auto semi = line.find(';', start);
      if (semi == std::string::npos) {
        f.push_back(line.substr(start));
        start = line.size();
        break;
      }
      f.push_back(line.substr(start, semi - start));
      start = semi + 1;
    }
    if (f.size() < 6 || f[4] != kServiceType) continue;
    const std::string name = unescape(f[3]);
    if (f[0] == "-") {
      seen.erase(name);
    } else if (f[0] == "+") {
      seen[name].interface = f[1];
    } else if (f[0] == "=" && f.size() == 9) {
      seen[name] = Seen{f[1], f[8], txt_strings(std::string_view(line).substr(start))};
    }
  }
  return seen;
}

bool has_txt(const Seen& s, const std::string& entry) {
  return std::find(s.txt.begin(), s.txt.end(), entry) != s.txt.end();
}

// Inside the namespace, with the private bus in DBUS_SYSTEM_BUS_ADDRESS.
void advertise_browse_rename_and_stop() {
  ASSERT_TRUE(eventually(
      [] {
        return run({"avahi-browse", "-pc", "-a"}).exit_code == 0;
      },
      10s))
      << "the avahi-daemon of the namespace did not answer";

  Bonjour bonjour;
  AdvertSpec spec{"Keel Den", "0a1b2c3d", std::nullopt, 47999};
  auto applied = bonjour.apply(spec);
  ASSERT_TRUE(applied) << applied.error().text();

  std::map<std::string, Seen> seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = browse(true);
        return seen.count("Keel Den") == 1 && !seen["Keel Den"].txt.empty();
      },
      10s))
      << "avahi-browse never saw the service";
  const Seen& den = seen["Keel Den"];
  EXPECT_EQ(den.interface, "veth0");
  EXPECT_EQ(den.port, "47999");
  EXPECT_TRUE(has_txt(den, "v=1"));
  EXPECT_TRUE(has_txt(den, "name=Keel Den"));
  EXPECT_TRUE(has_txt(den, "id=0a1b2c3d"));

  spec.name = "Keel Study";
  applied = bonjour.apply(spec);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(eventually(
      [&] {
        seen = browse(true);
        return seen.size() == 1 && seen.count("Keel Study") == 1 &&
               has_txt(seen["Keel Study"], "name=Keel Study");
      },
      10s))
      << "the renamed service was not seen alone; services seen: " << seen.size();

  // The stop's goodbye makes browsers drop the record within a second or so, where one
  // withdrawn without a goodbye would be seen until its TTL (two minutes and more): well before
  // that it must be gone.
  applied = bonjour.apply(std::nullopt);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(eventually([] { return browse(false).empty(); }, 30s))
      << "the service was still seen 30 s after the stop";
}

// The namespace with its bus and daemon. Everything it starts ends when it is destroyed.
class MdnsNamespace {
 public:
  MdnsNamespace() : name_(kNamePrefix + std::to_string(::getpid())) {}
  ~MdnsNamespace() { remove(); }
  MdnsNamespace(const MdnsNamespace&) = delete;
  MdnsNamespace& operator=(const MdnsNamespace&) = delete;

  /// Why the test cannot run here; none when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "making a network namespace needs root";
    for (const char* tool :
         {"ip", "unshare", "env", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
      if (!on_path(tool)) return std::string(tool) + " is not installed";
    }
    return std::nullopt;
  }

  /// Makes the namespace and its veth pair; the error text when the system refuses.
  std::optional<std::string> create() {
    remove_stale();
    const auto added = run({"ip", "netns", "add", name_});
    if (added.exit_code != 0) return "ip netns add failed: " + added.err;
    created_ = true;
    const std::vector<std::vector<std::string>> steps{
        {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
        {"addr", "add", "169.254.77.1/24", "dev", "veth0"},
        {"addr", "add", "169.254.77.2/24", "dev", "veth1"},
        {"link", "set", "lo", "up"},
        {"link", "set", "veth0", "up"},
        {"link", "set", "veth1", "up"}};
    for (const auto& step : steps) {
      std::vector<std::string> argv{"ip", "-n", name_};
      argv.insert(argv.end(), step.begin(), step.end());
      const auto r = run(argv);
      if (r.exit_code != 0) return "ip " + step[0] + " " + step[1] + " failed: " + r.err;
    }
    return std::nullopt;
  }

  /// Starts the bus and the daemon; a fatal failure when they do not come up.
  void start_daemons(const fs::path& self) {
    dir_.write_file("bus.conf", bus_config());
    dir_.write_file("avahi.conf",
                    "[server]\nhost-name=keel-mdns-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                    "allow-interfaces=veth0\nenable-dbus=yes\n"
                    "[wide-area]\nenable-wide-area=no\n"
                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                    "[reflector]\nenable-reflector=no\n");
    jobs::process::LiveOptions log{.stderr_file = dir_.path() / "daemons.log",
                                   .stdout_to_file = true};
    auto bus = jobs::process::LiveChild::start(
        {"ip",
         {"netns", "exec", name_, self.string()},
         std::nullopt,
         environment_with({std::string(kBusLaunchEnv) + "=" + (dir_.path() / "bus.conf").string(),
                           std::string(kHostEnv) + "=" + namespace_ids()})},
        log);
    ASSERT_TRUE(bus) << "dbus-daemon did not start";
    bus_.emplace(std::move(*bus));
    ASSERT_TRUE(eventually([&] { return fs::exists(bus_socket()); }, 5s))
        << "the private bus never listened: " << log_text();

    auto avahi = jobs::process::LiveChild::start(
        {"ip",
         {"netns", "exec", name_, "unshare", "-m", "--propagation", "private", self.string()},
         std::nullopt,
         environment_with({bus_variable(),
                           std::string(kLaunchEnv) + "=" + (dir_.path() / "avahi.conf").string(),
                           std::string(kHostEnv) + "=" + namespace_ids()})},
        log);
    ASSERT_TRUE(avahi) << "the avahi-daemon launcher did not start";
    avahi_.emplace(std::move(*avahi));
  }

  /// This test's copy running inside the namespace.
  ToolResult run_inside(const fs::path& self, const std::string& test_name) {
    return run({"ip", "netns", "exec", name_, "env", bus_variable(), std::string(kInsideEnv) + "=1",
                self.string(), "--gtest_filter=" + test_name},
               std::chrono::seconds(45));
  }

  std::string log_text() const {
    std::ifstream f(dir_.path() / "daemons.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  fs::path bus_socket() const { return dir_.path() / "bus"; }
  std::string bus_variable() const {
    return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_socket().string();
  }

  std::string bus_config() const {
    std::string allow;
    for (const char* kind : {"method_call", "signal", "method_return", "error"}) {
      allow += std::string("    <allow send_type=\"") + kind + "\"/>\n";
      allow += std::string("    <allow receive_type=\"") + kind + "\"/>\n";
    }
    return "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" + bus_socket().string() +
           "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n" +
           allow + "  </policy>\n</busconfig>\n";
  }

  // A zombie counts as ended: a killed run's process may wait a while to be reaped.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return false;
    const char state = text[paren + 2];
    return state != 'Z' && state != 'X';
  }

  static void kill_everything_in(const std::string& name) {
    const auto pids = run({"ip", "netns", "pids", name});
    std::istringstream in(pids.out);
    for (pid_t pid = 0; in >> pid;) {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

  void remove() {
    if (avahi_) avahi_->kill_and_wait();
    if (bus_) bus_->kill_and_wait();
    avahi_.reset();
    bus_.reset();
    if (!created_) return;
    kill_everything_in(name_);
    run({"ip", "netns", "del", name_});
    created_ = false;
  }

  // Namespaces left by runs of this test that were killed, and one of a reused process id.
  void remove_stale() const {
    const auto list = run({"ip", "netns", "list"});
    std::istringstream lines(list.out);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string ns = line.substr(0, line.find(' '));
      if (!ns.starts_with(kNamePrefix)) continue;
      const std::string digits = ns.substr(std::strlen(kNamePrefix));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(digits));
      if (pid != ::getpid() && alive(pid)) continue;
      kill_everything_in(ns);
      run({"ip", "netns", "del", ns});
    }
  }

  std::string name_;
  core::testing::TempDir dir_{"keel-mdns-"};
  bool created_ = false;
  std::optional<jobs::process::LiveChild> bus_;
  std::optional<jobs::process::LiveChild> avahi_;
};

TEST(Mdns, AvahiBrowseSeesTheServiceFollowsARenameAndLosesItAtTheStop) {
  if (std::getenv(kInsideEnv) != nullptr) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    advertise_browse_rename_and_stop();
    return;
  }
  if (auto reason = MdnsNamespace::unavailable()) GTEST_SKIP() << *reason;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  MdnsNamespace ns;
  if (auto refused = ns.create()) GTEST_SKIP() << "no network namespace here: " << *refused;
  ns.start_daemons(self);
  if (HasFatalFailure()) return;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto inside =
      ns.run_inside(self, std::string(info->test_suite_name()) + "." + info->name());
  EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err << "\ndaemons:\n" << ns.log_text();
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

}  // namespace
}  // namespace keel::server::advertise
