/*
 * Converts the first audio track of a file to AAC or E-AC-3 in an MP4 and puts it in the cache.
 * execute() reserves a place, runs ffmpeg into the temporary path, reads the result back with
 * ffprobe, lets reject_sound() judge it and only then commits. AudioObserver sits between ffmpeg
 * and the job: it turns the progress output into fractions and keeps the last error lines for the
 * failure reason. Once a reservation is held, the exits before a successful commit abandon it.
 */
#include "keel/jobs/jobs/audio.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "jobs/steps.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"
#include "keel/jobs/probe/probe_job.hpp"
#include "keel/jobs/process/progress_line.hpp"

namespace keel::jobs {
namespace fs = std::filesystem;
using detail::cancelled;
using detail::failed;

namespace {

// Treats a missing, NaN, infinite, zero or negative duration alike, as unknown. Callers can then
// divide by the result or compare with it freely.
std::optional<double> usable(std::optional<double> d) {
  if (d && std::isfinite(*d) && *d > 0.0) return d;
  return std::nullopt;
}

}  // namespace

// The "file:" prefix keeps a name with a colon in it from being read as a protocol, and the
// whitelist limits ffmpeg to local files. "-progress pipe:1" sends the key=value lines to standard
// output, where AudioObserver reads them; "-f mp4" fixes the container whatever the output is
// called.
std::vector<std::string> ffmpeg_args(const fs::path& input, const fs::path& output,
                                     bool few_channels) {
  std::vector<std::string> args{
      "-hide_banner",           "-v",   "error", "-nostdin", "-protocol_whitelist", "file", "-i",
      "file:" + input.native(), "-map", "0:a:0"};
  if (few_channels) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  } else {
    args.insert(args.end(), {"-c:a", "eac3", "-b:a", "640k"});
  }
  args.insert(args.end(), {"-vn", "-sn", "-dn", "-movflags", "+faststart", "-progress", "pipe:1",
                           "-nostats", "-f", "mp4", "-y", output.native()});
  return args;
}

// Returns the reason for refusal, or nullopt if the sound is accepted. The size is tested first
// because the caller doesn't probe an empty file, and the null `probed` would then hide the real
// reason. Without a usable expected duration the length isn't judged at all.
std::optional<std::string> reject_sound(std::optional<std::uint64_t> size,
                                        const core::probe::ProbeResult* probed,
                                        std::optional<double> expected_sec) {
  if (!size || *size == 0) return "the converted sound is empty";
  if (probed == nullptr) return "the converted sound could not be read back";
  if (probed->audio.empty()) return "the converted sound has no audio";
  const auto expected = usable(expected_sec);
  if (!expected) return std::nullopt;
  if (!probed->duration_sec || !std::isfinite(*probed->duration_sec))
    return "the converted sound has no duration";
  const double d = *probed->duration_sec;
  // One percent, but at least a quarter of a second: 7200 s allows 72 s of difference, while 10 s
  // allows 0.25 s and not 0.1 s.
  const double tolerance = std::max(0.01 * *expected, 0.25);
  if (std::fabs(d - *expected) > tolerance) {
    return fmt::format("the converted sound is {:.1f} s long instead of {:.1f} s", d, *expected);
  }
  return std::nullopt;
}

AudioObserver::AudioObserver(std::optional<double> expected_sec, ProgressReporter& reporter)
    : reporter_(reporter) {
  // duration_us_ is set only together with progress_on_, which line_done() checks before it
  // divides.
  if (const auto d = usable(expected_sec)) {
    progress_on_ = true;
    duration_us_ = *d * 1'000'000.0;
  }
}

// A chunk may end in the middle of a line, so line_ carries the start over to the next call.
// "\r\n" ends a line twice, and line_done() ignores the empty second one. Characters beyond
// kMaxLine are dropped until the line ends, which bounds the memory.
void AudioObserver::on_stdout(std::string_view chunk) {
  for (char c : chunk) {
    if (c == '\r' || c == '\n') {
      line_done();
    } else if (line_.size() < kMaxLine) {
      line_.push_back(c);
    }
  }
}

void AudioObserver::line_done() {
  if (line_.empty()) return;
  const ProgressLine p = parse_progress_line(core::text::to_valid_utf8(line_));
  line_.clear();
  if (!progress_on_ || p.kind != ProgressLine::Kind::OutTime || p.out_time_us < 0) return;
  // With an expected 200 s, an output time of 50,000,000 us gives 0.25. The cap also covers output
  // that runs longer than expected.
  const double fraction = double(p.out_time_us) / duration_us_;
  reporter_.report(float(std::min(fraction, double(kSoundProgressCap))));
}

void AudioObserver::on_stderr_line(std::string_view line) {
  // Drops the oldest line once kStderrLines are held, so back() is the latest one, which execute()
  // uses as the reason.
  if (stderr_.size() == kStderrLines) stderr_.pop_front();
  stderr_.emplace_back(line);
}

