/*
 * Writes a Recipe out in two forms: query() builds a compact parameter string, and debug() prints
 * the fields by name. query() drops settings that have no effect in combination, while debug()
 * shows the raw fields, including slot and neural, which query() never emits.
 */
#include "keel/server/enhancer/recipe.hpp"

#include <fmt/format.h>

namespace keel::server::enhancer {

namespace {

char bit(bool b) { return b ? '1' : '0'; }

std::string shown(bool b) { return b ? "true" : "false"; }

// A set value prints as Some(3), an empty one as None.
template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

// The first group is written each time, with 1 and 0 for booleans; later parts appear only when
// they apply. Interpolation at 25 tenths without insisting adds &fi=1&fx=25, and at 20 tenths the
// fx part is left out.
std::string Recipe::query() const {
  std::string q =
      fmt::format("tv={}&q={}&hdr={}&dv={}&blacks={}&maxh={}&audio={}", bit(tv), quality, bit(hdr),
                  bit(dolby_vision), bit(deepen_blacks), max_height, audio);
  // AAC wins when both sound flags are set, so at most one snd value is sent.
  if (aac_audio) {
    q += "&snd=aac";
  } else if (lossless_audio) {
    q += "&snd=flac";
  }
  if (audio_passthrough != 0) q += fmt::format("&pass={}", audio_passthrough);
  q += look.query(hdr);
  if (interpolate) {
    q += interpolate_insist ? "&fi=2" : "&fi=1";
    if (interpolate_tenths != 20) q += fmt::format("&fx={}", interpolate_tenths);
  }
  if (field_rate) q += "&di=1";
  if (hdr_network_first && hdr) q += "&hn=1";
  if (burn_subtitle) q += fmt::format("&pgs={}", *burn_subtitle);
  if (two_views && !tv) q += "&mv=1";
  if (av1) q += "&av1=1";
  // Marks a shader upscale; an RTX one shows only through maxh.
  if (upscale && shader) q += "&up=1";
  if (client_upscale) q += fmt::format("&cup={}", *client_upscale);
  if (client_lift && !hdr) q += "&chdr=1";
  if (compare) q += "&cmp=1";
  if (!ladder.empty()) q += "&ladder=" + platform::ladder::encode(ladder);
  if (first_kbps != 0) q += fmt::format("&first={}", first_kbps);
  if (source_pq) q += "&src=pq";
  if (cpu) q += "&cpu=1";
  return q;
}

std::string Recipe::debug() const {
  std::string rungs;
  // Testing rungs for emptiness puts the separator between entries, and an empty ladder prints as
  // [].
  for (const auto& r : ladder) {
    if (!rungs.empty()) rungs += ", ";
    rungs += fmt::format("Rung {{ height: {}, video_kbps: {} }}", r.height, r.video_kbps);
  }
  return fmt::format(
      "Recipe {{ tv: {}, quality: {}, shader: {}, upscale: {}, neural: {}, hdr: {}, "
      "dolby_vision: {}, deepen_blacks: {}, max_height: {}, audio: {}, lossless_audio: {}, "
      "aac_audio: {}, audio_passthrough: {}, look: {}, interpolate: {}, interpolate_insist: {}, "
      "interpolate_tenths: {}, field_rate: {}, burn_subtitle: {}, two_views: {}, "
      "hdr_network_first: {}, slot: {}, av1: {}, client_upscale: {}, client_lift: {}, "
      "compare: {}, ladder: [{}], first_kbps: {}, source_pq: {}, cpu: {} }}",
      shown(tv), quality, shown(shader), shown(upscale), shown(neural), shown(hdr),
      shown(dolby_vision), shown(deepen_blacks), max_height, audio, shown(lossless_audio),
      shown(aac_audio), audio_passthrough, look.debug(), shown(interpolate),
      shown(interpolate_insist), interpolate_tenths, shown(field_rate), shown(burn_subtitle),
      shown(two_views), shown(hdr_network_first), slot, shown(av1), shown(client_upscale),
      shown(client_lift), shown(compare), rungs, first_kbps, shown(source_pq), shown(cpu));
}

}  // namespace keel::server::enhancer
