/*
 * Makes one thumbnail for a library file by running ffmpeg and storing the picture in a cache.
 * Layout, projection and size become a filter and a seek position; `execute` turns these into a
 * list of candidates, either several positions in a plain file or the cover or film samples of a
 * disc. `attempt` renders one candidate into a reserved cache file and measures its mean
 * brightness. The first picture that is bright enough wins, otherwise the brightest one. A
 * reservation has to end in a commit or an abandon, so the code that drops a picture also gives
 * its reservation back.
 */
#include "keel/jobs/jobs/thumb.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>

#include "jobs/steps.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/core/disc/probe.hpp"
#include "keel/core/log.hpp"
#include "keel/jobs/jobs/probe.hpp"

namespace keel::jobs {
namespace fs = std::filesystem;
using core::dto::Layout;
using core::dto::Projection;
using detail::cancelled;
using detail::failed;

namespace {

constexpr double kDiscFractions[] = {0.3, 0.5, 0.7};
// One byte for each gray pixel: both the output cap of the measuring run and the exact size a
// complete result must have.
constexpr std::size_t kBrightnessBytes = std::size_t(kBrightnessWidth) * kBrightnessHeight;
// Degrees, used for both axes when the record names no field of view.
constexpr std::uint16_t kDefaultFisheyeFov = 180;

// Missing, NaN, infinite, zero and negative durations all count as unknown, since seek positions
// are computed as fractions of this value.
bool usable_duration(std::optional<double> d) { return d && std::isfinite(*d) && *d > 0.0; }

/// (9w + 8) / 16: the height of a 16:9 picture w wide, rounded to the nearest pixel.
std::uint64_t sixteen_by_nine(std::uint32_t w) { return (9ULL * w + 8) / 16; }

// Rounds down to an even height, with 2 as the least: 361 gives 360, 3 gives 2. A height past 32
// bits becomes the largest 32-bit value, as the plain cast would wrap.
std::uint32_t even_height(std::uint64_t h) {
  if (h < 4) return 2;
  h &= ~std::uint64_t{1};
  return h > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(h);
}

bool is_disc(const JobRequest& request) {
  auto disc_ext = [](const fs::path& p) {
    const std::string ext = p.extension().string();
    return core::ascii::iequals(ext, ".iso") || core::ascii::iequals(ext, ".bdmv");
  };
  // A Blu-ray folder comes as the folder itself, listed under its name with ".bdmv".
  return disc_ext(request.path) || disc_ext(fs::path(request.file_name));
}

/// The picture inputs of a disc, cut into `scratch`; whether the one input is the cover.
struct DiscSource {
  // In the order they are to be tried.
  std::vector<fs::path> inputs;
  // A cover is a flat still, so `execute` gives it a filter of its own instead of the film's
  // stereo filter.
  bool cover = false;
};

// Cover art is preferred over film samples. If art exists but cannot be written to `scratch`, the
// result is empty; the film is not tried instead.
std::optional<DiscSource> disc_source(const core::FileSystemView& view, const fs::path& path,
                                      const fs::path& scratch) {
  if (auto art = core::disc::art(view, path)) {
    const fs::path file = scratch / "art.jpg";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(art->data()), std::streamsize(art->size()));
    // Closed before the check, because the last buffered bytes are written here and a full disk
    // may show only now.
    out.close();
    if (!out) return std::nullopt;
    return DiscSource{{file}, true};
  }
  auto film = core::disc::film(view, path);
  // Both layers must hold a value before `**film` is read below.
  if (!film || !*film) return std::nullopt;
  auto samples = film_samples(view, **film, scratch, kDiscFractions, kThumbSampleBytes);
  if (!samples || samples->empty()) return std::nullopt;
  return DiscSource{std::move(*samples), false};
}

}  // namespace

