/*
 * Runs ffmpeg to turn a title's sound into fragmented MP4, cuts that into timed samples and hands
 * them out by tick span. Bytes go from the child process through read_boxes into a SoundFragments
 * parser, and pump queues the samples once they are placed on the title's clock. SoundReader does
 * this on its own thread, part after part, and puts silence where a part broke. The queue, the
 * reached and taken ticks, the failure and the running child are shared under mu_. Through cv_,
 * new sound wakes take, and take wakes a reader that is holding back. Spans must be asked for in
 * rising order, since take discards earlier samples.
 */
#include "sheenvale/ffmpeg/sound_reader.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "sheenvale/base/log.hpp"
#include "sheenvale/mp4/mp4_track.hpp"

namespace sheenvale {
namespace {

// Big-endian reads that give nothing past the end.
std::optional<std::uint32_t> be32(std::string_view d, std::uint64_t at) {
  if (at + 4 > d.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
// A value with either half out of reach counts as missing, so no caller sees half a number.
std::optional<std::uint64_t> be64(std::string_view d, std::uint64_t at) {
  auto hi = be32(d, at);
  auto lo = be32(d, at + 4);
  if (!hi || !lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

// pump passes this with the other limit left empty: how long a run lasts depends on the title and
// on how fast take is called, so no fixed total would fit.
constexpr auto kSoundStallLimit = std::chrono::milliseconds(60000);

}  // namespace

// Here start is local to the part, not to the title. Options ahead of the input act on reading, so
// -ss seeks in the source; behind it, ffmpeg would read and throw away everything up to start.
tl::expected<std::vector<std::string>, EnhanceError> sound_arguments(const SoundPlan& plan,
                                                                     const TvPart& part,
                                                                     double start,
                                                                     std::optional<double> length) {
  auto input = input_arguments(part);
  if (!input) return tl::unexpected(input.error());
  std::vector<std::string> a{"-hide_banner", "-nostdin", "-loglevel", "error"};
  if (start > 0) a.insert(a.end(), {"-ss", fmt(6, start)});
  if (length) a.insert(a.end(), {"-t", fmt(3, *length)});
  // Keeps the source's own times, shifted so the part begins at 0. Without this a run started at
  // 20 s would count from about 0, and read_part, which adds just the part's offset, would place
  // the sound 20 s early.
  a.insert(a.end(), {"-copyts", "-start_at_zero"});
  a.insert(a.end(), input->begin(), input->end());
  a.insert(a.end(), {"-map", "0:a:" + std::to_string(plan.ordinal), "-vn", "-sn", "-dn",
                     "-map_chapters", "-1", "-map_metadata", "-1"});
  auto codec = plan.codec_arguments();
  a.insert(a.end(), codec.begin(), codec.end());
  // A pipe cannot be rewound to complete a header, so the MP4 is written in fragments of about
  // half a second (500000 microseconds). Negative times stay as they are, because lifting them to
  // 0 would shift the sound by its priming delay.
  a.insert(a.end(),
           {"-avoid_negative_ts", "disabled", "-f", "mp4", "-movflags",
            "delay_moov+default_base_moof+frag_discont", "-frag_duration", "500000", "pipe:1"});
  return a;
}

tl::expected<std::vector<std::string>, EnhanceError> silence_arguments(const SoundPlan& plan,
                                                                       double seconds) {
  // The lavfi source never ends by itself; -t is what stops this run.
  std::vector<std::string> a{"-hide_banner", "-nostdin",
                             "-loglevel",    "error",
                             "-f",           "lavfi",
                             "-i",           "anullsrc=r=48000:cl=stereo",
                             "-t",           fmt(3, std::max(seconds, 0.0))};
  // Generated silence has no packets to copy, so a copying plan needs a real encoder here. The
  // names copies() lets through (aac, ac3, eac3) are also ffmpeg encoder names, which is why
  // plan.codec can be passed as it stands.
  if (plan.copies()) {
    // The copied sound's own codec and layout, made here.
    a.insert(a.end(), {"-c:a", plan.codec, "-ac", std::to_string(plan.channels), "-ar", "48000"});
  } else {
    auto codec = plan.codec_arguments();
    a.insert(a.end(), codec.begin(), codec.end());
  }
  a.insert(a.end(), {"-f", "mp4", "-movflags", "delay_moov+default_base_moof+frag_discont",
                     "-frag_duration", "500000", "pipe:1"});
  return a;
}

// Boxes must come in stream order: moov sets the defaults, moof queues times and sizes in
// pending_, and the next mdat supplies the bytes. Samples are laid out from the first byte of the
// mdat without consulting data offsets, which fits a command that maps a single stream.
void SoundFragments::take(std::string_view type, std::string_view body,
                          const std::function<void(std::vector<CutSample>)>& receive) {
  if (type == "moov") {
    parse_moov(body);
  } else if (type == "moof") {
    parse_moof(body);
  } else if (type == "mdat") {
    std::vector<CutSample> cut;
    std::uint64_t at = 0;
    for (const auto& p : pending_) {
      // Sizes 300, 200 and 400 against a 600-byte body give two samples, at 0 and 300; the third
      // would end at 900 and is dropped.
      if (at + p.size > body.size()) break;
      cut.push_back({p.start, p.duration, std::string(body.substr(at, p.size))});
      at += p.size;
    }
    // Cleared even after a short body, or leftover entries would claim bytes of the next mdat.
    pending_.clear();
    if (!cut.empty()) receive(std::move(cut));
  }
}

void SoundFragments::parse_moov(std::string_view d) {
  // Duration and size follow three four-byte fields, hence 12 and 16. Cutting d at the box's end
  // keeps a short box from being read into its neighbour while offsets still count from the start
  // of d.
  if (auto trex = child(d, {"mvex", "trex"})) {
    default_duration_ = be32(d.substr(0, trex->second), trex->first + 12).value_or(0);
    default_size_ = be32(d.substr(0, trex->second), trex->first + 16).value_or(0);
  }
  auto trak = child(d, {"trak"});
  if (!trak) return;
  if (auto mdhd = child(d, {"mdia", "mdhd"}, trak->first, trak->second)) {
    std::string_view box = d.substr(0, mdhd->second);
    // Version 1 stores the two dates before the timescale in 8 bytes each instead of 4, which
    // moves it from 12 to 20.
    bool v1 = mdhd->first < box.size() && static_cast<unsigned char>(box[mdhd->first]) == 1;
    if (auto ts = be32(box, mdhd->first + (v1 ? 20 : 12)); ts && *ts > 0) timescale_ = *ts;
  }
  if (auto stsd = child(d, {"mdia", "minf", "stbl", "stsd"}, trak->first, trak->second)) {
    std::uint64_t from = stsd->first;
    std::uint64_t to = stsd->second;
    // Eight bytes of version, flags and entry count, then at least the 8-byte header of the first
    // entry. The entry is kept whole, its own size and type included.
    if (to - from >= 16) {
      auto size = be32(d, from + 8);
      if (size && *size >= 8 && from + 8 + *size <= to)
        entry_ = std::string(d.substr(from + 8, *size));
    }
  }
}

// Queues one fragment's samples without their bytes. Times start at tfdt and grow by each
// duration; a value comes from the trun entry if present, else from tfhd, else from the moov
// defaults.
void SoundFragments::parse_moof(std::string_view d) {
  auto traf = child(d, {"traf"});
  if (!traf) return;
  auto tfhd = child(d, {"tfhd"}, traf->first, traf->second);
  auto tfdt = child(d, {"tfdt"}, traf->first, traf->second);
  if (!tfhd || !tfdt) return;
  std::string_view h = d.substr(0, tfhd->second);
  std::uint32_t flags = be32(h, tfhd->first).value_or(0) & 0xffff;
  std::uint64_t at = tfhd->first + 8;
  // Optional tfhd fields are packed without gaps, so the ones not used here must still be stepped
  // over to find the duration and size.
  if (flags & 0x1) at += 8;
  if (flags & 0x2) at += 4;
  std::uint32_t duration = default_duration_;
  std::uint32_t size = default_size_;
  if (flags & 0x8) {
    duration = be32(h, at).value_or(duration);
    at += 4;
  }
  if (flags & 0x10) size = be32(h, at).value_or(size);
  std::string_view t = d.substr(0, tfdt->second);
  bool v1 = tfdt->first < t.size() && static_cast<unsigned char>(t[tfdt->first]) == 1;
  std::optional<std::uint64_t> decode =
      v1 ? be64(t, tfdt->first + 4) : std::optional<std::uint64_t>(be32(t, tfdt->first + 4));
  if (!decode) return;
  // A version 1 time is signed: the first fragment of AAC starts before 0 by its priming
  // delay (-1024), which must not read as a time near 2^64.
  std::int64_t running = static_cast<std::int64_t>(*decode);
  for (const auto& box : boxes(d, traf->first, traf->second)) {
    if (box.type != "trun") continue;
    std::string_view r = d.substr(0, box.end);
    auto word = be32(r, box.start);
    auto count = be32(r, box.start + 4);
    if (!word || !count) continue;
    std::uint32_t f = *word & 0xffffff;
    std::uint64_t p = box.start + 8;
    if (f & 0x1) p += 4;
    if (f & 0x4) p += 4;
    // Every entry holds just the fields flagged in f, in this fixed order. With 0x100 and 0x200
    // set an entry takes 8 bytes; with neither, p stays put and all samples share the defaults.
    for (std::uint32_t i = 0; i < *count; ++i) {
      std::uint32_t dur = duration;
      std::uint32_t sz = size;
      if (f & 0x100) {
        auto v = be32(r, p);
        if (!v) break;  // a count larger than the box holds
        dur = *v;
        p += 4;
      }
      if (f & 0x200) {
        auto v = be32(r, p);
        if (!v) break;
        sz = *v;
        p += 4;
      }
      if (f & 0x400) p += 4;
      if (f & 0x800) p += 4;
      if (p > box.end) break;
      pending_.push_back({running, dur, sz});
      running += dur;
      // Without per-sample fields a count is not bounded by the box; the mdat bounds it.
      if (pending_.size() > kMaxSamples) break;
    }
  }
}

// Splits the output into top-level boxes until it ends, breaks or receive returns false. Output
// ending where a header should start is the normal end; ending inside a box is Broken.
BoxesEnd read_boxes(Child& c,
                    const std::function<bool(std::string_view, std::string_view)>& receive) {
  for (;;) {
    auto head = c.read(8);
    if (!head) return BoxesEnd::Output;
    std::uint64_t size = *be32(*head, 0);
    std::uint64_t header = 8;
    // Size 1 means the real size follows as 64 bits, making the header 16 bytes. Size 0, which MP4
    // uses for a box running to the end of the file, falls under the check below and is Broken.
    if (size == 1) {
      auto large = c.read(8);
      if (!large) return BoxesEnd::Broken;
      size = *be64(*large, 0);
      if (size <= 15) return BoxesEnd::Broken;
      header = 16;
    } else if (size < 8) {
      return BoxesEnd::Broken;
    }
    // Checked before reading, so a damaged size cannot ask for a huge buffer. The subtraction
    // cannot wrap, as size is at least header by now.
    if (size - header > kMaxSoundBox) return BoxesEnd::Broken;
    auto body = c.read(static_cast<std::size_t>(size - header));
    if (!body) return BoxesEnd::Broken;
    std::string type;
    for (int i = 4; i < 8; ++i) {
      unsigned char ch = static_cast<unsigned char>((*head)[static_cast<std::size_t>(i)]);
      if (ch > 0x7f) {
        type = "????";
        break;
      }
      type.push_back(static_cast<char>(ch));
    }
    if (!receive(type, *body)) return BoxesEnd::Receiver;
  }
}

// Runs the same command as playback on the first second, so the description matches what
// SoundReader will deliver. Reading stops at the first moov with an entry; the samples are not
// needed.
tl::expected<std::string, EnhanceError> sound_sample_entry(const SoundPlan& plan,
                                                           const TvPart& part) {
  auto tool = ffmpeg_tool("ffmpeg");
  if (!tool) return tl::unexpected(EnhanceError(std::string(kNoFfmpeg)));
  auto args = sound_arguments(plan, part, 0, 1.0);
  if (!args) return tl::unexpected(args.error());
  auto child = Child::start(*tool, std::move(*args), {kProbeTimeLimit, std::nullopt});
  if (!child) return tl::unexpected(child.error());
  SoundFragments parser;
  read_boxes(**child, [&](std::string_view type, std::string_view body) {
    parser.take(type, body, [](std::vector<CutSample>) {});
    return !parser.sample_entry();
  });
  if (parser.sample_entry()) return *parser.sample_entry();
  (*child)->finish();
  return tl::unexpected(
      EnhanceError("ffmpeg gave no sound description: " + (*child)->last_error()));
}

// A timescale of half kSoundRate gives a scale of 2: start 500 and base 1000 become tick 2000.
// Each start is rounded by itself, so rounding errors do not add up along the part.
std::vector<SoundSample> SoundReader::to_ticks(std::vector<CutSample> cut, std::uint32_t timescale,
                                               std::int64_t base_tick) {
  const double scale = static_cast<double>(kSoundRate) / (timescale > 0 ? timescale : kSoundRate);
  std::vector<SoundSample> out;
  out.reserve(cut.size());
  for (auto& c : cut) {
    SoundSample s;
    s.tick = base_tick + std::llround(scale * static_cast<double>(c.start));
    double d = std::round(scale * c.duration);
    s.duration = d >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(d);
    s.data = std::move(c.data);
    out.push_back(std::move(s));
  }
  return out;
}

// The thread uses this object from its first step, so taken_tick_ is set before it starts; pump
// measures its lead from that tick.
SoundReader::SoundReader(std::vector<TvPart> parts, SoundPlan plan, double start_seconds)
    : parts_(std::move(parts)), plan_(std::move(plan)) {
  taken_tick_ = std::llround(start_seconds * kSoundRate);
  thread_ = std::thread([this, start_seconds] {
    pthread_setname_np(pthread_self(), "sound");
    run(start_seconds);
  });
}

// Stopping comes first: the thread may be asleep in pump or blocked on ffmpeg, and the join would
// then not return.
SoundReader::~SoundReader() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void SoundReader::stop() {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taken out under the lock but cancelled outside it, so the reader is not kept from mu_
    // meanwhile. pump registers its child under the same lock after testing stopped_, so a child
    // started during a stop is not missed.
    child = std::move(child_);
  }
  if (child) child->cancel();
  cv_.notify_all();
}

void SoundReader::fail(EnhanceError error) {
  std::lock_guard lock(mu_);
  if (!stopped_) failure_ = std::move(error);
  finished_ = true;
  cv_.notify_all();
}

// Body of the reader thread. Only the first part starts in its middle; later ones start at 0. A
// broken last part gets no silence, as no next offset bounds it, and its failure stays for take to
// report.
void SoundReader::run(double start) {
  if (!ffmpeg_tool("ffmpeg")) return fail(EnhanceError(std::string(kNoFfmpeg)));
  if (parts_.empty()) {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
    return;
  }
  std::size_t first = part_for_time(parts_, start);
  for (std::size_t p = first; p < parts_.size(); ++p) {
    double local = p == first ? std::max(start - parts_[p].offset, 0.0) : 0.0;
    auto read = read_part(p, local);
    if (read == PartRead::End) return;
    if (read == PartRead::Broken && p + 1 < parts_.size()) {
      std::int64_t from = 0;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        logf("sound: part " + std::to_string(p + 1) + " is silent (" +
             (failure_ ? failure_->text() : std::string()) + "); the sound goes on with part " +
             std::to_string(p + 2));
        // Silence begins where sound really ended: for a part at 100 s entered 20 s in, that is
        // 120 s if nothing came, or 150 s if samples had reached that far.
        from = std::max<std::int64_t>(reached_tick_,
                                      std::llround((parts_[p].offset + local) * kSoundRate));
      }
      // Players follow the track's times: the part's span is silence, not a gap.
      if (fill_silence(from, std::llround(parts_[p + 1].offset * kSoundRate)) == PartRead::End) {
        return;
      }
    }
  }
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

// Silent samples of the stream's codec and layout, back to back over [from, to). Silence that
// cannot be made leaves the span empty and the part's failure standing.
SoundReader::PartRead SoundReader::fill_silence(std::int64_t from, std::int64_t to) {
  if (to <= from) return PartRead::Whole;
  auto tool = ffmpeg_tool("ffmpeg");
  auto args = silence_arguments(plan_, static_cast<double>(to - from) / kSoundRate);
  if (!tool || !args) return PartRead::Whole;
  std::int64_t next = from;
  auto place = [&](std::vector<CutSample> cut, std::uint32_t timescale) {
    std::vector<SoundSample> out;
    for (auto& s : to_ticks(std::move(cut), timescale, 0)) {
      // Own times are replaced so the samples join up exactly. The last may run past the end:
      // 1024-tick samples over [0, 2500) land at 0, 1024 and 2048, ending at 3072.
      if (next >= to) break;
      s.tick = next;
      next += s.duration;
      out.push_back(std::move(s));
    }
    return out;
  };
  std::optional<EnhanceError> not_started;
  auto read = pump(
      *tool, std::move(*args), place, [&] { return next < to; }, not_started);
  if (read == PartRead::Broken || read == PartRead::Failed) {
    logf("sound: no silence for the span from " + fmt(2, static_cast<double>(from) / kSoundRate) +
         " s to " + fmt(2, static_cast<double>(to) / kSoundRate) + " s");
  }
  return read == PartRead::End ? PartRead::End : PartRead::Whole;
}

// One part's sound; a part that cannot be read leaves its span to silence and the next part
// is read, while a reader that cannot run ffmpeg at all (or was stopped) ends.
SoundReader::PartRead SoundReader::read_part(std::size_t index, double local_start) {
  auto tool = ffmpeg_tool("ffmpeg");
  if (!tool) {
    fail(EnhanceError(std::string(kNoFfmpeg)));
    return PartRead::End;
  }
  auto args = sound_arguments(plan_, parts_[index], local_start, std::nullopt);
  if (!args) {
    fail(args.error());
    return PartRead::End;
  }
  const std::int64_t base = std::llround(parts_[index].offset * kSoundRate);
  auto place = [base](std::vector<CutSample> cut, std::uint32_t timescale) {
    return to_ticks(std::move(cut), timescale, base);
  };
  std::optional<EnhanceError> not_started;
  PartRead read = pump(
      *tool, std::move(*args), place, [] { return true; }, not_started);
  if (read == PartRead::Failed) {
    fail(std::move(*not_started));
    return PartRead::End;
  }
  return read;
}

// Runs one ffmpeg and keeps the samples of its fragmented MP4 as `place` times them, while
// `wanted` holds. Failed: ffmpeg did not start, and `not_started` says why.
SoundReader::PartRead SoundReader::pump(
    const std::string& tool, std::vector<std::string> args,
    const std::function<std::vector<SoundSample>(std::vector<CutSample>, std::uint32_t)>& place,
    const std::function<bool()>& wanted, std::optional<EnhanceError>& not_started) {
  auto started = Child::start(tool, std::move(args), {std::nullopt, kSoundStallLimit});
  if (!started) {
    not_started = started.error();
    return PartRead::Failed;
  }
  std::shared_ptr<Child> child = std::move(*started);
  {
    std::lock_guard lock(mu_);
    // A stop that came before child_ was set had nothing to cancel, so it has to be noticed here.
    if (stopped_) return PartRead::End;
    child_ = child;
  }
  SoundFragments parser;
  auto handle = [&](std::vector<CutSample> cut) {
    auto ticks = place(std::move(cut), parser.timescale());
    std::unique_lock lock(mu_);
    // Sound again after a part that failed: that failure no longer explains a silence.
    if (!ticks.empty()) failure_.reset();
    for (auto& s : ticks) {
      // Updated for the whole batch before the wait below, so the queue can pass the permitted
      // lead by up to one fragment.
      reached_tick_ = s.tick + s.duration;
      samples_.push_back(std::move(s));
    }
    cv_.notify_all();
    // Holding back here leaves ffmpeg waiting on its pipe until the stream catches up.
    cv_.wait(lock, [&] { return stopped_ || reached_tick_ <= taken_tick_ + ahead_ticks_; });
  };
  bool enough = false;
  BoxesEnd how = read_boxes(*child, [&](std::string_view type, std::string_view body) {
    parser.take(type, body, handle);
    // handle has returned and released mu_ by now, so the lock can be taken again.
    enough = !wanted();
    std::lock_guard lock(mu_);
    return !stopped_ && !enough;
  });
  {
    std::lock_guard lock(mu_);
    if (stopped_) return PartRead::End;
  }
  std::optional<EnhanceError> broken;
  // The run was cut off on purpose, so its exit status is not looked at and the result is Whole.
  if (enough) {
    child->cancel();
    child->finish();
  } else if (how == BoxesEnd::Broken) {
    // ffmpeg may still be writing: it is ended, not waited for.
    child->cancel();
    broken = EnhanceError("The sound of this title could not be read: ffmpeg's output is broken.");
  } else if (ChildEnd end = child->finish(); !end.ok) {
    broken = EnhanceError("ffmpeg could not read this title's sound: " + end.reason);
  }
  std::lock_guard lock(mu_);
  child_.reset();
  if (!broken) return PartRead::Whole;
  if (!stopped_) failure_ = std::move(*broken);
  return PartRead::Broken;
}

// Waits at most wait_ms for sound up to b, then returns the samples that start in [a, b). If b
// lies beyond taken_tick_ plus ahead_ticks_, the reader may pause short of it and the wait runs to
// its deadline.
tl::expected<std::vector<SoundSample>, EnhanceError> SoundReader::take(std::int64_t a,
                                                                       std::int64_t b,
                                                                       int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return finished_ || stopped_ || reached_tick_ >= b; });
  if (!finished_ && reached_tick_ < b) {
    logf("sound: the reader had reached " +
         fmt(2, static_cast<double>(reached_tick_) / kSoundRate) + " s when the segment to " +
         fmt(2, static_cast<double>(b) / kSoundRate) + " s closed");
  }
  std::vector<SoundSample> out;
  // A sample belongs to the span holding its start: for [0, 2048), those at 0 and 1024 go out and
  // the one at 2048 stays queued. Earlier ones are dropped.
  while (!samples_.empty() && samples_.front().tick < b) {
    if (samples_.front().tick >= a) out.push_back(std::move(samples_.front()));
    samples_.pop_front();
  }
  // Moves the reader's permitted lead forward; without the notify it would sleep on in pump.
  taken_tick_ = b;
  cv_.notify_all();
  // Whatever sound there is for the span is handed out; a failure only explains a silence.
  if (out.empty() && failure_ && reached_tick_ < b) return tl::unexpected(*failure_);
  return out;
}

}  // namespace sheenvale
