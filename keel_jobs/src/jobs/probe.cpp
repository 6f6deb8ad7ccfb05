/*
 * Finds out what a media path holds: disc structures are tried first, and what isn't a disc goes
 * to ffprobe. For a Blu-ray, measure_film() then adds the picture area, by cutting samples from
 * the film, decoding them to small gray frames and measuring those, and checks whether subtitles
 * lie over the picture. The file work and tool runs go to the blocking pool and are raced against
 * the job's stop, some also against a time limit. Measuring is optional: its failures leave fields
 * empty and the probe result is still delivered.
 */
#include "keel/jobs/jobs/probe.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "jobs/steps.hpp"
#include "keel/core/disc/probe.hpp"
#include "keel/jobs/jobs/blocking_race.hpp"
#include "keel/jobs/probe/probe_job.hpp"
#include "keel/jobs/process/collect_output.hpp"

namespace keel::jobs {
namespace fs = std::filesystem;

namespace {

// Sample offsets are multiples of this, so a cut begins on a packet boundary, counted from the
// start of the film.
constexpr std::uint64_t kSampleAlign = 32 * core::disc::kPacketSize;
constexpr double kProbeFractions[] = {0.15, 0.3, 0.5, 0.7, 0.85};
constexpr std::uint32_t kFramesPerSample = 4;

using detail::cancelled;
using detail::failed;
using detail::ScratchDir;

// Selects frames 0, 12, 24 and 36 of a sample, fewer if it is short, so that the frames differ
// more than neighbours would. The backslash keeps the comma inside mod() from ending the filter.
// "passthrough" stops ffmpeg from repeating frames to fill the gaps that the selection leaves.
std::vector<std::string> gray_frame_args(const fs::path& sample, const fs::path& out) {
  return {"-hide_banner",
          "-v",
          "error",
          "-nostdin",
          "-i",
          sample.string(),
          "-map",
          "0:v:0",
          "-an",
          "-sn",
          "-dn",
          "-vf",
          "select=not(mod(n\\,12)),scale=" + std::to_string(kGrayFrameWidth) + ":" +
              std::to_string(kGrayFrameHeight) + ",format=gray",
          "-fps_mode",
          "passthrough",
          "-frames:v",
          std::to_string(kFramesPerSample),
          "-f",
          "rawvideo",
          "-y",
          out.string()};
}

}  // namespace

// Writes one file per fraction, named by its index, into `folder`, which must exist. The first
// read or write error ends the whole call, and files already written stay for the folder's owner
// to remove.
tl::expected<std::vector<fs::path>, core::IoError> film_samples(const core::FileSystemView& view,
                                                                const core::disc::Film& film,
                                                                const fs::path& folder,
                                                                std::span<const double> fractions,
                                                                std::uint64_t sample_bytes) {
  std::vector<fs::path> out;
  if (fractions.empty()) return out;
  // Holds `view` by reference, which is fine only because the source that uses it ends with this
  // call.
  auto open = std::make_shared<const core::disc::OpenFn>(
      [&view](const fs::path& p) { return view.open_read(p); });
  core::disc::FilmSource source(std::make_shared<const core::disc::Film>(film), open);
  const std::uint64_t len = source.len();
  // For a film shorter than sample_bytes the sample is the whole film, and len - size is 0, so
  // each offset is 0.
  const std::uint64_t size = std::min(len, sample_bytes);
  std::vector<std::uint8_t> buf(size);
  for (std::size_t i = 0; i < fractions.size(); ++i) {
    const double t = std::clamp(fractions[i], 0.0, 1.0);
    // The fraction is taken of the room left for the start, not of the length: with 100 MB of film
    // and 20 MB samples, 0.5 starts at 40 MB and 1.0 at 80 MB, and the read still ends inside the
    // film.
    std::uint64_t offset = static_cast<std::uint64_t>(std::floor(t * double(len - size)));
    // The conversion to double can round a very large length up; this brings the offset back into
    // range. Aligning afterwards only lowers it, so the range still holds.
    offset = std::min(offset, len - size);
    offset -= offset % kSampleAlign;
    if (auto read = source.read_exact_at(offset, buf); !read) return tl::unexpected(read.error());
    const fs::path path = folder / (std::to_string(i) + ".m2ts");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
    // Closed before the test, because buffered data may reach the disk only now and a full disk
    // would show up here.
    file.close();
    if (!file)
      return tl::unexpected(
          core::IoError::message(core::IoErrorKind::Other, "could not write " + path.string()));
    out.push_back(path);
  }
  return out;
}

// Returns the frames of all samples back to back, each exactly kGrayFrameWidth * kGrayFrameHeight
// bytes. A sample whose run fails is skipped, so the result may hold fewer frames or none, and the
// caller has to check for empty.
std::vector<std::uint8_t> collect_gray_frames(const FfmpegRunner& runner,
                                              const std::vector<fs::path>& samples,
                                              const fs::path& folder, std::stop_token stop) {
  constexpr std::size_t frame = std::size_t(kGrayFrameWidth) * kGrayFrameHeight;
  const fs::path gray = folder / "gray.raw";
  std::vector<std::uint8_t> buffer;
  for (const fs::path& sample : samples) {
    // A run that fails must not leave the previous sample's frames behind.
    std::error_code ec;
    fs::remove(gray, ec);
    FfmpegRequest req;
    req.args = gray_frame_args(sample, gray);
    req.time_limit = kGrayFrameRunLimit;
    req.low_priority = true;
    // Nothing of standard output is kept, since the frames go to the gray file.
    CollectOutput observer(0);
    auto exit = runner.run(req, observer, stop);
    if (!exit || !exit->success) continue;
    std::ifstream in(gray, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() - bytes.size() % frame);  // whole frames only
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
  return buffer;
}

boost::asio::awaitable<JobOutcome> ProbeExecutor::execute(const JobRequest& request,
                                                          ProgressReporter&, const JobStop& stop) {
  const fs::path path = request.path;
  auto view = context_.fs;

  // 1. A Blu-ray folder or disc image is read from its own navigation files.
  // Lambdas and other temporaries stay out of co_await expressions: GCC 12 destroys some of
  // them twice.
  const std::vector<fs::path> own_path{path};
  auto read_disc = [view, path] { return core::disc::probe(*view, path); };
  auto disc_wait = race_blocking(context_.blocking, std::move(read_disc), stop, kDiscReadLimit);
  auto disc = co_await std::move(disc_wait);
  using DiscEnd = decltype(disc)::End;
  if (disc.end == DiscEnd::Stopped) co_return cancelled();
  if (disc.end != DiscEnd::Done) co_return failed(std::string(kDiscTooSlowReason));
  // Three layers are unwrapped here: the race's value, then the probe's error, then an optional
  // that is empty when the path isn't a disc and ffprobe should take over.
  if (!*disc.value) {
    co_return failed(error::reason_text(disc.value->error().text(), own_path, kDiscFallbackReason));
  }
  if (auto& found = **disc.value) {
    // Other disc formats are delivered as they are; only a Blu-ray is measured.
    if (found->format_name != "bluray") co_return JobOutcome{std::move(*found)};
    core::probe::ProbeResult result = std::move(*found);
    co_await measure_film(request, stop, result);
    co_return JobOutcome{std::move(result)};
  }

  // 2. An ordinary file goes to ffprobe; the runner enforces the limit and the stop.
  auto runner = context_.ffprobe;
  auto run_probe = [runner, path, token = stop.token()] {
    return probe_ordinary_file(*runner, path, token, kProbeTimeLimit);
  };
  auto probe_wait = race_blocking(context_.blocking, std::move(run_probe), stop);
  auto probed = co_await std::move(probe_wait);
  using ProbeEnd = decltype(probed)::End;
  if (probed.end == ProbeEnd::Stopped) co_return cancelled();
  if (probed.end != ProbeEnd::Done) co_return failed(std::string(kProbeFallbackReason));
  auto& outcome = *probed.value;
  if (outcome) co_return JobOutcome{std::move(*outcome)};
  // A timeout's reason is passed on as it stands, while a failure's text goes through
  // reason_text() below, which strips the path.
  switch (outcome.error().kind) {
    case ProbeJobFailure::Kind::Cancelled:
      co_return cancelled();
    case ProbeJobFailure::Kind::TimedOut:
      co_return failed(outcome.error().reason);
    case ProbeJobFailure::Kind::Failed:
      break;
  }
  co_return failed(error::reason_text(outcome.error().reason, own_path, kProbeFallbackReason));
}

// `result` is changed in place and must outlive the wait, as it does in execute(). Both measured
// fields are cleared first, so an early end leaves them empty, not stale.
boost::asio::awaitable<void> ProbeExecutor::measure_film(const JobRequest& request,
                                                         const JobStop& stop,
                                                         core::probe::ProbeResult& result) {
  const fs::path path = request.path;
  auto view = context_.fs;
  result.content_rect.reset();
  result.subtitles_over_picture.clear();
  {
    // Shared with the lambdas, because a race can end on its limit or a stop while the work still
    // runs. The folder is removed only when the last holder lets go, not under a running step.
    auto scratch = std::make_shared<ScratchDir>("keel-probe");
    if (scratch->ok()) {
      // A stop here only ends the measuring; the probe result is still delivered.
      auto cut_samples = [view, path, scratch]() -> std::vector<fs::path> {
        auto film = core::disc::film(*view, path);
        if (!film || !*film) return {};
        auto cut = film_samples(*view, **film, scratch->path(), kProbeFractions, kProbeSampleBytes);
        return cut ? std::move(*cut) : std::vector<fs::path>{};
      };
      auto samples_wait =
          race_blocking(context_.blocking, std::move(cut_samples), stop, kFilmSampleLimit);
      auto samples = co_await std::move(samples_wait);
      if (samples.value && !samples.value->empty() && !stop.stopped()) {
        auto runner = context_.ffmpeg;
        auto gray = [runner, scratch, list = *samples.value, token = stop.token()] {
          return collect_gray_frames(*runner, list, scratch->path(), token);
        };
        auto frames_wait = race_blocking(context_.blocking, std::move(gray), stop);
        auto frames = co_await std::move(frames_wait);
        if (frames.value && !frames.value->empty())
          result.content_rect =
              core::disc::picture_rect(*frames.value, kGrayFrameWidth, kGrayFrameHeight);
      }
    }
  }
  // The check compares subtitles with the picture area, so it needs the video size and a measured
  // area, and is pointless without subtitle streams.
  if (!result.video || !result.content_rect || result.subtitle_streams == 0) co_return;
  auto check = [view, path, rect = *result.content_rect, w = result.video->width,
                h = result.video->height] {
    return core::disc::subtitles_over_picture(*view, path, rect, w, h);
  };
  auto over_wait = race_blocking(context_.blocking, std::move(check), stop, kSubtitleCheckLimit);
  auto over = co_await std::move(over_wait);
  // Set only if the check finished and gave an answer; empty means unknown, not "no".
  if (over.value && *over.value) result.subtitles_over_picture = **over.value;
}

}  // namespace keel::jobs
