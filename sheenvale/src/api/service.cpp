/*
 * Answers the HTTP requests for enhanced titles around one pipeline that works for one key at a
 * time. handle parses the path and passes it to playlist, init_response, segment, set_look,
 * subtitles or status. A playlist may switch the service to a new key through use_key_locked,
 * while init and segment requests must pass admit_locked. The lock on cond_ guards the key, its
 * description and the counters; methods ending in _locked expect it held, and use_key_locked lets
 * go of it during slow reads. key_serial_ changes with the key, which is how waiting requests
 * notice a switch. A watchdog thread ends the run when requests stop.
 */
#include "sheenvale/api/service.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "sheenvale/api/media_sources.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/gpu/device.hpp"
#include "sheenvale/hdr/agcm.hpp"
#include "sheenvale/interpolate/interpolator.hpp"
#include "sheenvale/plan/fit.hpp"
#include "sheenvale/plan/frame_costs.hpp"
#include "sheenvale/run/bicubic.hpp"
#include "sheenvale/scale/neural_scaler.hpp"

namespace sheenvale {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kBusy = "Another title or setting is playing now.\n";
// How many segments past the one being made a request may wait for before a restart there is
// chosen instead.
constexpr int kReach = 4;

// Taken from the steady clock, so a change of the wall clock cannot make the service look idle.
std::int64_t uptime_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// A result that is not finite becomes 0, as JSON has no number for it.
double rounded(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  double r = std::round(v * f) / f;
  return std::isfinite(r) ? r : 0;
}

// The parts a caller left empty, filled with the worker's own.
ServiceParts with_defaults(ServiceParts parts) {
  if (parts.costs_file.empty()) parts.costs_file = frame_costs_file();
  MediaSources own = media_sources();
  // Each factory is filled by itself, so a caller can replace just one of them.
  if (!parts.sources.pictures) parts.sources.pictures = std::move(own.pictures);
  if (!parts.sources.sound_entry) parts.sources.sound_entry = std::move(own.sound_entry);
  if (!parts.sources.sound) parts.sources.sound = std::move(own.sound);
  return parts;
}

PipelineOptions pipeline_options(const ServiceOptions& o, const ServiceParts& parts) {
  PipelineOptions p{o.seg_sec, o.ahead, o.mbps, "ultrafast"};
  // The callback holds its own copies of the file and chip. It notes the new measurements first,
  // so the costs it returns are read after them.
  p.note_costs = [file = parts.costs_file, chip = parts.chip](std::optional<double> other,
                                                              std::optional<double> encoder) {
    note_frame(file, chip, other, encoder);
    return learned(file, chip);
  };
  return p;
}

// The input text of a title's first part for the ffmpeg tools.
std::string first_input(const StreamInfo& info) {
  if (info.parts.empty()) return {};
  const TitlePart& p = info.parts.front();
  return p.local_path ? *p.local_path : p.url;
}

// Carries the same fields that Key equality compares, so equal keys give equal run keys. The
// values are matched by position and must keep the order of RunKey.
RunKey run_key(const Key& k) {
  return RunKey{k.item,       k.tv,        k.up,      k.fi,     k.fi_first, k.blacks,
                k.hdr,        k.tone.peak, k.quality, k.fx,     k.audio,    k.aac,
                k.max_height, k.abr,       k.seg,     k.src_pq, k.pgs};
}

// Asked per plan: the shader folder's networks can change while the worker runs.
PlanTools plan_tools(const Key& k) {
  PlanTools tools;
  // The support check runs only when interpolation was asked for.
  tools.fi_supported = k.fi && interpolate::Interpolator::supported();
  // The GPU network always reads the wanted time.
  tools.model_takes_time = true;
  tools.on_engine = [](const std::string& network) {
    return NeuralScaler::unit_for(network) == NeuralUnit::NeuralEngine;
  };
  tools.model_size = NeuralScaler::model_size;
  // Without HDR neither the networks are listed nor the GPU device opened. If the device cannot be
  // had, tensor_accelerated keeps its default.
  if (!k.hdr) return tools;
  tools.hdr_networks = Agcm::networks();
  if (auto device = gpu::Device::shared()) {
    tools.tensor_accelerated = (*device)->kind() != gpu::DeviceKind::Cpu;
  }
  return tools;
}

// Audio track, AAC, blacks and tone are not part of the question to the planner; use_key_locked
// deals with them itself.
PlanAsk plan_ask(const Key& k) {
  PlanAsk a;
  a.item = k.item;
  a.hdr = k.hdr;
  a.fi = k.fi;
  a.fi_first = k.fi_first;
  a.fx = k.fx;
  a.up = k.up;
  a.tv = k.tv;
  a.max_height = k.max_height;
  a.abr = k.abr;
  a.seg = k.seg;
  a.src_pq = k.src_pq;
  return a;
}

// The plan's account of the HDR in force: the network and the look's controls.
std::string hdr_phrase(const std::string& network, const ToneParams& tone) {
  // The text must depend on the arguments alone, because use_tone_locked builds the phrase of the
  // old look again to have it exchanged in the plan's account.
  auto whole = [](float v) { return std::to_string(static_cast<long>(std::trunc(v))); };
  return std::string("; HDR10 by Vorelan Auto HDR, ") + hdr_network_description(network) +
         " (peak " + whole(tone.peak) + " nits, strength " + whole(tone.strength) + ", contrast " +
         whole(tone.contrast) + ")";
}

// A name that is neither built in nor a neural method is shown as it stands.
std::string upscaler_description(const std::string& name) {
  if (name == kBicubic) return kBicubicDescription;
  if (name == "bilinear") return "bilinear";
  if (const ScaleMethod m = ScaleMethod::parse(name); m.kind == ScaleMethod::Kind::Neural) {
    return NeuralScaler::description_for(m.name);
  }
  return name;
}

// The subtitle routes' picture of a TV title.
SubtitleTitle subtitle_title(const StreamInfo& info) {
  SubtitleTitle t;
  for (std::size_t i = 0; i < info.parts.size(); ++i) {
    TvPart p;
    p.local_path = info.parts[i].local_path;
    p.url = info.parts[i].url;
    p.offset = i < info.part_offsets.size() ? info.part_offsets[i] : 0;
    t.parts.push_back(std::move(p));
  }
  t.gop = info.gop;
  t.fps_num = static_cast<int>(info.fps_num);
  t.fps_den = static_cast<int>(info.fps_den);
  t.frames = info.frames;
  t.segments = info.segments;
  // Two rates travel together: fps_num and fps_den above are the output's and give the segment
  // lengths, while this one is the source's and places its pictures.
  t.pictures = {static_cast<int>(info.source_fps_num), static_cast<int>(info.source_fps_den)};
  return t;
}

}  // namespace