// Cuts out one eye first, then either renders a flat view of a VR projection or scales to the
// shape of one eye. Example: full side-by-side at 3840x1080 with width 640 gives a display width
// of 1920, a height of (1080 * 640 + 960) / 1920 = 360, and the filter
// "crop=iw/2:ih:0:0,scale=640:360".
ThumbPlan plan_thumb(const core::dto::StereoRecord& stereo, const core::probe::VideoInfo& video,
                     std::optional<double> duration_sec, std::uint32_t width) {
  const std::uint32_t w = width;
  std::uint32_t display_w = video.width;
  std::uint32_t display_h = video.height;
  std::string crop;
  // In the half layouts each eye is squeezed to fit, so the whole frame already has the shape of
  // one eye and only the crop is needed. The full layouts store each eye unsqueezed, so the
  // display size is halved as well.
  switch (stereo.layout) {
    case Layout::SbsHalf:
    case Layout::SbsFull:
      // The crop arguments are width, height, x and y; with `swap_eyes` the second half is taken
      // instead of the first.
      crop = stereo.swap_eyes ? "crop=iw/2:ih:iw/2:0" : "crop=iw/2:ih:0:0";
      if (stereo.layout == Layout::SbsFull) display_w = video.width / 2;
      break;
    case Layout::OuHalf:
    case Layout::OuFull:
      crop = stereo.swap_eyes ? "crop=iw:ih/2:0:ih/2" : "crop=iw:ih/2:0:0";
      if (stereo.layout == Layout::OuFull) display_h = video.height / 2;
      break;
    case Layout::MvHevc:
    case Layout::Mono:
    case Layout::Unknown:
      break;
  }

  ThumbPlan plan;
  plan.width = w;
  std::string view_input;
  switch (stereo.projection) {
    case Projection::Equirect180:
      view_input = "input=he";
      break;
    case Projection::Equirect360:
      view_input = "input=e";
      break;
    // One angle serves both axes: 190 gives "input=fisheye:ih_fov=190:iv_fov=190".
    case Projection::Fisheye: {
      const std::string fov = std::to_string(stereo.fov_deg.value_or(kDefaultFisheyeFov));
      view_input = "input=fisheye:ih_fov=" + fov + ":iv_fov=" + fov;
      break;
    }
    case Projection::Flat:
    case Projection::Unknown:
      break;
  }
  std::string scale;
  // A view 90 degrees wide and 58.7 high has the shape of 16:9, as tan(29.35) / tan(45) is about
  // 0.5625. The height therefore follows from the width alone, not from the video's size.
  if (!view_input.empty()) {
    plan.height = even_height(sixteen_by_nine(w));
    scale = "v360=" + view_input + ":output=flat:h_fov=90:v_fov=58.7:w=" + std::to_string(w) +
            ":h=" + std::to_string(plan.height);
  } else {
    // Adding half the divisor rounds to the nearest pixel, and the 64-bit product of two 32-bit
    // values cannot overflow. An unknown size falls back to 16:9, which also keeps a zero
    // `display_w` out of the division.
    const std::uint64_t h =
        display_w == 0 || display_h == 0
            ? sixteen_by_nine(w)
            : (std::uint64_t{display_h} * w + display_w / 2) / std::uint64_t{display_w};
    plan.height = even_height(h);
    scale = "scale=" + std::to_string(w) + ":" + std::to_string(plan.height);
  }
  // The crop must come first: its expressions refer to the source frame, and scaling first would
  // squeeze both eyes into the thumbnail's size.
  plan.filter = crop.empty() ? scale : crop + "," + scale;
  // A 600 s film is read at 60 s; without a usable duration the position is one second.
  plan.seek_sec = usable_duration(duration_sec) ? 0.1 * *duration_sec : 1.0;
  return plan;
}

// Order matters to ffmpeg: options before `-i` apply to the input, those after it to the output.
// `-update 1` makes the image writer use the output name as given for its single picture instead
// of expecting a numbered series.
std::vector<std::string> thumb_args(const fs::path& input, const ThumbPlan& plan,
                                    const fs::path& output) {
  std::vector<std::string> args{"-hide_banner", "-v", "error", "-nostdin"};
  // A zero position leaves the seek out altogether. Otherwise `-ss` before the input jumps close
  // to the position, and `-noaccurate_seek` skips decoding and discarding frames up to the exact
  // time.
  if (plan.seek_sec > 0.0) {
    args.insert(args.end(), {"-ss", fmt::format("{:.3f}", plan.seek_sec), "-noaccurate_seek"});
  }
  // Only the file protocol, so neither a name nor the file's contents can make ffmpeg open
  // anything else.
  args.insert(args.end(), {"-protocol_whitelist", "file", "-i", "file:" + input.native(), "-an",
                           "-sn", "-dn", "-frames:v", "1", "-vf", plan.filter, "-q:v", "3",
                           "-update", "1", "-f", "image2", "-y", output.native()});
  return args;
}

// Shrinks the finished picture to a small gray one on standard output. Area scaling averages the
// pixels it merges, so the mean of the few bytes stands for the whole picture.
std::vector<std::string> brightness_args(const fs::path& picture) {
  return {"-hide_banner",
          "-v",
          "error",
          "-nostdin",
          "-protocol_whitelist",
          "file",
          "-i",
          "file:" + picture.native(),
          "-vf",
          fmt::format("scale={}:{}:flags=area,format=gray", kBrightnessWidth, kBrightnessHeight),
          "-frames:v",
          "1",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "gray",
          "-"};
}

