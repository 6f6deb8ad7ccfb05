/*
 * Works out whether an MP4 can be served by rewriting a few sample entry tags in place. The walk
 * first scans the top-level boxes for moov, then goes down through each trak to the sample entries
 * of its video tracks, reading only headers and codec configuration. Each step returns its value
 * or a Stop, and a Stop ends the whole walk. Patches, entries and the first remux reason pile up
 * in the Walker, and plan() turns them into the result once the walk has finished. find_moov has
 * to run before walk_moov, which needs the box it returns.
 */
#include "keel/core/mp4/plan.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "mp4/bytes.hpp"

namespace keel::core::mp4 {
namespace {

using detail::be16;
using detail::be32;
using detail::be64;

/// How a step of the walk ends when it does not continue: a verdict about the file's
/// structure (an unsupported plan) or an I/O failure (no plan at all).
struct Stop {
  // Exactly one of the two members is set, which the two helpers below ensure. plan() relies on
  // it: when error is empty it dereferences verdict without a test.
  std::optional<PlanReason> verdict;
  std::optional<IoError> error;
};

template <class T>
using Step = tl::expected<T, Stop>;

tl::unexpected<Stop> verdict(PlanReason reason) { return tl::unexpected(Stop{reason, {}}); }
tl::unexpected<Stop> failure(IoError error) { return tl::unexpected(Stop{{}, std::move(error)}); }

constexpr FourCC kMoov = fourcc("moov");
constexpr FourCC kMoof = fourcc("moof");
constexpr FourCC kTrak = fourcc("trak");
constexpr FourCC kMdia = fourcc("mdia");
constexpr FourCC kHdlr = fourcc("hdlr");
constexpr FourCC kMinf = fourcc("minf");
constexpr FourCC kStbl = fourcc("stbl");
constexpr FourCC kStsd = fourcc("stsd");
constexpr FourCC kVide = fourcc("vide");
constexpr FourCC kUuid = fourcc("uuid");
constexpr FourCC kAvcC = fourcc("avcC");
constexpr FourCC kHvcC = fourcc("hvcC");

// First box types that make a broken top-level scan still look like an MP4.
constexpr std::array<FourCC, 12> kKnownTopLevel = {
    fourcc("ftyp"), fourcc("styp"), fourcc("moov"), fourcc("mdat"), fourcc("moof"), fourcc("free"),
    fourcc("skip"), fourcc("wide"), fourcc("pnot"), fourcc("junk"), fourcc("uuid"), fourcc("sidx")};

// Fixed fields of a visual sample entry after its box header.
constexpr std::uint64_t kVisualEntryFields = 78;

// header_len is 8 for a plain box, 16 with a 64-bit size, and 16 more for a uuid box, so 24 or 32
// there.
struct BoxHeader {
  std::uint64_t offset = 0;
  std::uint64_t header_len = 8;
  /// The whole box; once accepted by a caller, offset + size never passes the parent's end.
  std::uint64_t size = 0;
  FourCC type{};