// The pipeline's options are made from options_ and parts_, so both members have to be initialised
// before pipeline_.
Service::Service(ServiceOptions options, ServiceParts parts)
    : options_(std::move(options)),
      parts_(with_defaults(std::move(parts))),
      pipeline_(pipeline_options(options_, parts_), parts_.sources) {
  text_ = std::make_unique<TextSubtitles>();
  // The routes keep a reference to *text_, so it is made first and must outlive them. The loader
  // goes through tv_info, which takes the lock itself, so the routes must be called without it.
  subtitle_routes_ = std::make_unique<SubtitleRoutes>(
      *text_, [this](const std::string& item) -> tl::expected<SubtitleTitle, EnhanceError> {
        auto info = tv_info(item);
        if (!info) return tl::unexpected(info.error());
        return subtitle_title(*info);
      });
  last_request_ms_ = uptime_ms();
  // Started last, since the loop reads the members set above, among them the time of the last
  // request.
  watchdog_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "watchdog");
    watchdog_loop();
  });
}

Service::~Service() {
  {
    std::lock_guard lock(cond_);
    // Set under the lock, so the watchdog cannot miss it between its check and its wait. The join
    // comes after the lock is released, because the thread needs the lock to wake and leave.
    quit_ = true;
    cv_.notify_all();
  }
  watchdog_.join();
}

