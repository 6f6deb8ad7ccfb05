/*
 * Finds the enhancer program, asks it what the computer can do, and keeps up to one worker process
 * in each of two slots. A stream's request goes through resolve_target, which reuses the slot's
 * worker or locates the program, probes it and spawns a new one on a loopback port. The slots and
 * the cached probe are guarded by mu, which is released during the slow steps: probing, starting
 * and killing. A configured upstream address replaces the local worker in the probing and
 * targeting calls. Closing requests the stop first and then empties the slots, so a start still
 * under way can notice it.
 */
#include "keel/server/enhancer/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "enhancer/host/host_impl.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/process/capture.hpp"

namespace keel::server::enhancer {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace process = jobs::process;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kProbeOutputCap = 1024 * 1024;
// The worker program's file name as this project builds it.
constexpr const char* kProgramName = "sheenvale";
constexpr std::size_t kBenchmarkOutputCap = 16 * 1024 * 1024;

// A variable set to nothing gives an empty string, not nullopt, so callers that care about the
// difference test for it.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The error_code form keeps a path that cannot be examined from throwing; it simply counts as no
// file.
bool existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The parent of a path whose last component is a name, "." or "..".
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_filename() || !p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

std::optional<ModTime> mod_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return ModTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The lines of a text ("\n", a "\r" before it dropped), trimmed, the empty ones left out.
void trimmed_lines(std::string_view text, std::vector<std::string>& keep) {
  keep.clear();
  std::size_t start = 0;
  // The "<=" lets the piece after a final newline be visited as well; it is empty and is dropped
  // like other blank lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = core::text::trim_white_space(line);
    if (!t.empty()) keep.push_back(std::move(t));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

ProbeOutcome fake_outcome(std::string_view value) {
  // "ok ..." is kept whole as the probe text. "fail:no card" becomes a failure with the text "no
  // card", and a bare "fail:" gets the default text.
  if (value.size() >= 2 && value.substr(0, 2) == "ok") return {true, std::string(value)};
  if (value.size() > 4 && value.substr(0, 5) == "fail:") value.remove_prefix(5);
  std::string text = core::text::trim_white_space(value);
  if (text.empty()) text = "fake probe failed";
  return {false, std::move(text)};
}

std::string os_error_text(const process::ProcessError& e) {
  return e.os_error != 0 ? std::string(std::strerror(e.os_error))
                         : std::string(process::process_errc_text(e.code));
}

// A free loopback port: bound, read and released again.
std::optional<std::uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname below reads back which one it was.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

// ---- pure helpers ---------------------------------------------------------------------------

std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  const std::string t = core::text::trim_white_space(text);
  std::string_view host;
  std::string_view port;
  if (!t.empty() && t.front() == '[') {
    const auto close = t.find(']');
    if (close == std::string::npos || close + 1 >= t.size() || t[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string_view(t).substr(1, close - 1);
    port = std::string_view(t).substr(close + 2);
  } else {
    const auto colon = t.rfind(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (colon == std::string::npos || t.find(':') != colon) return std::nullopt;
    host = std::string_view(t).substr(0, colon);
    port = std::string_view(t).substr(colon + 1);
  }
  // At most five digits keeps std::stoul from overflowing; "99999" passes here and is turned away
  // by the range check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long n = std::stoul(std::string(port));
  if (n > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (t.front() == '[' && !addr.is_v6()) return std::nullopt;
  if (t.front() != '[' && !addr.is_v4()) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(n));
}

std::string probe_answer_line(std::string_view output) {
  const std::string decoded = core::text::to_valid_utf8(output);
  std::vector<std::string> keep;
  trimmed_lines(decoded, keep);
  // Searching from the end finds the newest "probe " line even when other output follows it.
  // Without such a line the last non-blank one is the answer, which still gives a failed probe
  // some text.
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
    if (it->size() > 6 && it->compare(0, 6, "probe ") == 0) return *it;
  }
  return keep.empty() ? std::string() : keep.back();
}

// The name is what stands between the head and the earliest marker: "probe ok: Card A VSR ready"
// gives {"Card A", true}.
std::optional<std::pair<std::string, bool>> gpu_of_probe_text(std::string_view text) {
  constexpr std::string_view kHead = "probe ok: ";
  if (text.substr(0, kHead.size()) != kHead) return std::nullopt;
  const std::string_view rest = text.substr(kHead.size());
  std::size_t at = std::string_view::npos;
  for (std::string_view marker :
       {" VSR ready", " SHADER upscale", " upscale off", " VideoToolbox"}) {
    // A marker that is absent yields npos, the largest value, so the minimum passes over it.
    at = std::min(at, rest.find(marker));
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string name = core::text::trim_white_space(rest.substr(0, at));
  // These general words do not identify a card, so they count as no name.
  if (name.empty() || name == "GPU" || name == "this Mac") return std::nullopt;
  return std::make_pair(std::move(name), contains(text, " VSR ready"));
}

std::optional<std::string> chip_of_probe_text(std::string_view text) {
  constexpr std::string_view kHead = "probe ok: ";
  if (text.substr(0, kHead.size()) != kHead) return std::nullopt;
  const std::string_view rest = text.substr(kHead.size());
  const auto at = rest.find(" VideoToolbox HEVC Main10 ready");
  // The marker directly after the head would leave an empty chip name, which could match no line
  // of the costs file.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::string(rest.substr(0, at));
}

// Reads two kinds of tab-separated lines and skips those of other chips: "chip, upscale, ms" is
// one upscaler timing, and "chip, numbers" holds the other factor and the encoder cost separated
// by a space.
EnhanceLevel::Costs learned_costs(std::string_view file_text, std::string_view chip) {
  const auto parts = [](std::string_view text, char by) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      const auto at = text.find(by);
      // Empty pieces are left out, so repeated separators act as one and the field counts below
      // see non-empty fields only.
      if (at != 0) out.push_back(text.substr(0, at));
      if (at == std::string_view::npos) break;
      text.remove_prefix(at + 1);
    }
    return out;
  };
  EnhanceLevel::Costs out;
  // Each worker times its upscaler once, at its start, and plans its streams by that; the
  // times of one computer vary widely from start to start. A promise rests on the slowest of
  // the recent ones, which the stream's worker (running, or started for it) holds to.
  constexpr std::size_t kReadings = 5;
  std::vector<double> upscaler;
  for (const auto line : parts(file_text, '\n')) {
    const auto fields = parts(line, '\t');
    if (fields.size() == 3 && fields[0] == chip && fields[1] == "upscale") {
      const auto ms = core::num::parse_f64(fields[2]);
      if (ms && *ms >= 0 && std::isfinite(*ms)) {
        // The oldest reading makes room for the newest. With timings 9, 4, 5, 6, 7, 8 the 9 drops
        // out and the result is 8.
        if (upscaler.size() == kReadings) upscaler.erase(upscaler.begin());
        upscaler.push_back(*ms);
      }
      continue;
    }
    if (fields.size() != 2 || fields[0] != chip) continue;
    std::vector<double> values;
    for (const auto word : parts(fields[1], ' ')) {
      if (const auto v = core::num::parse_f64(word)) values.push_back(*v);
    }
    // A later line replaces an earlier one completely, so values from two lines never mix. The
    // upscaler time is not lost by this, because it is filled in after the loop.
    out = {};
    if (!values.empty() && values[0] > 0) out.other_factor = values[0];
    if (values.size() >= 2 && values[1] > 0) out.encoder_ms_per_mp = values[1];
  }
  if (!upscaler.empty())
    out.upscaler_ms_1080p = *std::max_element(upscaler.begin(), upscaler.end());
  return out;
}

// Maps the probe's words to a level, and the order matters: an upstream is taken as the full level
// without reading its text, and "VSR" is tested before the shader words, so a text with both gets
// the higher path.
EnhanceLevel level_of(const ProbeOutcome& o, bool upstream) {
  if (upstream) return EnhanceLevel::rtx();
  if (!o.ok) return EnhanceLevel::off();
  const std::string_view t = o.text;
  if (contains(t, "VSR")) return EnhanceLevel::rtx();
  // TV streams are assumed unless the text denies them, while the other abilities have to be named
  // in it.
  const bool tv = !contains(t, "no TV streams");
  const bool rife = contains(t, "RIFE available");
  if (contains(t, "SHADER upscale")) {
    return EnhanceLevel::shader_path({tv, contains(t, "HDR ready (Vorelan"), true,
                                      contains(t, "SHADER upscale available (neural-"), rife});
  }
  // Without any upscaling the shader path is still worth having for HDR alone; if that is absent
  // too, the level is off.
  if ((contains(t, "upscale off") || contains(t, "no upscaling")) &&
      contains(t, "HDR ready (Vorelan")) {
    return EnhanceLevel::shader_path({tv, true, false, false, rife});
  }
  return EnhanceLevel::off();
}

// Settings that are unset or unreadable leave their fields as they were, so a bad address means no
// upstream and a missing program file means the usual search.
HostConfig HostConfig::from_environment() {
  HostConfig c;
  if (auto addr = env_text("VORELAN_ENHANCER_ADDR")) c.upstream = parse_socket_addr(*addr);
  if (auto exe = env_text("VORELAN_ENHANCER_EXE"); exe && existing_file(*exe)) c.exe = *exe;
  if (auto fake = env_text("VORELAN_ENHANCER_FAKE_PROBE");
      fake && core::text::is_valid_utf8(*fake)) {
    c.fake_probe = *fake;
  }
  auto dev = env_text("VORELAN_ENHANCER_ALLOW_DEV_FALLBACK");
  // The profile folder is used only when the fallback variable is set to something non-empty and
  // USERPROFILE exists as well.
  if (auto profile = env_text("USERPROFILE"); dev && !dev->empty() && profile) {
    c.dev_profile = *profile;
  }
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, self_exe stays unset and locate leaves out the folders around the
  // server.
  if (!ec) c.self_exe = self;
  // The workers keep it in the program's data folder, found as the program finds it.
  if (auto paths = core::AppPaths::platform_default_from(core::ProcessEnvironment{})) {
    c.frame_costs = paths->data_dir / "frame-costs.tsv";
  }
  return c;
}

// ---- the host -------------------------------------------------------------------------------

EnhancerHost::Impl::Impl(HostConfig c, std::optional<asio::any_io_executor> blocking_ex)
    : cfg(std::move(c)), exe(cfg.exe), spawner(1) {
  // Own threads are created only when the caller lends no executor; the destructor then joins that
  // pool too.
  if (blocking_ex) {
    blocking = *blocking_ex;
  } else {
    own_pool.emplace(2);
    blocking = own_pool->get_executor();
  }
}

EnhancerHost::Impl::~Impl() {
  spawner.join();
  if (own_pool) own_pool->join();
}

std::optional<fs::path> EnhancerHost::Impl::locate() const {
  std::vector<fs::path> candidates;
  if (cfg.self_exe) {
    if (auto dir = parent_of(*cfg.self_exe)) {
      candidates.push_back(*dir / "Sheenvale");
      // This platform's program name, beside the server (an installed copy), and the build
      // tree's layout: <build>/keel_gui/vorelan-server beside <build>/sheenvale/sheenvale.
      candidates.push_back(*dir / kProgramName);
      if (auto up = parent_of(*dir)) {
        candidates.push_back(*up / kProgramName / kProgramName);
        if (auto up2 = parent_of(*up)) {
          candidates.push_back(*up2 / "sheenvale-mac" / ".build" / "release" / "Sheenvale");
        }
      }
    }
  }
  if (cfg.dev_profile) {
    candidates.push_back(*cfg.dev_profile / "vorelan-stream" / "sheenvale" / "bin" / "Release" /
                         "Sheenvale");
  }
  // The first existing file wins, so a program beside the server goes before the build tree, and
  // the profile folder comes last.
  for (const auto& c : candidates) {
    if (existing_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> EnhancerHost::Impl::program() {
  std::lock_guard lock(mu);
  // The search runs once and a miss is remembered as well. Because the result may be old, callers
  // test the file again before they use it.
  if (!located) {
    located = true;
    if (!exe) exe = locate();
  }
  return exe;
}

// The caller holds mu. A program file replaced by one with another modification time no longer
// matches, which forces a new probe.
bool EnhancerHost::Impl::cache_matches(const fs::path& path,
                                       const std::optional<ModTime>& mtime) const {
  return probe_cached && probed_path && *probed_path == path && probed_modified == mtime;
}

// Runs without mu, as it may last up to probe_limit. The stop token lets close cut it short, and
// each failure becomes a text instead of an exception.
ProbeOutcome EnhancerHost::Impl::run_probe(const fs::path& path) const {
  process::Command cmd{path.native(), {"--probe"}, std::nullopt, std::nullopt};
  process::RunOptions opts;
  opts.time_limit = cfg.probe_limit;
  opts.stop = closing.get_token();
  auto out = process::capture(cmd, opts, process::CaptureLimits{kProbeOutputCap, 0});
  if (!out) {
    const auto& e = out.error();
    switch (e.code) {
      case process::ProcessErrc::Cancelled:
        return {false, "probe abandoned: the server is stopping"};
      case process::ProcessErrc::BadCommand:
      case process::ProcessErrc::SpawnFailed:
      case process::ProcessErrc::PipeFailed:
        return {false, "probe could not start (" + os_error_text(e) + ")"};
      case process::ProcessErrc::TimedOut:
        return {false, "probe timed out after " +
                           std::to_string(
                               std::chrono::ceil<std::chrono::seconds>(cfg.probe_limit).count()) +
                           " s"};
      default:
        return {false, "probe could not be waited on (" + os_error_text(e) + ")"};
    }
  }
  std::string line = probe_answer_line(out->stdout_bytes);
  if (out->status.success()) return {true, line.empty() ? std::string("probe ok") : line};
  // The program's own last words are preferred as the reason, and the exit status serves when it
  // printed nothing.
  if (line.empty()) line = "probe failed with exit " + out->status.text();
  return {false, std::move(line)};
}

ProbeOutcome EnhancerHost::Impl::probe(const fs::path& path) {
  // Taken before the run, so a program replaced while it is being probed differs from the cached
  // time at the next call and is probed again.
  const auto mtime = mod_time(path);
  {
    std::lock_guard lock(mu);
    if (cache_matches(path, mtime)) return {probe_ok, probe_text};
  }
  // Callers that find no cache at once share one run: the later ones find its outcome.
  std::lock_guard run_lock(probe_run);
  {
    std::lock_guard lock(mu);
    if (cache_matches(path, mtime)) return {probe_ok, probe_text};
  }
  // Only probe_run is held here, not mu, so calls that just read the slots do not wait for the
  // program to finish.
  ProbeOutcome outcome = cfg.fake_probe ? fake_outcome(*cfg.fake_probe) : run_probe(path);
  // An abandoned probe says nothing about the program.
  if (closing.stop_requested()) return outcome;
  std::lock_guard lock(mu);
  probed_path = path;
  probed_modified = mtime;
  probe_ok = outcome.ok;
  probe_text = outcome.text;
  probe_cached = true;
  return outcome;
}

// Starts a worker but does not store it: the caller has to put the returned slot away or kill its
// child.
std::optional<WorkerSlot> EnhancerHost::Impl::spawn(const fs::path& path,
                                                    std::uint16_t companion_port) {
  const auto port = free_loopback_port();
  if (!port) return std::nullopt;
  process::Command cmd{path.native(),
                       {"--bind", "127.0.0.1", "--port", std::to_string(*port), "--companion",
                        "http://127.0.0.1:" + std::to_string(companion_port), "--parent-pid",
                        std::to_string(::getpid())},
                       std::nullopt,
                       std::nullopt};
  process::LiveOptions opts;
  if (auto dir = parent_of(path); dir && !dir->empty()) opts.working_dir = *dir;
  // With a log configured both output streams of the worker go there; without one, stdout is not
  // redirected to a file.
  opts.stderr_file = cfg.worker_log;
  opts.stdout_to_file = cfg.worker_log.has_value();
  // Started from the host's own thread: the worker's parent-death signal follows the thread
  // that started it, which must outlive the worker.
  using Started = tl::expected<process::LiveChild, process::ProcessError>;
  // The task refers to cmd and opts on this stack. That holds because started.get() below waits
  // for it to finish before the function returns.
  auto task = std::make_shared<std::packaged_task<Started()>>(
      [&] { return process::LiveChild::start(cmd, opts); });
  auto started = task->get_future();
  asio::post(spawner, [task] { (*task)(); });
  auto child = started.get();
  if (!child) {
    KEEL_WARN("failed to spawn the enhancer worker err={}", child.error().text());
    return std::nullopt;
  }
  WorkerSlot s;
  s.started = Clock::now();
  s.addr = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), *port);
  s.companion_port = companion_port;
  // The number sets this worker apart from earlier ones in the same slot, which note_answered
  // relies on.
  s.generation = next_generation++;
  KEEL_INFO("spawned the enhancer worker on loopback pid={} addr={}:{} companion_port={}",
            child->pid(), s.addr.address().to_string(), s.addr.port(), companion_port);
  s.child.emplace(std::move(*child));
  return s;
}

// Empties a slot whose worker ended; a worker that never answered backs the next start off.
void EnhancerHost::Impl::end_slot(SlotState& state, Clock::time_point now) {
  // The caller holds mu. The first early end waits respawn_base, the second twice that, the third
  // four times, up to respawn_max. The count stops at 16.
  if (state.worker && !state.worker->answered) {
    state.early_ends = std::min(state.early_ends + 1, 16);
    auto pause = cfg.respawn_base;
    for (int i = 1; i < state.early_ends && pause < cfg.respawn_max; ++i) pause *= 2;
    state.not_before = now + std::min(pause, cfg.respawn_max);
  } else {
    // A worker that had answered was working, so its successor may start at once.
    state.early_ends = 0;
    state.not_before = {};
  }
  state.worker.reset();
}

EnhancerHost::EnhancerHost(HostConfig config, std::optional<asio::any_io_executor> blocking)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(blocking))) {}

// The workers are killed while Impl, and with it the thread that started them, still exists.
EnhancerHost::~EnhancerHost() { shutdown(); }

namespace {

EnhancerFeatures features_of(const ProbeOutcome& o, bool upstream);

// A known word: bit 0 set, the features in bits 1 to 6, the time of the look in microseconds
// of the steady clock above them.
constexpr std::uint64_t kKnownBit = 1;
constexpr int kKnownTimeShift = 8;

// Packing the flags and the time into one word lets known_features read both consistently without
// taking mu. With available and upscales set, the low byte is 1 + 2 + 8 = 11.
std::uint64_t known_word_of(const EnhancerFeatures& f, Clock::time_point at) {
  const bool flags[] = {f.available,       f.interpolates,    f.upscales,
                        f.shader_upscales, f.burns_subtitles, f.encodes_two_views};
  std::uint64_t word = kKnownBit;
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    if (flags[i]) word |= std::uint64_t{2} << i;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  return word | (static_cast<std::uint64_t>(us.count()) << kKnownTimeShift);
}

EnhancerFeatures features_of_word(std::uint64_t word) {
  // The indexes follow the order of the flags array in known_word_of; a change to one needs the
  // same change in the other.
  const auto flag = [word](int i) { return (word & (std::uint64_t{2} << i)) != 0; };
  EnhancerFeatures f;
  f.available = flag(0);
  f.interpolates = flag(1);
  f.upscales = flag(2);
  f.shader_upscales = flag(3);
  f.burns_subtitles = flag(4);
  f.encodes_two_views = flag(5);
  return f;
}

}  // namespace

void EnhancerHost::Impl::note_known(const ProbeOutcome& outcome, Clock::time_point looked_at) {
  std::lock_guard lock(mu);
  // A look that began before the one already noted knows less than it.
  if (known && looked_at < known_at) return;
  known = outcome;
  known_at = looked_at;
  // Stored while mu is held, so the word cannot fall behind known. The false is right because
  // probe_status returns before this call when an upstream is configured.
  known_word.store(known_word_of(features_of(outcome, false), looked_at),
                   std::memory_order_release);
}

ProbeOutcome EnhancerHost::probe_status() {
  if (impl_->cfg.upstream) return {true, "upstream enhancer address configured"};
  // Taken before the probe, so the age of the result counts from when the look began, and
  // note_known can order overlapping looks.
  const auto looked_at = Clock::now();
  ProbeOutcome outcome;
  auto exe = impl_->program();
  if (!exe || !existing_file(*exe)) {
    outcome = {false, "no Sheenvale found"};
  } else {
    outcome = impl_->probe(*exe);
  }
  impl_->note_known(outcome, looked_at);
  return outcome;
}

bool EnhancerHost::is_available() { return probe_status().ok; }

namespace {

// A failed probe has no abilities, whatever its text says. upstream_counts marks those that a
// configured upstream is assumed to have without naming them.
bool answer(const ProbeOutcome& o, bool upstream_counts, bool upstream, std::string_view part) {
  if (!o.ok) return false;
  return (upstream_counts && upstream) || contains(o.text, part);
}

EnhancerFeatures features_of(const ProbeOutcome& o, bool upstream) {
  EnhancerFeatures f;
  f.available = o.ok;
  f.interpolates = answer(o, true, upstream, "RIFE available");
  f.upscales = answer(o, true, upstream, "VSR");
  // The shader and two-view abilities are never assumed of an upstream; its fixed text does not
  // name them, so they stay false there.
  f.shader_upscales = answer(o, false, false, "SHADER upscale");
  f.burns_subtitles = answer(o, true, upstream, "PGS burn-in");
  f.encodes_two_views = answer(o, false, false, "MVHEVC available");
  return f;
}

}  // namespace

EnhancerFeatures EnhancerHost::features() {
  return features_of(probe_status(), impl_->cfg.upstream.has_value());
}

// Neither probes nor waits for a lock. Without a look yet, or with one older than known_for, the
// answer is nullopt, which means unknown rather than no abilities.
std::optional<EnhancerFeatures> EnhancerHost::known_features() const {
  if (impl_->cfg.upstream) return features_of({true, "upstream enhancer address configured"}, true);
  const std::uint64_t word = impl_->known_word.load(std::memory_order_acquire);
  if ((word & kKnownBit) == 0) return std::nullopt;
  const Clock::time_point at(std::chrono::microseconds(word >> kKnownTimeShift));
  if (Clock::now() - at > impl_->cfg.known_for) return std::nullopt;
  return features_of_word(word);
}

bool EnhancerHost::encodes_av1() { return answer(probe_status(), false, false, " AV1 ready"); }
bool EnhancerHost::interpolates() { return features().interpolates; }
bool EnhancerHost::burns_subtitles() { return features().burns_subtitles; }
bool EnhancerHost::upscales() { return features().upscales; }
bool EnhancerHost::shader_upscales() { return features().shader_upscales; }
bool EnhancerHost::encodes_two_views() { return features().encodes_two_views; }
EnhanceLevel EnhancerHost::level() {
  const ProbeOutcome probed = probe_status();
  EnhanceLevel level = level_of(probed, impl_->cfg.upstream.has_value());
  // The shader path's worker plans each stream by what it measured here.
  if (level.is_shader() && impl_->cfg.frame_costs) {
    if (const auto chip = chip_of_probe_text(probed.text)) {
      // The file is read afresh on each call, so new measurements count. One that cannot be opened
      // gives an empty text and with it the default costs.
      std::ifstream in(*impl_->cfg.frame_costs, std::ios::binary);
      std::stringstream text;
      if (in) text << in.rdbuf();
      level.costs = learned_costs(text.str(), *chip);
    }
  }
  return level;
}

std::optional<std::pair<std::string, bool>> EnhancerHost::gpu() const {
  std::lock_guard lock(impl_->mu);
  // Reports from the cache alone and starts no probe, so there is no answer until one has
  // succeeded.
  if (!impl_->probe_cached || !impl_->probe_ok) return std::nullopt;
  return gpu_of_probe_text(impl_->probe_text);
}

// Looks without changing anything: no start, no emptied slot, and a worker bound to another
// companion port does not count as a match.
std::optional<WorkerTarget> EnhancerHost::Impl::running_target(unsigned slot,
                                                               std::uint16_t companion_port) {
  if (slot > 1) return std::nullopt;
  std::lock_guard lock(mu);
  if (cfg.upstream) return WorkerTarget{*cfg.upstream, std::nullopt, 0};
  auto& state = slots[slot];
  if (!state.worker || state.worker->companion_port != companion_port) return std::nullopt;
  auto& w = *state.worker;
  // An ended worker is left to resolve_target, which also arranges its respawn.
  auto seen = w.child->try_wait();
  // The outer value is missing when the poll itself failed; the inner one is present once the
  // process has ended. Both mean there is no usable worker.
  if (!seen || *seen) return std::nullopt;
  const auto now = Clock::now();
  std::optional<Clock::time_point> until;
  // The deadline is handed out only during the start window, when a worker may not yet be
  // listening.
  if (now < w.started + cfg.start_window) until = w.started + cfg.start_window;
  return WorkerTarget{w.addr, until, w.generation};
}

// May block for a whole probe and process start. Locks are taken in the order spawn_mu, then mu,
// and mu is let go before the slow steps, so the slot is checked again for closing before the new
// worker is stored.
std::optional<WorkerTarget> EnhancerHost::resolve_target(unsigned slot,
                                                         std::uint16_t companion_port) {
  if (slot > 1) return std::nullopt;
  auto& I = *impl_;
  {
    std::lock_guard lock(I.mu);
    if (I.cfg.upstream) return WorkerTarget{*I.cfg.upstream, std::nullopt, 0};
  }
  // One start at a time per slot: two requests that find it empty start one worker.
  std::lock_guard spawn_lock(I.spawn_mu[slot]);
  std::optional<WorkerSlot> replaced;
  {
    std::lock_guard lock(I.mu);
    auto& state = I.slots[slot];
    const auto now = Clock::now();
    if (state.worker) {
      auto& w = *state.worker;
      auto seen = w.child->try_wait();
      if (!seen) {
        KEEL_WARN("failed to poll the enhancer worker err={} slot={}", seen.error().text(), slot);
        I.end_slot(state, now);
      } else if (*seen) {
        KEEL_WARN("the enhancer worker exited; will respawn status={} slot={}", (*seen)->text(),
                  slot);
        I.end_slot(state, now);
      } else if (w.companion_port == companion_port) {
        std::optional<Clock::time_point> until;
        if (now < w.started + I.cfg.start_window) until = w.started + I.cfg.start_window;
        return WorkerTarget{w.addr, until, w.generation};
      } else {
        // The companion address is given on the worker's command line and cannot be changed later,
        // so another port needs another process.
        replaced = std::move(state.worker);
        state.worker.reset();
      }
    }
    // Still within the pause that end_slot set after a worker ended without answering.
    if (now < state.not_before) return std::nullopt;
  }
  // Waiting for the old process happens outside mu, and before the new one starts, so the two do
  // not run side by side.
  if (replaced) replaced->child->kill_and_wait();
  auto exe = I.program();
  if (!exe || !existing_file(*exe)) return std::nullopt;
  // Once closing, the probe starts nothing (or was cut short): no start, and no warning.
  auto outcome = I.probe(*exe);
  if (I.closing.stop_requested()) return std::nullopt;
  if (!outcome.ok) {
    KEEL_WARN("enhancer probe failed; not spawning reason={}", outcome.text);
    return std::nullopt;
  }
  auto spawned = I.spawn(*exe, companion_port);
  if (!spawned) return std::nullopt;
  {
    // `close` asks for the stop before it takes the slots under this lock: a worker stored
    // here either is taken by it or sees the request and goes.
    std::lock_guard lock(I.mu);
    if (!I.closing.stop_requested()) {
      auto& state = I.slots[slot];
      state.worker = std::move(spawned);
      const auto& w = *state.worker;
      return WorkerTarget{w.addr, w.started + I.cfg.start_window, w.generation};
    }
  }
  // Reached when the stop came during the start. The worker is in no slot, so shutdown would not
  // find it and it has to be ended here.
  KEEL_INFO("stopping an enhancer worker started while the server stopped pid={}",
            spawned->child->pid());
  spawned->child->kill_and_wait();
  return std::nullopt;
}

void EnhancerHost::note_answered(unsigned slot, std::uint64_t generation) {
  if (slot > 1) return;
  std::lock_guard lock(impl_->mu);
  auto& state = impl_->slots[slot];
  // An answer that arrives late from a replaced worker carries an older generation and must not
  // vouch for its successor.
  if (state.worker && state.worker->generation == generation) {
    state.worker->answered = true;
    // One answer ends the run of early failures, so a later pause starts from respawn_base again.
    state.early_ends = 0;
  }
}

std::optional<pid_t> EnhancerHost::worker_pid(unsigned slot) const {
  if (slot > 1) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  const auto& state = impl_->slots[slot];
  if (!state.worker) return std::nullopt;
  return state.worker->child->pid();
}

bool EnhancerHost::is_worker_alive(unsigned slot) {
  if (slot > 1) return false;
  std::lock_guard lock(impl_->mu);
  auto& state = impl_->slots[slot];
  if (!state.worker) return false;
  auto seen = state.worker->child->try_wait();
  if (seen && !*seen) return true;
  // More than a question: a worker that ended or cannot be polled is removed here, with the same
  // pause rules as in resolve_target.
  impl_->end_slot(state, Clock::now());
  return false;
}

std::vector<unsigned> EnhancerHost::running_slots() {
  // An upstream has no process to poll, so it is reported as slot 0 running.
  if (impl_->cfg.upstream) return {0};
  std::vector<unsigned> out;
  for (unsigned s : {0u, 1u}) {
    if (is_worker_alive(s)) out.push_back(s);
  }
  return out;
}

void EnhancerHost::warm(std::uint16_t companion_port) {
  if (impl_->cfg.upstream) return;
  // Only slot 0 is started ahead of time. Its start can fail, and then nothing is logged here.
  if (!resolve_target(0, companion_port)) return;
  if (is_worker_alive(0)) {
    KEEL_INFO("started the enhancer worker ahead of the first stream companion_port={}",
              companion_port);
  }
}

void EnhancerHost::retire(unsigned slot) {
  // Either slot: a worker kept warm after its stream ended would hold its GPU memory.
  if (slot > 1) return;
  std::optional<WorkerSlot> taken;
  {
    std::lock_guard lock(impl_->mu);
    taken = std::move(impl_->slots[slot].worker);
    // A moved-from optional still counts as holding a value, so without the reset the slot would
    // seem to have a worker.
    impl_->slots[slot].worker.reset();
  }
  if (!taken) return;
  KEEL_INFO("stopping an idle enhancer worker slot={} pid={}", slot, taken->child->pid());
  // Waits outside mu. As end_slot is not involved, a worker stopped on purpose causes no pause
  // before the next start.
  taken->child->kill_and_wait();
}

void EnhancerHost::close() {
  // The request also cuts short a running probe or benchmark. It cannot be withdrawn, so
  // resolve_target starts no worker after it.
  impl_->closing.request_stop();
  shutdown();
}

// Empties both slots under the lock and kills afterwards. It may run twice, from close and from
// the destructor; the second call finds nothing left to take.
void EnhancerHost::shutdown() {
  std::array<std::optional<WorkerSlot>, 2> taken;
  {
    std::lock_guard lock(impl_->mu);
    for (std::size_t i = 0; i < 2; ++i) {
      taken[i] = std::move(impl_->slots[i].worker);
      impl_->slots[i].worker.reset();
    }
  }
  for (auto& t : taken) {
    if (t) t->child->kill_and_wait();
  }
}

tl::expected<core::json::Value, std::string> EnhancerHost::benchmark() {
  auto exe = impl_->program();
  if (!exe || !existing_file(*exe)) {
    return tl::unexpected(
        std::string("No Sheenvale here: the benchmark is the Windows enhancer's."));
  }
  process::Command cmd{exe->native(), {"--benchmark"}, std::nullopt, std::nullopt};
  process::RunOptions opts;
  opts.time_limit = impl_->cfg.benchmark_limit;
  // The benchmark can run long, so it has its own time limit and also ends when the server closes.
  opts.stop = impl_->closing.get_token();
  auto out = process::capture(cmd, opts, process::CaptureLimits{kBenchmarkOutputCap, 0});
  if (!out) {
    const auto& e = out.error();
    switch (e.code) {
      case process::ProcessErrc::BadCommand:
      case process::ProcessErrc::SpawnFailed:
      case process::ProcessErrc::PipeFailed:
        return tl::unexpected("--benchmark could not start (" + os_error_text(e) + ")");
      case process::ProcessErrc::TimedOut:
        return tl::unexpected(
            "--benchmark timed out after " +
            std::to_string(
                std::chrono::ceil<std::chrono::seconds>(impl_->cfg.benchmark_limit).count()) +
            " s");
      case process::ProcessErrc::Cancelled:
        return tl::unexpected(std::string("--benchmark abandoned: the server is stopping"));
      default:
        return tl::unexpected("--benchmark could not be waited on (" + os_error_text(e) + ")");
    }
  }
  const std::string decoded = core::text::to_valid_utf8(out->stdout_bytes);
  std::vector<std::string> lines;
  trimmed_lines(decoded, lines);
  // The output may mix other lines with the result: the first line that parses as JSON counts. The
  // exit status is not consulted.
  for (const auto& line : lines) {
    if (line.front() != '{') continue;
    // With exceptions turned off, a broken line comes back as discarded and the search goes on to
    // the next.
    auto value = core::json::Value::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    if (value.is_object()) {
      auto err = value.find("error");
      // A result carrying an "error" text is a failure the program reported itself, so it is
      // returned as an error and not as data.
      if (err != value.end() && err->is_string()) {
        return tl::unexpected("The benchmark failed: " + err->get<std::string>());
      }
    }
    return value;
  }
  return tl::unexpected(std::string("the benchmark gave no result (enhancer.log)"));
}

}  // namespace keel::server::enhancer
