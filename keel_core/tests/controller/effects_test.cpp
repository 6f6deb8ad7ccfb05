/*
 * Checks which effects a change from one Settings value to another raises, and which changes raise
 * none. Each case starts from two default values, lets a function alter one or both, and compares
 * the names of the raised flags with an expected list. Cases with an empty list matter as much as
 * the others, as they guard against needless work such as rebinding listeners for a new theme. Two
 * spellings of one path must not count as a change, and a second table sets out when paths are the
 * same.
 */
#include "keel/core/controller/effects.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace keel::core::settings::effects {
namespace {

// The raised effects as their names, in declared order.
std::vector<std::string> raised(const Effects& e) {
  std::vector<std::string> out;
  // The expected lists are compared in order, so they must name effects in the order used here. A
  // new flag has to be added to this table too, or its name can't appear in a result.
  const std::pair<bool, const char*> all[] = {
      {e.rebind_listeners, "rebind_listeners"},
      {e.port_changed, "port_changed"},
      {e.readvertise, "readvertise"},
      {e.rewatch_folders, "rewatch_folders"},
      {e.title_rules_changed, "title_rules_changed"},
      {e.library_options_changed, "library_options_changed"},
      {e.reconfigure_jobs, "reconfigure_jobs"},
      {e.retune_transport, "retune_transport"},
      {e.update_autostart, "update_autostart"},
  };
  for (const auto& [on, name] : all) {
    if (on) out.emplace_back(name);
  }
  return out;
}

// All other members keep their defaults, so two results differ in their folders only.
Settings with_folders(std::vector<LibraryFolder> folders) {
  Settings s;
  s.folders = std::move(folders);
  return s;
}

TEST(Effects, EachChangeRaisesItsEffects) {
  struct Case {
    const char* what;
    // Gets both sides, each at its defaults. Most cases alter only the new one; the old one is set
    // where the change needs another starting point.
    std::function<void(Settings& old_s, Settings& new_s)> change;
    std::vector<std::string> expect;
  };
  // A value written here must differ from its default. If a default changes to match it, a case
  // that expects effects fails, but one that expects none goes on passing without testing
  // anything. Similar settings can have different effects: tcp_nodelay only retunes the transport,
  // while a new send buffer size rebinds the listeners.
  const std::vector<Case> cases{
      {"nothing", [](Settings&, Settings&) {}, {}},
      {"theme and the other silent members",
       [](Settings&, Settings& n) {
         n.app.theme = Theme::Dark;
         n.app.close_to_tray = false;
         n.app.auto_update = false;
         n.library.show_on_tvs = false;
         n.library.online_show_details = false;
         n.enhance.saturation = 1;
         n.schema = 0;
       },
       {}},
      {"port",
       [](Settings&, Settings& n) { n.network.port = 8080; },
       {"rebind_listeners", "port_changed", "readvertise"}},
      {"tcp_nodelay",
       [](Settings&, Settings& n) { n.transport.tcp_nodelay = false; },
       {"retune_transport"}},
      {"send buffer none to 256",
       [](Settings&, Settings& n) { n.transport.tcp_send_buffer_kib = 256; },
       {"rebind_listeners"}},
      {"send buffer 256 to 512",
       [](Settings& o, Settings& n) {
         // Starts from a set size, so that a change between two sizes is covered as well as the
         // step from none to one.
         o.transport.tcp_send_buffer_kib = 256;
         n.transport.tcp_send_buffer_kib = 512;
       },
       {"rebind_listeners"}},
      {"device name",
       [](Settings&, Settings& n) { n.network.device_name = "Den"; },
       {"readvertise"}},
      {"bonjour",
       [](Settings&, Settings& n) { n.network.advertise_bonjour = false; },
       {"readvertise"}},
      {"remote access", [](Settings&, Settings& n) { n.network.remote_access = true; }, {}},
      {"watch mode",
       [](Settings&, Settings& n) { n.library.watch_mode = WatchMode::PollingOnly; },
       {"rewatch_folders"}},
      {"poll interval",
       [](Settings&, Settings& n) { n.library.poll_interval_seconds = 5; },
       {"rewatch_folders"}},
      {"full rescan",
       [](Settings&, Settings& n) { n.library.full_rescan_minutes = 5; },
       {"rewatch_folders"}},
      {"strip site prefix",
       [](Settings&, Settings& n) { n.library.strip_site_prefix = false; },
       {"title_rules_changed"}},
      {"short clips",
       [](Settings&, Settings& n) { n.library.hide_short_clips_under_sec = 0; },
       {"title_rules_changed"}},
      {"settle",
       [](Settings&, Settings& n) { n.library.settle_seconds = 1; },
       {"library_options_changed"}},
      {"transcode audio",
       [](Settings&, Settings& n) { n.serving.transcode_audio = false; },
       {"library_options_changed"}},
      {"patched serving",
       [](Settings&, Settings& n) { n.serving.patched_serving = false; },
       {"library_options_changed"}},
      {"jobs section",
       [](Settings&, Settings& n) { n.jobs.thumbnails = false; },
       {"reconfigure_jobs"}},
      {"ffmpeg path set",
       [](Settings&, Settings& n) { n.tools.ffmpeg_path = "/usr/bin/ffmpeg"; },
       {"reconfigure_jobs"}},
      {"ffprobe path written differently",
       [](Settings& o, Settings& n) {
         // The doubled slash and the "." drop out, which leaves usr, bin and ffprobe on both
         // sides, so the jobs are not reconfigured.
         o.tools.ffprobe_path = "/usr/bin/ffprobe";
         n.tools.ffprobe_path = "/usr//bin/./ffprobe";
       },
       {}},
      {"ffprobe path elsewhere",
       [](Settings& o, Settings& n) {
         o.tools.ffprobe_path = "/usr/bin/ffprobe";
         n.tools.ffprobe_path = "/opt/bin/ffprobe";
       },
       {"reconfigure_jobs"}},
      {"autostart on",
       [](Settings&, Settings& n) { n.app.autostart = true; },
       {"update_autostart"}},
      {"start minimized while autostart is off",
       [](Settings&, Settings& n) { n.app.start_minimized = true; },
       {}},
      {"start minimized while autostart is on",
       [](Settings& o, Settings& n) {
         // Autostart is on on both sides, so start_minimized is the only difference; switching
         // autostart on in the new value alone would raise the effect by itself.
         o.app.autostart = n.app.autostart = true;
         n.app.start_minimized = true;
       },
       {"update_autostart"}},
      {"folders reordered",
       [](Settings& o, Settings& n) {
         // The same folders with the same switches: the order alone counts as a change.
         o = with_folders({{"/a", true}, {"/b", true}});
         n = with_folders({{"/b", true}, {"/a", true}});
       },
       {"rewatch_folders"}},
      {"folder with a trailing slash",
       [](Settings& o, Settings& n) {
         o = with_folders({{"/Movies", true}});
         n = with_folders({{"/Movies/", true}});
       },
       {}},
      {"folder switched off",
       [](Settings& o, Settings& n) {
         // The path is equal, so the effect can come only from the switch.
         o = with_folders({{"/Movies", true}});
         n = with_folders({{"/Movies", false}});
       },
       {"rewatch_folders"}},
      {"folder added",
       [](Settings& o, Settings& n) {
         o = with_folders({{"/Movies", true}});
         n = with_folders({{"/Movies", true}, {"/Films", true}});
       },
       {"rewatch_folders"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings old_s, new_s;
    c.change(old_s, new_s);
    EXPECT_EQ(raised(diff(old_s, new_s)), c.expect);
    // any() must agree with the list: true exactly when at least one effect is expected.
    EXPECT_EQ(diff(old_s, new_s).any(), !c.expect.empty());
  }
}

// Paths are compared as text, part by part, without asking the file system. Repeated slashes, a
// trailing slash and a "." after the first part are ignored, so "/a/./b" equals "/a/b". A leading
// "." counts, so "./a" differs from "a", and so do letter case and the leading slash. ".." is not
// resolved: "/a/../b" differs from "/b", and if "/a" is a symbolic link they can indeed be
// different places.
TEST(Effects, PathsCompareByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c :
       {Case{"/a/b", "/a/b", true}, Case{"/a//b", "/a/b", true}, Case{"/a/b/", "/a/b", true},
        Case{"/a/./b", "/a/b", true}, Case{"/./a", "/a", true}, Case{"a/.", "a", true},
        Case{"./a", "a", false}, Case{"/a", "a", false}, Case{"/a/B", "/a/b", false},
        Case{"/a/../b", "/b", false}, Case{".", "", false}, Case{"", "", true}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    // Swapped arguments must give the same answer, so the table needs each pair only once.
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace keel::core::settings::effects
