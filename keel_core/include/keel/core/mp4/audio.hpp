#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"

namespace keel::core::mp4 {

/// One stretch of an audio-only rendition copied from the source file.
struct AudioRun {
  std::uint64_t src = 0;  ///< offset in the source file
  std::uint64_t dst = 0;  ///< offset in the rendition
  std::uint64_t len = 0;  ///< bytes

  friend bool operator==(const AudioRun&, const AudioRun&) = default;
};

/// How an audio-only MP4 (brand M4A) is made from a source file: a header built in memory
/// (ftyp, moov with the source's mvhd and one rewritten sound trak, the mdat header), then the
/// source's sound chunks end to end. Immutable once made; shared between readers.
struct AudioLayout {
  /// The rendition's bytes from 0 up to the first byte of audio data.
  std::vector<std::uint8_t> header;
  /// Ascending `dst`; the first starts at the header's end, each where the one before ends.
  std::vector<AudioRun> runs;
  /// The source's length when the layout was made.
  std::uint64_t file_len = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t chunk_count = 0;

  /// The rendition's length: the end of the last run, or the header's length.
  std::uint64_t len() const noexcept {
    return runs.empty() ? header.size() : runs.back().dst + runs.back().len;
  }
};

/// The variants of `AudioError`.
enum class AudioErrc : std::uint8_t {
  NoAudioTrack,  ///< "the file has no audio track"
  Fragmented,    ///< "fragmented MP4 is not supported"
  NoMoov,        ///< "the file has no usable moov box"
  Malformed,     ///< "malformed MP4: " + the detail
  TooLarge,      ///< "the audio track is too large for 32-bit chunk offsets"
  Io,            ///< the I/O error's own text
};

/// What is wrong with the structure of a file that is `AudioErrc::Malformed`.
enum class MalformedDetail : std::uint8_t {
  TopLevelOverrun,           ///< "a top-level box overruns the file"
  LargesizeCutShort,         ///< "a largesize header is cut short"
  BoxOverrunsParent,         ///< "a box overruns its parent"
  TableCutShort,             ///< "table cut short"
  Moov,                      ///< "moov"
  Trak,                      ///< "trak"
  NoMvhd,                    ///< "no mvhd"
  NoMdia,                    ///< "no mdia"
  NoMinf,                    ///< "no minf"
  NoStbl,                    ///< "no stbl"
  NoChunkOffsetTable,        ///< "no chunk offset table"
  ChunkOffsetTableCutShort,  ///< "chunk offset table cut short"
  NoStsc,                    ///< "no stsc"
  StscCutShort,              ///< "stsc cut short"
  StscGap,                   ///< "stsc does not cover every chunk"
  NoSampleSizeTable,         ///< "no sample size table"
  StszCutShort,              ///< "stsz cut short"
  Stz2CutShort,              ///< "stz2 cut short"
  Stz2FieldSize,             ///< "stz2 field size"
  Stz2,                      ///< "stz2"
  MoreSamplesThanSizes,      ///< "more samples in chunks than sizes"
  ChunksSizesDisagree,       ///< "the chunks and the sample sizes disagree"
  ChunkOutsideFile,          ///< "a chunk lies outside the file"
  TablesTooLarge,            ///< "the sample tables are too large"
};

std::string_view to_text(AudioErrc errc) noexcept;
std::string_view to_text(MalformedDetail detail) noexcept;

/// Why no audio-only layout can be made of a file.
class AudioError {
 public:
  AudioError(AudioErrc errc) noexcept : errc_(errc) {}  // NOLINT: implicit by design
  AudioError(MalformedDetail detail) noexcept           // NOLINT: implicit by design
      : errc_(AudioErrc::Malformed), detail_(detail) {}
  AudioError(IoError io) : errc_(AudioErrc::Io), io_(std::move(io)) {}  // NOLINT

  AudioErrc errc() const noexcept { return errc_; }
  /// The detail of a `Malformed` error.
  std::optional<MalformedDetail> detail() const noexcept { return detail_; }
  /// The I/O error of an `Io` error, else nullptr.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string text() const;
  /// This error as an I/O error: an `Io` error gives its own, the rest kind invalid-data with
  /// this value as payload.
  IoError to_io_error() const;

 private:
  AudioErrc errc_;
  std::optional<MalformedDetail> detail_;
  std::optional<IoError> io_;
};

namespace audio {

/// Plans the audio-only rendition of an MP4 file: the first sound trak in moov order, its
/// tref left out, its stsz rewritten as a 16-bit stz2 where every sample fits, its chunk
/// offsets rewritten to point into the rendition. Reads the top-level headers and the whole
/// moov (at most `max_moov_bytes`; a larger one is `NoMoov`). Chunks and summed sample sizes
/// together are at most 2^22 entries, else "the sample tables are too large". Blocking; run it
/// on a worker thread.
tl::expected<AudioLayout, AudioError> audio_layout(const RangeSource& source,
                                                   std::uint64_t max_moov_bytes = 134'217'728);

/// The tag of an audio-only rendition: the strong tag `base` with "-audio-v1" appended to
/// its non-empty inner part; none for anything else.
std::optional<std::string> audio_etag(std::string_view base);
/// The same with "-audio-tc-v1", for a converted sound file.
std::optional<std::string> audio_transcoded_etag(std::string_view base);

}  // namespace audio

}  // namespace keel::core::mp4