// For "/v1/enhanced/abc/seg/12.m4s" the rest is "abc/seg/12.m4s", the item "abc", the sub path
// "seg/12.m4s" and the digits "12". Status is matched before the split, as it has no item.
HTTPResponse Service::handle(const HTTPRequest& request) {
  constexpr std::string_view kPrefix = "/v1/enhanced/";
  const std::string& path = request.path;
  if (path.rfind(kPrefix, 0) != 0) return HTTPResponse::text(404, "not found\n");
  std::string rest = path.substr(kPrefix.size());
  if (rest == "status") return status();
  auto slash = rest.find('/');
  if (slash == std::string::npos) return HTTPResponse::text(404, "not found\n");
  std::string item = rest.substr(0, slash);
  std::string sub = rest.substr(slash + 1);
  if (request.method == "POST") {
    if (sub == "look") return set_look(item, request.query);
    return HTTPResponse::text(405, "GET or HEAD only\n");
  }
  if (item.empty()) return HTTPResponse::text(404, "not found\n");
  Key key = parse_key(item, request.query);
  if (sub == "index.m3u8") {
    // A negative start means that none was asked. "warm" counts by its presence, whatever its
    // value.
    double start = query_double(request.query, "start").value_or(-1);
    if (std::isnan(start)) start = -1;
    return playlist(key, start, request.query.count("warm") > 0);
  }
  if (sub == "init.mp4") return init_response(key);
  if (sub.rfind("subs/", 0) == 0) return subtitles(key, sub.substr(5), request.query);
  constexpr std::string_view kSeg = "seg/";
  constexpr std::string_view kExt = ".m4s";
  // The length must exceed prefix and extension together, so "seg/.m4s" with no digits between
  // them is no match.
  if (sub.rfind(kSeg, 0) == 0 && sub.size() > kSeg.size() + kExt.size() &&
      sub.compare(sub.size() - kExt.size(), kExt.size(), kExt) == 0) {
    std::string digits = sub.substr(kSeg.size(), sub.size() - kSeg.size() - kExt.size());
    bool all =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The digit check comes first because query_int would also take a sign. A number too long for
    // 64 bits gives nothing, and one beyond int is turned away before segment narrows it.
    auto n = all ? query_int(Query{{"n", digits}}, "n") : std::nullopt;
    if (n && *n <= std::numeric_limits<int>::max()) return segment(key, *n);
  }
  return HTTPResponse::text(404, "not found\n");
}

// True for another rung of the ladder being played: same item, segment length and burnt subtitle,
// but some other field differs. The current key itself is not its own sibling.
bool Service::ladder_sibling_locked(const Key& k) const {
  return have_key_ && k.abr >= 1 && key_.abr >= 1 && k.item == key_.item && k.seg == key_.seg &&
         k.pgs == key_.pgs && !(k == key_);
}

// The TV description of a title, fetched once and kept with the ones media requests fetch;
// the lock is not held across the fetch.
tl::expected<StreamInfo, EnhanceError> Service::tv_info(const std::string& item) {
  // The prefix keeps the TV form apart from the plain form of the same item. An item is cut at the
  // first slash, so no plain item can collide with it. use_key_locked builds the same name.
  const std::string cache = "tv/" + item;
  {
    Lock lock(cond_);
    if (auto it = infos_.find(cache); it != infos_.end()) return it->second;
  }
  // Two threads may load the same title at once; both get an answer and the later one stays in the
  // map. A failed load is not kept, so the next request tries again.
  auto info = parts_.load(options_.companion, item, options_.seg_sec, true);
  if (!info) return info;
  Lock lock(cond_);
  infos_[cache] = *info;
  return info;
}

// There is a single slot: a new result replaces the one before, whether or not it was taken.
void ProbeMemo::put(std::string_view input, std::int64_t ordinal, const ProbedTitle& probed) {
  std::lock_guard lock(mu_);
  input_ = input;
  ordinal_ = ordinal;
  kept_ = probed;
}

// Both the input and the ordinal must match; a mismatch leaves the kept result in place. A match
// empties the slot, so each result is handed out once.
std::optional<ProbedTitle> ProbeMemo::take(std::string_view input, std::int64_t ordinal) {
  std::lock_guard lock(mu_);
  if (!kept_ || input != input_ || ordinal != ordinal_) return std::nullopt;
  return std::exchange(kept_, std::nullopt);
}

