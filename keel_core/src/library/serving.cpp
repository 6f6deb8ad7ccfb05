#include "keel/core/library/serving.hpp"

#include <openssl/evp.h>

#include <array>

#include "keel/core/ascii.hpp"
#include "keel/core/mp4/audio.hpp"
#include "keel/core/mp4/serve.hpp"
#include "keel/core/text.hpp"

namespace keel::core::library {

namespace {

using Kind = ServingDecision::Kind;

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_any(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

bool plays_in_container(std::string_view ext) {
  return is_any(ext, {"ts", "webm", "m2ts", "mkv", "avi", "mts"});
}

ServingDecision unsupported(std::string reason) { return {Kind::Unsupported, std::move(reason)}; }

}  // namespace

std::string TrackedFile::extension() const {
  const std::string_view name = key.name;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii::lowered(name.substr(dot + 1));
}

bool is_mp4_family(std::string_view extension) noexcept {
  return extension == "mp4" || extension == "m4v" || extension == "mov";
}

bool is_bluray_extension(std::string_view extension) noexcept {
  return extension == "iso" || extension == "bdmv";
}

std::string plan_reason_text(mp4::PlanReason reason, std::string_view codec_tag) {
  using R = mp4::PlanReason;
  switch (reason) {
    case R::NoPatchNeeded:
      return "plays as it is";
    case R::NoVideoTrack:
      return "no video track";
    case R::TagRewrite:
      return "needs a one-tag fix, applied while sending";
    case R::MissingParameterSets:
      return "the video is " + std::string(codec_tag) +
             " without parameter sets, which Apple Vision Pro cannot play";
    case R::DvheUnsupported:
      return "Apple Vision Pro does not play the dvhe Dolby Vision tag";
    case R::EmptyFile:
      return "the file is empty";
    case R::MoovNotFound:
      return "the file has no movie index (still downloading?)";
    case R::NotAnMp4:
      return "this is not an MP4 file";
    case R::EncryptedVideo:
      return "the video is encrypted";
    default:
      return "the file's structure is damaged or unusual";
  }
}

ServingDecision decide_serving(std::string_view ext, const probe::ProbeResult* probe,
                               const mp4::PatchPlan* plan, bool patched_serving) {
  if (probe == nullptr) return {Kind::Wait, {}};
  if (is_bluray_extension(ext)) {
    if (probe->format_name == "bluray") return {Kind::Play, {}};
    if (probe->format_name == "bluray-encrypted") {
      return unsupported("this Blu-ray is encrypted: rip it with MakeMKV and add the MKV");
    }
    return unsupported("the film's files are missing from this Blu-ray");
  }
  if (!probe->video) return unsupported("no video found in this file");
  const probe::VideoInfo& video = *probe->video;
  const bool mp4 = is_mp4_family(ext);
  if (video.codec == "av1") {
    std::string reason = "AV1 is not decodable on this Apple Vision Pro";
    const bool plain_mp4 = mp4 && plan != nullptr && plan->kind == mp4::PlanKind::None &&
                           plan->reason != mp4::PlanReason::NoVideoTrack;
    if (plays_in_container(ext) || plain_mp4) return {Kind::NeedsDecoder, std::move(reason)};
    return unsupported(std::move(reason));
  }
  if (video.codec == "h264" || video.codec == "hevc") {
    if (plays_in_container(ext)) return {Kind::Play, {}};
    if (!mp4) return unsupported("Apple Vision Pro does not play " + upper_ascii(ext) + " files");
    if (plan == nullptr) return {Kind::Wait, {}};
    switch (plan->kind) {
      case mp4::PlanKind::None:
        if (plan->reason == mp4::PlanReason::NoVideoTrack) return unsupported("no video track");
        return {Kind::Play, {}};
      case mp4::PlanKind::Patched:
        if (patched_serving) return {Kind::PlayPatched, {}};
        return unsupported("the " + video.codec_tag +
                           " tag needs patching, and patching is turned off in the settings");
      case mp4::PlanKind::NeedsRemux:
      case mp4::PlanKind::Unsupported:
        return unsupported(plan_reason_text(plan->reason, video.codec_tag));
    }
  }
  return unsupported(upper_ascii(video.codec) + " video is not decodable on Apple Vision Pro");
}

std::string digest8(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    length = 0;  // cannot happen with a built-in digest; keeps the form
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[digest[static_cast<std::size_t>(i)] >> 4]);
    out.push_back(kHex[digest[static_cast<std::size_t>(i)] & 0xF]);
  }
  return out;
}