  std::uint64_t payload() const { return offset + header_len; }
  // Cannot wrap for a header returned by read_box_header, which refuses a size smaller than
  // header_len.
  std::uint64_t payload_len() const { return size - header_len; }
  std::uint64_t end() const { return offset + size; }
};

// Absent means the configuration is well formed but lacks a needed set, which leads to a remux.
// Invalid means it cannot be parsed, which makes the file unsupported.
enum class ParamSets { Present, Absent, Invalid };

// Walks an avcC record: version 1, the SPS count in the low five bits of byte 5, the SPS list, one
// byte with the PPS count, then the PPS list. A count byte of e1 means one SPS. Bytes after the
// last PPS are ignored.
ParamSets parse_avcc(std::span<const std::uint8_t> p) {
  if (p.size() <= 6 || p[0] != 1) return ParamSets::Invalid;
  std::size_t pos = 6;
  // Reads `count` length-prefixed sets; tells whether one of them was non-empty.
  auto read_sets = [&](unsigned count, bool& non_empty) {
    for (unsigned i = 0; i < count; ++i) {
      // pos never passes p.size(), so the subtraction cannot wrap. Comparing against what is left
      // avoids adding an untested length to pos.
      if (p.size() - pos < 2) return false;
      const std::size_t len = be16(&p[pos]);
      pos += 2;
      if (len > p.size() - pos) return false;
      non_empty = non_empty || len > 0;
      pos += len;
    }
    return true;
  };
  bool sps = false;
  bool pps = false;
  const unsigned sps_count = p[5] & 0x1f;
  if (!read_sets(sps_count, sps)) return ParamSets::Invalid;
  // The SPS list may end exactly at the end of the record, leaving no byte for the PPS count.
  if (pos >= p.size()) return ParamSets::Invalid;
  const unsigned pps_count = p[pos++];
  if (!read_sets(pps_count, pps)) return ParamSets::Invalid;
  // Zero-length sets do not count: at least one SPS and one PPS must have content.
  return sps && pps ? ParamSets::Present : ParamSets::Absent;
}

// Walks an hvcC record: 22 fixed bytes, the number of arrays, then arrays made of a type byte, a
// 16-bit count and length-prefixed units. Types 32, 33 and 34 are VPS, SPS and PPS, and each needs
// a non-empty unit for the result to be Present.
ParamSets parse_hvcc(std::span<const std::uint8_t> p) {
  if (p.size() <= 22 || p[0] != 1) return ParamSets::Invalid;
  const unsigned arrays = p[22];
  if (arrays == 0) return ParamSets::Absent;
  std::size_t pos = 23;
  bool seen_vps = false, seen_sps = false, seen_pps = false;
  // Marks types that already had an array read to its end. It has 64 slots because the type is
  // masked to six bits.
  std::array<bool, 64> complete{};
  auto all_seen = [&] { return seen_vps && seen_sps && seen_pps; };
  auto is_param_type = [](unsigned t) { return t == 32 || t == 33 || t == 34; };
  for (unsigned a = 0; a < arrays; ++a) {
    // Running out of data before the next array header is tolerated once all three kinds have been
    // seen.
    if (p.size() - pos < 3) return all_seen() ? ParamSets::Present : ParamSets::Invalid;
    const unsigned type = p[pos] & 0x3f;
    const unsigned count = be16(&p[pos + 1]);
    pos += 3;
    for (unsigned u = 0; u < count; ++u) {
      const bool short_len = p.size() - pos < 2;
      // short_len is tested first, so the length is read, and 2 subtracted, only when two bytes
      // are there. With VPS, SPS and PPS already seen, a cut-off array of type 39 still gives
      // Present, while a cut-off array of type 33 gives Invalid.
      if (short_len || be16(&p[pos]) > p.size() - pos - 2) {
        // A trailing array of another type cut short does not spoil complete parameter sets.
        return all_seen() && !is_param_type(type) && !complete[type] ? ParamSets::Present
                                                                     : ParamSets::Invalid;
      }
      const std::size_t len = be16(&p[pos]);
      pos += 2;
      if (len > 0) {
        seen_vps = seen_vps || type == 32;
        seen_sps = seen_sps || type == 33;
        seen_pps = seen_pps || type == 34;
      }
      pos += len;
    }
    complete[type] = true;
  }
  return all_seen() ? ParamSets::Present : ParamSets::Absent;
}

// Holds the state of one walk over one source. It keeps references, so source and limits have to
// outlive it, and its counters are not reset, so a second walk needs a new object.
class Walker {
 public:
  Walker(const RangeSource& source, const PlanLimits& limits) : src_(source), limits_(limits) {}