// Makes key the current one. The work is done on a local copy of the description, and the members
// change only at the end in one stretch under the lock, so an early error leaves the current key
// as it was. After each slow step the lock is taken again and current() asked anew, because
// another request may have finished the same switch meanwhile.
tl::expected<void, EnhanceError> Service::use_key_locked(Lock& lock, const Key& key) {
  // Noted even when the key is already current, which is what keeps the watchdog from ending a run
  // in use.
  last_request_ms_ = uptime_ms();
  auto current = [&] { return have_key_ && key == key_; };
  if (current()) return {};
  std::string cache = key.tv ? "tv/" + key.item : key.item;
  StreamInfo info;
  if (auto it = infos_.find(cache); it != infos_.end()) {
    info = it->second;
  } else {
    lock.unlock();
    auto loaded = parts_.load(options_.companion, key.item, options_.seg_sec, key.tv);
    lock.lock();
    if (!loaded) return tl::unexpected(loaded.error());
    // The map keeps the description as loaded, before any plan is put into it, so another key for
    // the same title starts from unplanned facts.
    infos_[cache] = *loaded;
    info = *loaded;
    if (current()) return {};
    logf("service: " + key.item + ": " + std::to_string(info.width) + "x" +
         std::to_string(info.height) + " " + info.layout + "/" + info.projection + " at " +
         std::to_string(info.fps_num) + "/" + std::to_string(info.fps_den) + " fps, " +
         std::to_string(info.parts.size()) + " parts, " + fmt(1, info.duration_sec) + " s");
  }
  // The sound: another rung of the ladder keeps the one it plays; a TV stream carries the
  // track its client chose.
  if (ladder_sibling_locked(key)) {
    info.sound = info_.sound;
  } else if (key.tv) {
    std::string input = first_input(info);
    lock.unlock();
    auto probed = parts_.probe(input, key.audio);
    lock.lock();
    if (!probed) return tl::unexpected(probed.error());
    if (current()) return {};
    info.sound = probed->sound;
  }
  std::optional<SubtitleBurn> burn;
  // Only a title with a single part gets a picture subtitle burnt in.
  if (key.pgs && info.parts.size() == 1) {
    std::string input = first_input(info);
    lock.unlock();
    burn = parts_.burn(input, *key.pgs, info.width, info.height);
    lock.lock();
    if (current()) return {};
  }
  PlanAsk ask = plan_ask(key);
  if (key.abr > 0) fit_rung(ask, info);
  // Set before the plan and the summary, so both see the sound as it will be carried.
  if (key.aac && info.sound) info.sound->aac_only = true;
  fit_plan(ask, info, options_, learned(parts_.costs_file, parts_.chip), plan_tools(key));
  if (info.sound) info.why += "; sound: " + info.sound->summary();
  info.blacks = key.blacks;
  // The subtitle is drawn before the HDR stage brightens it.
  if (info.hdr && burn) burn->lifted_white = lifted_white(key.tone.curve());
  info.burn = burn;
  if (burn) {
    info.why += "; PGS stream " + std::to_string(burn->ordinal) + " burnt in (canvas " +
                std::to_string(burn->canvas_width) + "x" + std::to_string(burn->canvas_height) +
                ")";
  }
  if (info.hdr) info.why += hdr_phrase(info.hdr_network, key.tone);
  if (have_key_) {
    logf("service: " + key.item + " fi=" + (key.fi ? "1" : "0") + " up=" + key.up + " replaces " +
         key_.item + " fi=" + (key_.fi ? "1" : "0") + " up=" + key_.up);
  }
  key_ = key;
  // Requests that wait in segment or init_response compare this number and give up their result
  // once it has moved.
  key_serial_ += 1;
  live_tone_ = key.tone;
  info_ = info;
  have_key_ = true;
  live_kbps_ = key.rate;
  // No segment has been asked under the new key yet; a look change would then start from segment
  // 0.
  last_asked_ = -1;
  start_segment_ = 0;
  pipeline_.use(run_key(key), info, key.tone);
  pipeline_.set_live_kbps(key.rate);
  cv_.notify_all();
  return {};
}

