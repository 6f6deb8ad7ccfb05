#pragma once

// Scripted observations for the library model: files seen and settled, probe results and job
// outcomes, applied the way the hub applies them (handle, then finish).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keel/core/library/model.hpp"

namespace keel::core::library::fixture {

inline FileSeen seen(const std::string& dir, const std::string& name, std::uint64_t size = 1000,
                     std::int64_t mtime_ms = 1'000) {
  FileSeen s;
  s.key = FileKey{dir, name};
  s.path = dir + "/" + name;
  s.size = size;
  s.mtime_ms = mtime_ms;
  return s;
}

inline SettleChecked settled(const FileKey& key, std::uint64_t size, std::int64_t mtime_ms,
                             bool released = true) {
  return SettleChecked{SettleChecked::Stat{size, mtime_ms}, key, released};
}

/// H.264 (or another codec) video of `seconds`, with one sound stream of `audio`.
inline probe::ProbeResult probe_of(std::string codec = "h264", double seconds = 600,
                                   std::string audio = "aac", std::uint32_t width = 1920,
                                   std::uint32_t height = 1080) {
  probe::ProbeResult p;
  p.format_name = "matroska,webm";
  p.duration_sec = seconds;
  probe::VideoInfo v;
  v.codec = std::move(codec);
  v.codec_tag = v.codec == "hevc" ? "hev1" : "avc1";
  v.width = width;
  v.height = height;
  v.fps_num = 30;
  v.fps_den = 1;
  p.video = v;
  p.audio.push_back(probe::AudioInfo{std::move(audio), 6, 48000, std::string("en"), std::nullopt});
  return p;
}

/// Drives a model like the hub does, with a clock the test moves.
struct ModelRig {
  explicit ModelRig(LibraryConfig config = default_config())
      : model(std::make_unique<LibraryModel>(std::move(config))) {}

  static LibraryConfig default_config() {
    LibraryConfig c;
    c.cache_dir = "/cache";
    c.settle_ms = 10'000;
    c.detect_vr_content = false;
    return c;
  }

  Applied apply(std::vector<Observation> batch) {
    model->set_now(now_ms, monotonic_ms);
    for (Observation& o : batch) model->handle(std::move(o), now_ms, monotonic_ms);
    auto out = model->finish(now_ms);
    last = std::move(*out);
    for (const JobRequest& r : last.requests) requests.push_back(r);
    return last;
  }
  Applied apply(Observation o) {
    std::vector<Observation> batch;
    batch.push_back(std::move(o));
    return apply(std::move(batch));
  }

  /// Lists the files, lets the settle time pass and settles them.
  Applied add_ready(const std::vector<FileSeen>& files) {
    std::vector<Observation> listing(files.begin(), files.end());
    apply(std::move(listing));
    monotonic_ms += 10'000;
    now_ms += 10'000;
    std::vector<Observation> checks;
    for (const FileSeen& f : files) checks.push_back(settled(f.key, f.size, f.mtime_ms));
    return apply(std::move(checks));
  }

  /// The outcome of the job of `kind` on the file, for its current version.
  Applied finish_job(const FileKey& key, JobKind kind, JobOutcome outcome) {
    const TrackedFile* f = model->file(key);
    return apply(JobFinished{*f->part_id, kind, std::move(outcome), f->size, f->mtime_ms});
  }

  std::shared_ptr<const LibrarySnapshot> snap() const { return model->snapshot(); }

  std::unique_ptr<LibraryModel> model;
  std::int64_t now_ms = 1'700'000'000'000;
  std::uint64_t monotonic_ms = 1'000;
  Applied last;
  std::vector<JobRequest> requests;
};

}  // namespace keel::core::library::fixture