  // Replaces a scan failure with not_an_mp4 when the first box type is unknown. A short text file
  // starting "Hello wo" reads as a box of 0x48656c6c bytes with type "o wo": the scan says
  // box_past_eof, and this turns it into not_an_mp4. I/O failures and limit verdicts pass through
  // unchanged.
  Step<BoxHeader> find_moov() {
    std::optional<FourCC> first_type;
    auto found = scan_top_level(first_type);
    if (!found && found.error().verdict && first_type) {
      const PlanReason r = *found.error().verdict;
      const bool scan_failure = r == PlanReason::TruncatedHeader ||
                                r == PlanReason::InvalidBoxSize || r == PlanReason::BoxPastEof ||
                                r == PlanReason::MoovNotFound;
      const bool known = std::find(kKnownTopLevel.begin(), kKnownTopLevel.end(), *first_type) !=
                         kKnownTopLevel.end();
      if (scan_failure && !known) return verdict(PlanReason::NotAnMp4);
    }
    return found;
  }

  // Children have to fill moov exactly. read_nested keeps each one inside the parent and at least
  // 8 bytes long, so pos always advances and cannot step over the end.
  Step<void> walk_moov(const BoxHeader& moov) {
    std::uint64_t pos = moov.payload();
    while (pos != moov.end()) {
      auto child = read_nested(pos, moov.end());
      if (!child) return tl::unexpected(child.error());
      if (child->type == kTrak) {
        if (auto r = walk_trak(*child); !r) return r;
      }
      pos = child->end();
    }
    return {};
  }

  // These results are complete only after walk_moov succeeds; a walk that stops midway leaves them
  // partly filled.
  std::vector<Patch> patches;
  std::vector<EntryInfo> entries;
  std::optional<PlanReason> remux_reason;

 private:
  // The range is tested before the source is asked, and an offset whose end would overflow 64 bits
  // counts as outside the file.
  Step<void> read(std::uint64_t offset, std::span<std::uint8_t> buf) const {
    const auto end = detail::checked_add(offset, buf.size());
    if (!end || *end > src_.len()) {
      return failure(IoError::message(IoErrorKind::UnexpectedEof, "read outside the file"));
    }
    if (auto r = src_.read_exact_at(offset, buf); !r) return failure(r.error());
    return {};
  }

  /// Parses the header at `offset`; the caller made sure at least 8 bytes are left before
  /// `parent_end`, and checks the size against the room left itself.
  Step<BoxHeader> read_box_header(std::uint64_t offset, std::uint64_t parent_end, bool top_level,
                                  const std::uint8_t* first8 = nullptr) {
    const PlanReason broken = top_level ? PlanReason::InvalidBoxSize : PlanReason::MoovMalformed;
    std::array<std::uint8_t, 8> head{};
    if (first8 != nullptr) {
      // The top-level scan has already read these bytes to learn the first type, so they are
      // passed in and not read twice.
      std::copy(first8, first8 + 8, head.begin());
    } else if (auto r = read(offset, head); !r) {
      return tl::unexpected(r.error());
    }
    BoxHeader h;
    h.offset = offset;
    std::copy(head.begin() + 4, head.end(), h.type.begin());
    const std::uint32_t size32 = be32(head.data());
    // A 32-bit size of 1 means the real size is a 64-bit number after the type, which needs 16
    // bytes of room.
    if (size32 == 1) {
      if (parent_end - offset < 16) {
        return verdict(top_level ? PlanReason::TruncatedHeader : PlanReason::MoovMalformed);
      }
      std::array<std::uint8_t, 8> large{};
      if (auto r = read(offset + 8, large); !r) return tl::unexpected(r.error());
      h.size = be64(large.data());
      h.header_len = 16;
    } else if (size32 == 0) {
      // Size 0 means "up to the end of the file", which makes sense only at the top level.
      if (!top_level) return verdict(PlanReason::MoovMalformed);
      h.size = parent_end - offset;
    } else {
      h.size = size32;
    }
    if (h.type == kUuid) h.header_len += 16;
    // Refusing sizes below the header length is what makes the loops advance. A uuid box of size
    // 20 fails here, since its header alone takes 24.
    if (h.size < h.header_len) return verdict(broken);
    return h;
  }

  /// A box header inside moov: counted against `max_boxes` and checked against its parent.
  Step<BoxHeader> read_nested(std::uint64_t offset, std::uint64_t parent_end) {
    if (parent_end - offset < 8) return verdict(PlanReason::MoovMalformed);
    // One count runs through the whole moov walk, whatever the depth, and so bounds the number of
    // headers read.
    if (++boxes_seen_ > limits_.max_boxes) return verdict(PlanReason::TooManyBoxes);
    auto h = read_box_header(offset, parent_end, false);
    if (!h) return h;
    if (h->size > parent_end - offset) return verdict(PlanReason::MoovMalformed);
    return h;
  }