std::string thumb_etag(const CacheAsset& asset,
                       const std::optional<rules::StereoGeometry>& geometry) {
  std::string seed = text::to_valid_utf8(asset.path);
  seed += '\n';
  if (geometry) {
    seed += dto::to_text(geometry->projection);
    seed += '/';
    seed += dto::to_text(geometry->layout);
  }
  seed += '\n';
  seed += std::to_string(asset.commit);
  return "\"t" + std::to_string(asset.bytes) + "-" + digest8(seed) + "\"";
}

std::string part_etag(std::uint64_t size, std::int64_t mtime_ms, std::string_view part_id) {
  return "\"" + std::to_string(size) + "-" + std::to_string(mtime_ms) + "-" + digest8(part_id) +
         "\"";
}

std::optional<ReadyServing> ready_serving(const dto::PartId& part, const TrackedFile& file,
                                          bool patched) {
  std::string etag = part_etag(file.size, file.mtime_ms, part.view());
  std::shared_ptr<const mp4::PatchPlan> plan;
  if (patched) {
    if (!file.plan) return std::nullopt;
    auto tagged = mp4::serve::patched_etag(etag, "tag-v1");
    if (!tagged) return std::nullopt;
    etag = std::move(*tagged);
    plan = file.plan;
  }
  MediaSource media;
  if (is_bluray_extension(file.extension()) && file.probe && file.probe->format_name == "bluray") {
    media.kind = MediaSource::Kind::BlurayFilm;
    media.mime = "video/mp2t";
    media.size = file.probe->size_bytes.value_or(file.size);
  } else {
    media.kind = MediaSource::Kind::File;
    media.mime = std::string(mp4::mime_for_extension(file.extension()));
    media.size = file.size;
  }
  media.path = file.path;
  media.etag = etag;
  media.mtime_ms = file.mtime_ms;
  media.plan = std::move(plan);
  dto::ServingRecord record;
  record.mode = patched ? dto::ServingMode::Patched : dto::ServingMode::Direct;
  record.bytes = media.size;
  record.mime = media.mime;
  record.etag = media.etag;
  return ReadyServing{std::move(record), std::move(media)};
}

dto::ServingRecord pending_serving(std::string_view extension) {
  dto::ServingRecord r;
  r.mode = dto::ServingMode::Pending;
  r.mime = is_mp4_family(extension) ? std::string(mp4::mime_for_extension(extension)) : "video/mp4";
  return r;
}

dto::ServingRecord unsupported_serving(std::string reason) {
  dto::ServingRecord r;
  r.mode = dto::ServingMode::Unsupported;
  r.mime = "video/mp4";
  r.reason = std::move(reason);
  return r;
}

dto::AudioRecord decoder_option(const MediaSource& media) {
  return dto::AudioRecord{"av1", media.size, media.mime, media.etag.str()};
}

bool sound_needs_conversion(const TrackedFile& file) {
  if (!file.probe || file.probe->audio.empty() || is_mp4_family(file.extension())) return false;
  return !is_any(file.probe->audio.front().codec, {"eac3", "alac", "aac", "ac3", "mp3"});
}

std::variant<std::monostate, SoundSource, std::string> sound_entry(const TrackedFile& file,
                                                                   const MediaSource* media,
                                                                   bool transcode_audio) {
  if (file.audio) {
    SoundSource s;
    s.path = file.audio->asset.path;
    s.size = file.audio->asset.bytes;
    s.mtime_ms = file.mtime_ms;
    std::optional<std::string> etag;
    if (media != nullptr) etag = mp4::audio::audio_transcoded_etag(media->etag);
    // A quoted tag of the file's own; the recipe text alone is shared by every part.
    s.etag = etag ? std::move(*etag)
                  : "\"" + std::to_string(file.audio->asset.bytes) + "-" +
                        digest8(file.audio->asset.path) + "\"";
    return s;
  }
  if (!sound_needs_conversion(file)) return std::monostate{};
  if (!transcode_audio) {
    return "the " + upper_ascii(file.probe->audio.front().codec) +
           " audio cannot be played on Apple Vision Pro, and converting audio is turned off in "
           "the settings";
  }
  if (auto f = file.failures.find(JobKind::Audio); f != file.failures.end()) return f->second;
  return std::string("converting the sound");
}

}  // namespace keel::core::library