boost::asio::awaitable<JobOutcome> AudioExecutor::execute(const JobRequest& request,
                                                          ProgressReporter& progress,
                                                          const JobStop& stop) {
  const auto* params = std::get_if<core::library::AudioJob>(&request.params);
  if (params == nullptr) co_return failed(std::string(kSoundNoParamsReason));
  auto cache = context_.cache;
  if (request.size > cache->limit()) {
    co_return failed(
        fmt::format("the converted sound would not fit in the cache ({:.1f} GiB limit)",
                    double(cache->limit()) / double(1ULL << 30)));
  }
  auto reserved = cache->reserve(cache::CacheKey{request.part_id, false, std::string(kSoundRecipe),
                                                 request.size, request.mtime_ms});
  if (!reserved) {
    KEEL_WARN("no place to write converted sound error={}", reserved.error().text());
    co_return failed("the cache folder cannot be written to");
  }
  // From here on a new early return must call abandon() first, until commit() has succeeded.
  const cache::CacheReservation reservation = std::move(*reserved);

  // The conversion and its read-back, one blocking step; both tools end on the job's stop.
  struct Converted {
    error::Result<FfmpegExit> exit = tl::unexpected(error::Error::cancelled());
    std::string last_error;
    std::optional<std::uint64_t> size;
    std::optional<tl::expected<core::probe::ProbeResult, ProbeJobFailure>> probed;
  };
  auto ffmpeg = context_.ffmpeg;
  auto ffprobe = context_.ffprobe;
  auto view = context_.fs;
  // `progress` is captured by reference. That holds because on_blocking() waits for the work
  // itself to end, even after a stop, so the lambda can't outlive this call.
  auto convert = [ffmpeg, ffprobe, view, &progress, input = request.path,
                  temp = reservation.temp_path, few = params->fewer_than_3_channels,
                  expected = params->duration_sec, idle = idle_limit_, token = stop.token()] {
    Converted c;
    FfmpegRequest run;
    run.args = ffmpeg_args(input, temp, few);
    // No limit on the whole run (a long film takes its time); a stall is ended by the idle
    // watchdog, which "-progress" output keeps fed.
    run.idle_limit = idle;
    run.low_priority = true;
    AudioObserver observer(expected, progress);
    c.exit = ffmpeg->run(run, observer, token);
    if (!observer.stderr_lines().empty()) c.last_error = observer.stderr_lines().back();
    // Leaves size and probed unset after a failure or a stop; the checks below must sort those
    // cases out before reject_sound() sees them.
    if (!c.exit || !c.exit->success || token.stop_requested()) return c;
    if (auto meta = view->metadata(temp)) c.size = meta->size;
    if (c.size && *c.size > 0) c.probed = probe_ordinary_file(*ffprobe, temp, token);
    return c;
  };
  auto wait = detail::on_blocking(context_.blocking, std::move(convert));
  auto done = co_await std::move(wait);
  // No value means that the step ended without a result, for instance because it threw.
  if (!done.value) {
    cache->abandon(reservation);
    co_return failed("sound conversion failed: ffmpeg reported an error");
  }
  const Converted& c = *done.value;
  if (!c.exit) {
    const auto kind = c.exit.error().kind();
    if (kind == error::ErrorKind::Cancelled) {
      cache->abandon(reservation);
      co_return cancelled();
    }
    const bool not_started =
        kind == error::ErrorKind::Spawn || kind == error::ErrorKind::ToolsMissing;
    // error::text() would name the tool and the system error here; a fixed sentence is used
    // instead when ffmpeg never ran.
    const std::string text = not_started ? "ffmpeg could not be started" : c.exit.error().text();
    cache->abandon(reservation);
    const std::vector<fs::path> paths{request.path, reservation.temp_path};
    co_return failed("sound conversion failed: " +
                     error::reason_text(text, paths, "ffmpeg reported an error"));
  }
  if (!c.exit->success) {
    cache->abandon(reservation);
    const std::vector<fs::path> paths{request.path, reservation.temp_path};
    co_return failed("sound conversion failed: " +
                     error::reason_text(c.last_error, paths, "ffmpeg reported an error"));
  }
  // Must come before reject_sound(): a stop right after a successful run leaves size unset, which
  // would otherwise be reported as an empty sound instead of a cancelled job.
  if (stop.stopped() ||
      (c.probed && !*c.probed && c.probed->error().kind == ProbeJobFailure::Kind::Cancelled)) {
    cache->abandon(reservation);
    co_return cancelled();
  }
  // Null both when the read-back didn't run and when it failed.
  const core::probe::ProbeResult* probed = c.probed && *c.probed ? &**c.probed : nullptr;
  const std::optional<std::string> rejected = reject_sound(c.size, probed, params->duration_sec);
  if (rejected) {
    KEEL_WARN("converted sound rejected file={} reason={}",
                 core::text::to_valid_utf8(request.path), *rejected);
    cache->abandon(reservation);
    co_return failed(*rejected);
  }
  if (stop.stopped()) {
    cache->abandon(reservation);
    co_return cancelled();
  }

  auto store = [cache, reservation] { return cache->commit(reservation); };
  auto store_wait = detail::on_blocking(context_.blocking, std::move(store));
  auto stored = co_await std::move(store_wait);
  // The outer value is missing if the step gave no result; the inner one is the error of commit()
  // itself.
  if (!stored.value || !*stored.value) {
    KEEL_WARN("could not store converted sound error={}",
                 stored.value ? stored.value->error().text() : std::string("the step failed"));
    cache->abandon(reservation);
    co_return failed("the converted sound could not be stored in the cache");
  }
  const core::library::CacheAsset asset = **stored.value;
  // A stop that came during the commit finds the file already stored, so it's removed by its asset
  // path; abandon() is for a reservation that wasn't committed.
  if (stop.stopped()) {
    cache->discard(asset.path);
    co_return cancelled();
  }
  co_return JobOutcome{core::library::AudioOutput{asset, std::string(kSoundRecipe)}};
}

}  // namespace keel::jobs