// The width is part of the key ("w640"), as are the file's size and modification time, so another
// width or a changed file does not match an older thumbnail.
cache::CacheKey thumb_cache_key(const JobRequest& request, std::uint32_t width) {
  return cache::CacheKey{request.part_id, true, "w" + std::to_string(width), request.size,
                         request.mtime_ms};
}

// Tries one candidate. Only on `Made` does the reservation pass to the caller, who must then
// commit or abandon it; for the other ends it has been given back here.
boost::asio::awaitable<ThumbExecutor::Attempt> ThumbExecutor::attempt(const JobRequest& request,
                                                                      const Candidate& candidate,
                                                                      const JobStop& stop) {
  Attempt out;
  // Used unchecked below, because `execute` has already refused a request without these
  // parameters.
  const auto* params = core::library::job_params<core::library::ThumbJob>(request.params);
  auto cache = context_.cache;
  auto reserved = cache->reserve(thumb_cache_key(request, params->width));
  if (!reserved) {
    KEEL_WARN("no room to write a thumbnail error={}", reserved.error().text());
    out.reason = "the cache folder cannot be written to";
    co_return out;
  }
  const cache::CacheReservation reservation = std::move(*reserved);

  // `size` and `brightness` stay empty until their step is reached; an empty `brightness` after
  // the run means that no picture was made.
  struct Made {
    detail::ToolRun run;
    std::optional<std::uint64_t> size;
    std::optional<double> brightness;
  };
  auto runner = context_.ffmpeg;
  auto view = context_.fs;
  // Captured by value, as the work is handed to the blocking context and should not refer into
  // this coroutine's frame.
  auto make = [runner, view, input = candidate.input, plan = candidate.plan,
               temp = reservation.temp_path, token = stop.token()] {
    Made m;
    m.run =
        detail::run_collecting(*runner, thumb_args(input, plan, temp), kThumbRunLimit, 0, token);
    // ffmpeg can exit with success and write no frame, for one when the position lies past the
    // end, so the file itself is checked too.
    if (auto meta = view->metadata(temp)) m.size = meta->size;
    if (!m.run.succeeded() || !m.size || *m.size == 0) return m;
    detail::ToolRun probe = detail::run_collecting(*runner, brightness_args(temp), kThumbRunLimit,
                                                   kBrightnessBytes, token);
    // A picture whose brightness cannot be measured is taken as it is.
    m.brightness = 255.0;
    const std::string& gray = probe.output.stdout_bytes();
    // Partial output would give a false mean, so only the exact byte count is used.
    if (probe.succeeded() && !probe.output.truncated() && gray.size() == kBrightnessBytes) {
      std::uint64_t sum = 0;
      // Read as unsigned, or bytes above 127 could count as negative.
      for (unsigned char c : gray) sum += c;
      m.brightness = double(sum) / double(kBrightnessBytes);
    }
    return m;
  };
  auto wait = detail::on_blocking(context_.blocking, std::move(make));
  auto made = co_await std::move(wait);
  if (!made.value) {
    cache->abandon(reservation);
    out.reason = std::string(kThumbNoPictureReason);
    co_return out;
  }
  const Made& m = *made.value;
  // A tool that does not start and a cancelled run get ends of their own, because `execute` stops
  // the whole job for them, while after a plain failure it goes on to the next candidate.
  if (m.run.not_started()) {
    cache->abandon(reservation);
    out.end = Attempt::End::NotStarted;
    co_return out;
  }
  if (m.run.cancelled()) {
    cache->abandon(reservation);
    out.end = Attempt::End::Cancelled;
    co_return out;
  }
  if (m.brightness) {
    // A stop during the measuring run leaves the brightness at 255; without this check the try
    // would pass as a very bright picture.
    if (stop.stopped()) {
      cache->abandon(reservation);
      out.end = Attempt::End::Cancelled;
      co_return out;
    }
    out.end = Attempt::End::Made;
    out.picture = reservation;
    out.brightness = *m.brightness;
    co_return out;
  }
  cache->abandon(reservation);
  const std::vector<fs::path> paths{candidate.input, reservation.temp_path};
  out.reason = error::reason_text(m.run.failure_text(), paths, "no picture at that position");
  co_return out;
}

