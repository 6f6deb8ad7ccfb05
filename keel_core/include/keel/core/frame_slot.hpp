#pragma once

#include <cstdint>
#include <string>

/// Where the streams put a title whose first picture starts a fraction of a frame after its
/// sound (0.021 s in any MKV that ffmpeg makes with AAC sound at 0). The worker and the
/// processor both move that picture back onto its frame slot, floor(start × rate + 0.001) ÷
/// rate (the 0.001 keeps times stored in milliseconds on the slot they round to), and every
/// later picture with it; the sound and the cues move back by the same shift, so all three keep
/// the distances they have in the source.
namespace keel::core::frame_slot {

/// The shift of pictures whose first one starts `start` seconds after the title's start at
/// `fps_num` / `fps_den` pictures a second: start less its slot, under a frame (a picture
/// before 0 goes to slot 0: a negative shift). 0 without a rate or for a start not finite.
double first_slot_shift(double start, std::int64_t fps_num, std::int64_t fps_den) noexcept;

/// The WebVTT header line ("X-TIMESTAMP-MAP=MPEGTS:m,LOCAL:hh:mm:ss.mmm") that puts a cue of
/// title time t at media time t − `shift` + `base_mpegts` ÷ 90000 of the stream. LOCAL is in
/// whole milliseconds and MPEGTS is never negative: LOCAL is the shift rounded up and MPEGTS
/// carries the rest.
std::string timestamp_map(double shift, std::uint64_t base_mpegts = 0);

}  // namespace keel::core::frame_slot