// Returns nothing when the request may go on, else the refusal. While title A plays, a segment
// request for title B gets 409; only a playlist request can switch to B. Another rung of the same
// ladder is let in and becomes the current key, and with no key held any request is let in.
std::optional<HTTPResponse> Service::admit_locked(Lock& lock, const Key& key) {
  if (have_key_ && !(key == key_) && !ladder_sibling_locked(key)) {
    return HTTPResponse::text(409, kBusy);
  }
  if (auto used = use_key_locked(lock, key); !used) {
    return HTTPResponse::text(503, used.error().text() + "\n");
  }
  return std::nullopt;
}

void Service::note_rate_locked(const Key& key) {
  // Rate 0 means the request named none, so the rate in force stays.
  if (key.rate >= 1 && key.rate != live_kbps_) {
    logf("service: rate " + std::to_string(key.rate) +
         " kbit/s from the next segment started (was " + std::to_string(live_kbps_) + ")");
    live_kbps_ = key.rate;
    pipeline_.set_live_kbps(key.rate);
  }
}

void Service::use_tone_locked(const ToneParams& tone) {
  // An unchanged look must not restart the run, since playlist requests come through here as well.
  if (tone == live_tone_) return;
  // The plan's account says which look is in force.
  if (info_.hdr) {
    // Has to come before live_tone_ is overwritten, as the old phrase is built from it.
    pipeline_.retell(hdr_phrase(info_.hdr_network, live_tone_),
                     hdr_phrase(info_.hdr_network, tone));
  }
  live_tone_ = tone;
  // The segment the player shows keeps its look; everything after it is made again.
  const bool held = pipeline_.set_tone(tone, last_asked_);
  if (!pipeline_.status().running) return;
  // With segment 7 asked last, the run starts again from 8 if 7 is held and from 7 if not. Before
  // the first request last_asked_ is -1, which gives 0.
  const int from = std::max(held ? last_asked_ + 1 : last_asked_, 0);
  if (from < info_.segments) {
    restart_locked(from, "the picture controls changed");
  } else {
    // The last segment is already held, so nothing is left to make in the new look.
    pipeline_.halt();
    cv_.notify_all();
  }
}

// A gop of 48 at 24000/1001 gives 48 × 1001 / 24000 = 2.002 s. Without a rate it is 1, so that
// callers can divide by it.
double Service::segment_seconds() const {
  return info_.fps_num > 0 ? static_cast<double>(info_.gop) * info_.fps_den / info_.fps_num : 1;
}

void Service::restart_locked(int segment, const std::string& why) {
  // reach_locked relies on this: the new run makes nothing before it.
  start_segment_ = segment;
  restarts_ += 1;
  logf("service: run from segment " + std::to_string(segment) + " (" +
       fmt(1, segment * segment_seconds()) + " s): " + why);
  pipeline_.start(segment);
  cv_.notify_all();
}

// Tells whether the current run will soon give segment n, so that waiting beats a restart. With a
// gop of 48 and next frame 500 the run is at segment 10, and 9 to 14 are in reach. The one behind
// is included because its frames may be counted before it can be handed out.
bool Service::reach_locked(int n, const RunStatus& run) const {
  if (!run.running || n < start_segment_) return false;
  const std::int64_t c = run.next_frame / std::max(info_.gop, 1);
  return n >= c - 1 && n <= c + kReach;
}