// Builds the candidates, tries them one after another while holding on to the best picture so far,
// then commits that one.
boost::asio::awaitable<JobOutcome> ThumbExecutor::execute(const JobRequest& request,
                                                          ProgressReporter&, const JobStop& stop) {
  const auto* params = core::library::job_params<core::library::ThumbJob>(request.params);
  if (params == nullptr) co_return failed(std::string(kThumbNoParamsReason));
  const ThumbPlan plan =
      plan_thumb(params->stereo, params->video, params->duration_sec, params->width);

  std::vector<Candidate> candidates;
  // Lives until the job ends, also when the disc step is abandoned at its limit.
  std::shared_ptr<detail::ScratchDir> scratch;
  if (is_disc(request)) {
    scratch = std::make_shared<detail::ScratchDir>("keel-thumb");
    if (!scratch->ok()) co_return failed(std::string(kThumbDiscReason));
    auto view = context_.fs;
    // The copy of `scratch` keeps the folder in place for a read that is still running after its
    // time limit.
    auto read = [view, path = request.path, scratch] {
      return disc_source(*view, path, scratch->path());
    };
    auto wait = race_blocking(context_.blocking, std::move(read), stop, kThumbDiscLimit);
    auto disc = co_await std::move(wait);
    using End = decltype(disc)::End;
    if (disc.end == End::Stopped) co_return cancelled();
    // The outer layer is the step's result, the inner one is empty when `disc_source` found
    // nothing to show.
    if (disc.end != End::Done || !*disc.value) co_return failed(std::string(kThumbDiscReason));
    const DiscSource& source = **disc.value;
    for (const fs::path& input : source.inputs) {
      ThumbPlan p = plan;
      // Samples are already cut from the film and a cover is a still, so both are read from their
      // start.
      p.seek_sec = 0.0;
      if (source.cover) {
        // Scaled to cover the whole picture and its middle cut out.
        const std::string size = std::to_string(p.width) + ":" + std::to_string(p.height);
        // For 640x360, a 1000x1500 cover is scaled to 640x960 and loses 300 rows at the top and at
        // the bottom.
        p.filter = "scale=" + size + ":force_original_aspect_ratio=increase,crop=" + size;
      }
      candidates.push_back({input, std::move(p)});
    }
  } else {
    // A 600 s file is tried at 60, 150 and 300 s. With no usable duration the tries are 1 s and
    // then the very start, which also serves clips shorter than a second.
    std::vector<double> seeks{plan.seek_sec};
    if (usable_duration(params->duration_sec)) {
      seeks.push_back(0.25 * *params->duration_sec);
      seeks.push_back(0.5 * *params->duration_sec);
    } else {
      seeks.push_back(0.0);
    }
    for (double seek : seeks) {
      ThumbPlan p = plan;
      p.seek_sec = seek;
      candidates.push_back({request.path, std::move(p)});
    }
  }

  auto cache = context_.cache;
  std::string reason(kThumbNoPictureReason);
  std::optional<Attempt> best;
  // Does nothing when no picture is held. It has to run before `best` is replaced or the job ends
  // early, or the held reservation would never be given back.
  auto drop_best = [&] {
    if (best) cache->abandon(*best->picture);
    best.reset();
  };
  for (const Candidate& candidate : candidates) {
    Attempt a = co_await attempt(request, candidate, stop);
    switch (a.end) {
      case Attempt::End::NotStarted:
        drop_best();
        co_return failed("ffmpeg could not be started");
      case Attempt::End::Cancelled:
        drop_best();
        co_return cancelled();
      case Attempt::End::Failed:
        // Only the latest reason is kept, and it is reported only if no candidate makes a picture.
        // The `continue` belongs to the loop and skips the comparison below.
        reason = std::move(a.reason);
        continue;
      case Attempt::End::Made:
        break;
    }
    const bool bright = a.brightness > kBrightEnough;
    // On a tie the earlier picture stays.
    if (!best || a.brightness > best->brightness) {
      drop_best();
      best = std::move(a);
    } else {
      cache->abandon(*a.picture);
    }
    // Here `best` is this very picture: an earlier one above the limit would have ended the loop,
    // so those held before were darker.
    if (bright) break;
  }
  if (!best) co_return failed(std::move(reason));

  const cache::CacheReservation picture = *best->picture;
  auto store = [cache, picture] { return cache->commit(picture); };
  auto wait = detail::on_blocking(context_.blocking, std::move(store));
  auto stored = co_await std::move(wait);
  // Two layers again: the step may give no result, or the commit itself may report an error.
  if (!stored.value || !*stored.value) {
    KEEL_WARN("could not store a thumbnail error={}",
              stored.value ? stored.value->error().text() : std::string("the step failed"));
    cache->abandon(picture);
    co_return failed("the thumbnail could not be stored in the cache");
  }
  // The picture is already committed, so it is removed by its stored path; abandoning the
  // reservation is for pictures not yet stored.
  if (stop.stopped()) {
    cache->discard((**stored.value).path);
    co_return cancelled();
  }
  // Made before the co_return, not inside it: GCC 12 fails to compile the record there.
  JobOutcome out{core::library::ThumbOutput{
      **stored.value,
      core::rules::StereoGeometry{params->stereo.projection, params->stereo.layout}}};
  co_return out;
}

}  // namespace keel::jobs