  /// The first child of `type` between pos and end; reaching the end gives moov_malformed.
  Step<BoxHeader> find_child(std::uint64_t pos, std::uint64_t end, const FourCC& type) {
    while (pos != end) {
      auto h = read_nested(pos, end);
      if (!h || h->type == type) return h;
      pos = h->end();
    }
    return verdict(PlanReason::MoovMalformed);
  }

  /// Reads the headers of the remaining children, only to check their sizes.
  Step<void> check_rest(std::uint64_t pos, std::uint64_t end) {
    while (pos != end) {
      auto h = read_nested(pos, end);
      if (!h) return tl::unexpected(h.error());
      pos = h->end();
    }
    return {};
  }

  Step<BoxHeader> scan_top_level(std::optional<FourCC>& first_type) {
    const std::uint64_t len = src_.len();
    if (len == 0) return verdict(PlanReason::EmptyFile);
    std::uint64_t pos = 0;
    std::uint32_t count = 0;
    for (;;) {
      // Tested before reading, so with a limit of 3 the fourth header is never read.
      if (count >= limits_.max_top_level_boxes) return verdict(PlanReason::TooManyTopLevelBoxes);
      if (len - pos < 8) return verdict(PlanReason::TruncatedHeader);
      std::array<std::uint8_t, 8> head{};
      if (auto r = read(pos, head); !r) return tl::unexpected(r.error());
      // Stored before the size is parsed, so find_moov knows the first type even when that first
      // box has a broken size.
      if (pos == 0) first_type = FourCC{head[4], head[5], head[6], head[7]};
      ++count;
      auto h = read_box_header(pos, len, true, head.data());
      if (!h) return h;
      if (h->type == kMoof) return verdict(PlanReason::MoofBeforeMoov);
      if (h->type == kMoov) {
        if (h->size > limits_.max_moov_bytes) return verdict(PlanReason::MoovTooLarge);
        if (h->size > len - pos) return verdict(PlanReason::MoovPastEof);
        return h;
      }
      // Comparing with the room left avoids pos + size, which could wrap for a 64-bit size.
      if (h->size > len - pos) return verdict(PlanReason::BoxPastEof);
      pos += h->size;
      if (pos >= len) return verdict(PlanReason::MoovNotFound);
    }
  }

  // Finds the handler type first and goes deeper only for video. Tracks are numbered from 1 in
  // file order, and tracks that are not video take a number too.
  Step<void> walk_trak(const BoxHeader& trak) {
    ++trak_count_;
    auto mdia = find_child(trak.payload(), trak.end(), kMdia);
    if (!mdia) return tl::unexpected(mdia.error());

    std::optional<BoxHeader> hdlr;
    std::optional<BoxHeader> minf;
    std::uint64_t pos = mdia->payload();
    // Stops as soon as both boxes are found, in either order; mdia_stop remembers where to resume
    // checking.
    while (pos != mdia->end() && !(hdlr && minf)) {
      auto h = read_nested(pos, mdia->end());
      if (!h) return tl::unexpected(h.error());
      if (h->type == kHdlr && !hdlr) hdlr = *h;
      if (h->type == kMinf && !minf) minf = *h;
      pos = h->end();
    }
    const std::uint64_t mdia_stop = pos;
    // The handler type sits 8 bytes into the payload and takes 4, hence 12.
    if (!hdlr || hdlr->payload_len() < 12) return verdict(PlanReason::MoovMalformed);
    FourCC handler{};
    if (auto r = read(hdlr->payload() + 8, handler); !r) return r;
    // Other tracks end here, so a missing minf matters only for video.
    if (handler != kVide) return {};
    if (!minf) return verdict(PlanReason::MoovMalformed);

    auto stbl = find_child(minf->payload(), minf->end(), kStbl);
    if (!stbl) return tl::unexpected(stbl.error());
    auto stsd = find_child(stbl->payload(), stbl->end(), kStsd);
    if (!stsd) return tl::unexpected(stsd.error());
    if (stsd->payload_len() < 8) return verdict(PlanReason::MoovMalformed);
    std::array<std::uint8_t, 4> count_bytes{};
    if (auto r = read(stsd->payload() + 4, count_bytes); !r) return r;
    const std::uint32_t count = be32(count_bytes.data());

    // Every entry is a counted nested box, so a huge count runs into max_boxes.
    pos = stsd->payload() + 8;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto entry = read_nested(pos, stsd->end());
      if (!entry) return tl::unexpected(entry.error());
      // Only a plain 8-byte header is accepted. The patch offset and the guard both rely on the
      // type directly following a 32-bit size.
      if (entry->header_len != 8) return verdict(PlanReason::MoovMalformed);
      if (auto r = classify_sample_entry(*entry, i); !r) return r;
      pos = entry->end();
    }
    // The declared count and the box size have to agree: bytes left after the last entry are
    // malformed.
    if (pos != stsd->end()) return verdict(PlanReason::MoovMalformed);