HTTPResponse Service::playlist(const Key& key, double start, bool warm) {
  Lock lock(cond_);
  // A player may fetch the playlists of several rungs while one plays. A sibling therefore gets
  // its text from the current description and neither switches the key nor moves the run.
  bool sibling = ladder_sibling_locked(key);
  if (!sibling) {
    if (auto used = use_key_locked(lock, key); !used) {
      return HTTPResponse::text(503, used.error().text() + "\n");
    }
    // A warm request leaves the look in force alone.
    if (!warm) use_tone_locked(key.tone);
    note_rate_locked(key);
  }
  const StreamInfo& info = info_;
  std::string q = carried_query(key);
  double seg_len = segment_seconds();
  // Rounded to the nearest second, at least 1: segments of 2.002 s give 2.
  long long target = std::max<long long>(1, std::llround(seg_len));
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                    "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                    "#EXT-X-INDEPENDENT-SEGMENTS\n";
  if (start >= 0) {
    double length =
        info.fps_num > 0 ? static_cast<double>(info.frames) * info.fps_den / info.fps_num : 0;
    // The start stays at least 0.1 s before the end, or at 0 for a shorter title; an infinite
    // start is caught here too.
    double limit = std::max(0.0, length - 0.1);
    start = std::min(start, limit);
    out += "#EXT-X-START:TIME-OFFSET=" + fmt(3, start) + ",PRECISE=YES\n";
    if (!sibling && info.segments > 0) {
      // With segments of 2.002 s a start of 61 s falls into segment 30. The clamp is done in
      // double, before the cast to int.
      int s = static_cast<int>(
          std::clamp(std::floor(start / seg_len), 0.0, static_cast<double>(info.segments - 1)));
      // Recorded as if the segment had been asked, so a look change before the first segment
      // request starts from here.
      last_asked_ = s;
      // A run whose segments already hold the start is kept, with the work behind the player.
      if (!pipeline_.holds(s) && !reach_locked(s, pipeline_.status())) {
        restart_locked(s, "playlist start");
      }
      pipeline_.want(s);
    }
  }
  out += "#EXT-X-MAP:URI=\"init.mp4" + q + "\"\n";
  char len[64];
  for (int i = 0; i < info.segments; ++i) {
    std::int64_t first = static_cast<std::int64_t>(i) * info.gop;
    // The last segment may be short: 1000 frames with a gop of 48 make 21 segments, the last with
    // 40 frames, which is 1.668333 s at 24000/1001.
    std::int64_t count = std::min<std::int64_t>(info.gop, info.frames - first);
    std::snprintf(len, sizeof len, "%.6f",
                  static_cast<double>(count) * info.fps_den / std::max(info.fps_num, 1u));
    out += "#EXTINF:" + std::string(len) + ",\nseg/" + std::to_string(i) + ".m4s" + q + "\n";
  }
  out += "#EXT-X-ENDLIST\n";
  return HTTPResponse::text(200, out, "application/vnd.apple.mpegurl");
}

HTTPResponse Service::init_response(const Key& key) {
  Lock lock(cond_);
  if (auto refused = admit_locked(lock, key)) return *refused;
  // The wait below runs without the lock. If the key changes meanwhile, the init segment may
  // belong to another stream, so it is handed out only while the number is the same.
  std::uint64_t serial = key_serial_;
  lock.unlock();
  auto init = pipeline_.init_segment(init_wait);
  lock.lock();
  if (init && key_serial_ == serial) return HTTPResponse::text(200, *init, "video/mp4");
  RunStatus run = pipeline_.status();
  if (!run.last_error.empty()) return HTTPResponse::text(503, run.last_error + "\n");
  return HTTPResponse::text(503, "The Mac is still preparing this title.\n");
}

HTTPResponse Service::segment(const Key& key, long long n64) {
  Lock lock(cond_);
  if (auto refused = admit_locked(lock, key)) return *refused;
  // Checked after admission, which can replace info_ when a sibling takes over.
  if (n64 < 0 || n64 >= info_.segments) return HTTPResponse::text(404, "no such segment\n");
  int n = static_cast<int>(n64);
  note_rate_locked(key);
  last_asked_ = n;
  // A segment made for a faster link than the player has now is made again at its rate.
  const bool dropped = pipeline_.ask(n);
  RunStatus run = pipeline_.status();
  bool restarted = false;
  Clock::time_point restart_time;
  // A zero wait only looks. It comes after ask, so a segment that ask has just dropped is not
  // found here.
  if (auto held = pipeline_.segment(n, std::chrono::milliseconds(0))) {
    pipeline_.want(n);
    return HTTPResponse::text(200, *held, "video/mp4");
  }
  // A dropped segment needs a restart even when it is within reach, since the run has already gone
  // past it.
  if (dropped || !reach_locked(n, run)) {
    std::string why = "segment " + std::to_string(n) + " asked, ";
    why += dropped       ? "its rate fell"
           : run.running ? "making " + std::to_string(run.next_frame / std::max(info_.gop, 1))
                         : "none running";
    restart_locked(n, why);
    restarted = true;
    restart_time = Clock::now();
  }
  pipeline_.want(n);
  std::uint64_t serial = key_serial_;
  // Read after a possible restart, so it names the run that this request waits for.
  std::uint64_t generation = pipeline_.serial();
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (key_serial_ != serial) return HTTPResponse::text(409, kBusy);
    // The wait goes in slices of 50 ms without the lock, so other requests and the watchdog can
    // proceed and a switch of the key is noticed soon.
    lock.unlock();
    auto slice = Clock::now();
    auto got = pipeline_.segment(n, std::chrono::milliseconds(50));
    // Between runs the pipeline answers at once; keep the slice so the wait does not spin.
    if (!got) std::this_thread::sleep_until(slice + std::chrono::milliseconds(50));
    run = pipeline_.status();
    std::uint64_t now_generation = pipeline_.serial();
    lock.lock();
    // Asked again before the segment is used, because it may have been made for the key that took
    // over during the slice.
    if (key_serial_ != serial) return HTTPResponse::text(409, kBusy);
    if (got) {
      // Only the request that caused the restart measures the start-up time; others that wait for
      // the same segment do not overwrite it.
      if (restarted) {
        startup_ms_ =
            std::chrono::duration<double, std::milli>(Clock::now() - restart_time).count();
        logf("service: segment " + std::to_string(n) + " ready " +
             std::to_string(static_cast<long long>(startup_ms_)) + " ms after the restart");
      }
      return HTTPResponse::text(200, *got, "video/mp4");
    }
    // An error counts only if the run is the one seen a slice ago. After a restart by another
    // request the wait goes on with the new run.
    if (now_generation == generation && !run.run_error.empty()) {
      return HTTPResponse::text(503, run.run_error + "\n");
    }
    generation = now_generation;
    if (Clock::now() >= deadline) {
      return HTTPResponse::text(503, "The Mac is still making this part.\n");
    }
  }
}