    // Checks the siblings skipped on the way down, from the innermost level outwards, so damage
    // after stsd still gives a verdict.
    if (auto r = check_rest(stsd->end(), stbl->end()); !r) return r;
    if (auto r = check_rest(stbl->end(), minf->end()); !r) return r;
    if (auto r = check_rest(mdia_stop, mdia->end()); !r) return r;
    return check_rest(mdia->end(), trak.end());
  }

  // Decides what happens to one sample entry: avc3 and hev1 are retagged if their configuration
  // allows it, dvhe needs a remux, encv ends the whole walk, and other types are kept.
  Step<void> classify_sample_entry(const BoxHeader& entry, std::uint32_t index) {
    EntryAction action = EntryAction::Keep;
    std::optional<FourCC> rewrite;
    // The avc1 and hvc1 tags promise parameter sets in the sample entry, so the tag may change
    // only when the configuration holds them.
    auto with_config = [&](const FourCC& config_type, const FourCC& served) -> Step<void> {
      auto present = check_codec_config(entry, config_type);
      if (!present) return tl::unexpected(present.error());
      if (*present) {
        action = EntryAction::Patch;
        rewrite = served;
      } else {
        action = EntryAction::NeedsRemux;
        // The first reason found is the one reported; later entries do not replace it.
        if (!remux_reason) remux_reason = PlanReason::MissingParameterSets;
      }
      return {};
    };
    if (entry.type == fourcc("avc3")) {
      if (auto r = with_config(kAvcC, fourcc("avc1")); !r) return r;
    } else if (entry.type == fourcc("hev1")) {
      if (auto r = with_config(kHvcC, fourcc("hvc1")); !r) return r;
    } else if (entry.type == fourcc("dvhe")) {
      action = EntryAction::NeedsRemux;
      if (!remux_reason) remux_reason = PlanReason::DvheUnsupported;
    } else if (entry.type == fourcc("encv")) {
      return verdict(PlanReason::EncryptedVideo);
    }
    if (rewrite) {
      Patch p;
      p.offset = entry.offset + 4;
      p.old = entry.type;
      p.new_ = *rewrite;
      // header_len is 8 here, so the size fits the 32-bit field it was read from.
      FourCC guard{};
      // The guard is the size field just before the type. For an entry at offset 1000 with size
      // 156, the patch is at 1004 and the guard is 00 00 00 9c.
      detail::put_be32(guard.data(), static_cast<std::uint32_t>(entry.size));
      p.guard = guard;
      patches.push_back(p);
    }
    entries.push_back(
        EntryInfo{trak_count_, index, entry.offset + 4, fourcc_text(entry.type), action});
    return {};
  }