// Changes the look of the title being played without a new key. A control missing from the query
// keeps its present value, so "con=120" alone changes only the contrast. A title without HDR
// answers ok and nothing changes.
HTTPResponse Service::set_look(const std::string& item, const Query& query) {
  Lock lock(cond_);
  if (!have_key_ || item != key_.item) return HTTPResponse::text(409, kBusy);
  last_request_ms_ = uptime_ms();
  if (key_.hdr) {
    auto number = [&](const char* name, double fallback, double lo, double hi) {
      auto v = query_int(query, name);
      return std::clamp(v ? static_cast<double>(*v) : std::trunc(fallback), lo, hi);
    };
    ToneParams tone;
    tone.middle_grey = number("mid", live_tone_.middle_grey, 10, 100);
    tone.contrast = number("con", live_tone_.contrast, 0, 200);
    tone.saturation = number("sat", live_tone_.saturation * 100, 0, 200) / 100;
    tone.strength = number("str", live_tone_.strength, 0, 100);
    // The peak is not read from the query, because it is part of the key and the run is bound to
    // it.
    double peak = std::trunc(live_tone_.peak);
    tone.peak = peak < 1 ? 406 : std::clamp(peak, 400.0, 1400.0);
    use_tone_locked(tone);
  }
  return HTTPResponse::text(200, "ok\n");
}

// Takes no lock and admits no key, so subtitles of any title are served while another one plays.
// Such a request does not count for the watchdog either.
HTTPResponse Service::subtitles(const Key& key, const std::string& rest, const Query& query) {
  SubtitleKey sk;
  sk.item = key.item;
  sk.quality = key.quality;
  sk.hdr = key.hdr;
  sk.saturation = key.tone.saturation;
  sk.contrast = key.tone.contrast;
  sk.middle_grey = key.tone.middle_grey;
  sk.peak = key.tone.peak;
  sk.up = key.up;
  sk.blacks = key.blacks;
  sk.tv = key.tv;
  sk.audio = key.audio;
  sk.aac = key.aac;
  sk.max_height = key.max_height;
  sk.abr = key.abr;
  sk.seg = key.seg;
  sk.src_pq = key.src_pq;
  sk.pgs = key.pgs;
  return subtitle_routes_->subtitles(sk, rest, query);
}

// Does not touch the time of the last request, so polling the status cannot keep an idle run
// alive.
HTTPResponse Service::status() {
  Lock lock(cond_);
  RunStatus run = pipeline_.status();
  const StreamInfo& info = info_;
  nlohmann::json j;
  // -1 says that no black floor is known.
  j["black_floor"] = run.black_floor ? rounded(*run.black_floor, 3) : -1.0;
  j["black_lift"] = run.black_floor ? rounded(run.black_lift, 3) : 0.0;
  j["blacks"] = have_key_ && info.blacks && run.blacks_off.empty();
  j["capacity_fps"] = rounded(run.capacity_fps, 2);
  j["encoding_fps"] = rounded(run.encoding_fps, 2);
  j["fi"] = have_key_ && info.interpolate;
  j["fps"] = rounded(info.fps, 3);
  j["frc_ms"] = rounded(run.frc_ms, 2);
  j["hdr"] = key_.hdr;
  // What the run changed of the plan (the adapter's moves, an HDR network that did not load)
  // is the pipeline's.
  const bool hdr_used = have_key_ && run.hdr;
  j["hdr_lift"] = hdr_used ? nlohmann::json("Vorelan Auto HDR (light network)") : nullptr;
  j["hdr_ms"] = rounded(run.hdr_ms, 2);
  j["hdr_network"] = hdr_used ? nlohmann::json(run.hdr_network) : nullptr;
  j["hdr_used"] = hdr_used;
  j["height"] = info.height;
  j["in_between"] = run.in_between;
  j["in_between_on"] = have_key_ && info.interpolate && !run.repeat_frames;
  j["init_ready"] = run.init_ready;
  j["item"] = have_key_ ? nlohmann::json(key_.item) : nlohmann::json(nullptr);
  j["last_error"] =
      run.last_error.empty() ? nlohmann::json(nullptr) : nlohmann::json(run.last_error);
  j["mbps"] = rounded(run.mbps, 1);
  j["out_height"] = info.out_height;
  j["out_width"] = info.out_width;
  j["q"] = key_.quality;
  j["rate_kbps"] = live_kbps_;
  // Above 1 the encoder is faster than playback: 36 frames a second for a 24 fps stream give 1.5.
  j["realtime_factor"] = have_key_ && info.fps > 0 ? rounded(run.encoding_fps / info.fps, 3) : 0.0;
  j["repeated"] = run.repeated;
  j["requested"] = last_asked_;
  j["restarts"] = restarts_;
  j["running"] = run.running;
  j["segment"] = have_key_ ? run.next_frame / std::max(info.gop, 1) : 0;
  j["segments_held"] = run.segments_held;
  j["sound"] =
      have_key_ && info.sound ? nlohmann::json(info.sound->summary()) : nlohmann::json(nullptr);
  j["start_segment"] = start_segment_;
  j["startup_ms"] = std::round(startup_ms_);
  j["tv"] = have_key_ && key_.tv;
  j["up_ms"] = rounded(run.up_ms, 2);
  j["upscale"] = have_key_ && !run.upscaler.empty();
  j["upscaler"] = have_key_ && !run.upscaler.empty()
                      ? nlohmann::json(upscaler_description(run.upscaler))
                      : nlohmann::json(nullptr);
  j["why"] = !have_key_               ? ""
             : run.blacks_off.empty() ? run.why
                                      : run.why + "; no deepen blacks: " + run.blacks_off;
  j["width"] = info.width;
  std::string body;
  try {
    // dump throws when a string is not valid UTF-8, which a file or error text can cause; the
    // client then still gets valid JSON.
    body = j.dump() + "\n";
  } catch (...) {
    body = "{}\n";
  }
  return HTTPResponse::text(200, body, "application/json");
}

void Service::watchdog_loop() {
  Lock lock(cond_);
  while (!quit_) {
    // The wait releases the lock. A notify or a spurious wake-up merely brings the checks below
    // forward.
    cv_.wait_for(lock, parts_.watchdog_tick);
    if (quit_) return;
    auto idle = std::chrono::milliseconds(uptime_ms() - last_request_ms_);
    if (have_key_ && idle > parts_.idle) {
      logf("service: no request for " + std::to_string(parts_.idle.count() / 1000) +
           " s: run stopped, segments dropped");
      pipeline_.stop();
      // key_ stays, but without this flag it matches nothing: the next request may bring any key,
      // and even the same one is set up afresh. The new serial ends waits still open.
      have_key_ = false;
      key_serial_ += 1;
      cv_.notify_all();
    }
  }
}

}  // namespace sheenvale