  /// Whether the entry's avcC or hvcC holds usable parameter sets.
  Step<bool> check_codec_config(const BoxHeader& entry, const FourCC& wanted) {
    // An entry must hold its 8-byte header and the 78 fixed fields, so 86 bytes at least; this
    // also keeps pos from starting past the end.
    if (entry.size < entry.header_len + kVisualEntryFields ||
        entry.size > limits_.max_entry_bytes) {
      return verdict(PlanReason::MoovMalformed);
    }
    std::uint64_t pos = entry.payload() + kVisualEntryFields;
    const std::uint64_t end = entry.end();
    std::optional<BoxHeader> config;
    // Up to 7 stray bytes at the end of an entry are accepted here, whereas find_child treats such
    // a remainder as malformed.
    while (end - pos >= 8) {
      auto h = read_nested(pos, end);
      if (!h) return tl::unexpected(h.error());
      pos = h->end();
      if (h->type == wanted) {
        config = *h;
        break;
      }
    }
    // No configuration box is not an error: the entry is then marked for a remux.
    if (!config) return false;

    const std::uint64_t payload_len = config->payload_len();
    // The total covers all entries of the file, not just this one. It saturates so that a huge
    // payload cannot wrap it back below the limit.
    config_bytes_ = detail::saturating_add(config_bytes_, payload_len);
    if (config_bytes_ > limits_.max_config_bytes) return verdict(PlanReason::ConfigTooLarge);
    // Bounded by max_config_bytes just above.
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(payload_len));
    if (auto r = read(config->payload(), payload); !r) return tl::unexpected(r.error());
    const ParamSets sets = wanted == kAvcC ? parse_avcc(payload) : parse_hvcc(payload);
    if (sets == ParamSets::Invalid) return verdict(PlanReason::InvalidCodecConfig);

    // Only checks the sizes of the boxes that follow; a second configuration box is not parsed.
    while (end - pos >= 8) {
      auto h = read_nested(pos, end);
      if (!h) return tl::unexpected(h.error());
      pos = h->end();
    }
    return sets == ParamSets::Present;
  }

  const RangeSource& src_;
  const PlanLimits& limits_;
  std::uint64_t boxes_seen_ = 0;
  std::uint64_t config_bytes_ = 0;
  std::uint32_t trak_count_ = 0;
};

// Entries and patches gathered before the walk stopped are left out of the plan.
PatchPlan unsupported(std::uint64_t file_size, PlanReason reason) {
  PatchPlan p;
  p.file_size = file_size;
  p.kind = PlanKind::Unsupported;
  p.reason = reason;
  return p;
}

}  // namespace

// An I/O failure is returned as an error, while a structural problem is a normal result of kind
// Unsupported.
tl::expected<PatchPlan, IoError> plan(const RangeSource& source, const PlanLimits& limits) {
  const std::uint64_t len = source.len();
  Walker walker(source, limits);
  auto moov = walker.find_moov();
  if (!moov) {
    if (moov.error().error) return tl::unexpected(*moov.error().error);
    return unsupported(len, *moov.error().verdict);
  }
  if (auto r = walker.walk_moov(*moov); !r) {
    if (r.error().error) return tl::unexpected(*r.error().error);
    return unsupported(len, *r.error().verdict);
  }

  PatchPlan out;
  out.file_size = source.len();
  out.entries = std::move(walker.entries);
  // A remux outweighs patches: with one patchable avc3 entry and one dvhe entry the plan is
  // NeedsRemux and its patch list stays empty, though the entries still show both actions.
  if (walker.remux_reason) {
    out.kind = PlanKind::NeedsRemux;
    out.reason = *walker.remux_reason;
  } else if (walker.patches.empty()) {
    out.kind = PlanKind::None;
    // Entries come only from video tracks, so an empty list means that no video sample entry was
    // found.
    out.reason = out.entries.empty() ? PlanReason::NoVideoTrack : PlanReason::NoPatchNeeded;
  } else {
    out.kind = PlanKind::Patched;
    out.reason = PlanReason::TagRewrite;
    out.patch_id = "tag-v1";
    std::stable_sort(walker.patches.begin(), walker.patches.end(),
                     [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    out.patches = std::move(walker.patches);
  }
  return out;
}

}  // namespace keel::core::mp4
