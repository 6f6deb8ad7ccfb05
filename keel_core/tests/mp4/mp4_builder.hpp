#pragma once

// Hand-built MP4 bytes for tests and the benchmark: boxes, sample entries, codec
// configurations and sources that serve them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/fsview/range_source.hpp"
#include "keel/core/testing/memory_source.hpp"

namespace mp4test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
inline Bytes be64(std::uint64_t v) {
  Bytes out = be32(std::uint32_t(v >> 32));
  Bytes lo = be32(std::uint32_t(v));
  out.insert(out.end(), lo.begin(), lo.end());
  return out;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A box with a 32-bit size.
inline Bytes box(std::string_view type, const Bytes& payload = {}) {
  return cat({be32(std::uint32_t(payload.size() + 8)), text(type), payload});
}
/// A box with a 64-bit size (size field 1).
inline Bytes box64(std::string_view type, const Bytes& payload = {}) {
  return cat({be32(1), text(type), be64(payload.size() + 16), payload});
}
/// A full box: version and flags, then the payload.
inline Bytes full_box(std::string_view type, const Bytes& payload, std::uint32_t vflags = 0) {
  return box(type, cat({be32(vflags), payload}));
}

inline Bytes ftyp() { return box("ftyp", cat({text("isom"), be32(512), text("isommp41")})); }
inline Bytes hdlr(std::string_view handler) {
  return full_box("hdlr", cat({be32(0), text(handler), zeros(12), text("h"), zeros(1)}));
}

/// hvcC with one unit per listed NAL type (each 4 bytes long).
inline Bytes hvcc(std::initializer_list<std::uint8_t> nal_types) {
  Bytes p = cat({Bytes{1}, zeros(21), Bytes{std::uint8_t(nal_types.size())}});
  for (std::uint8_t t : nal_types) {
    p = cat({p, Bytes{std::uint8_t(0x80 | t)}, be16(1), be16(4), Bytes{0x40, 0x01, 0x0c, 0x01}});
  }
  return box("hvcC", p);
}
/// avcC with the given numbers of 4-byte sequence and picture parameter sets.
inline Bytes avcc(unsigned sps, unsigned pps) {
  Bytes p = {1, 0x64, 0x00, 0x1f, 0xff, std::uint8_t(0xe0 | sps)};
  for (unsigned i = 0; i < sps; ++i) p = cat({p, be16(4), Bytes{0x67, 1, 2, 3}});
  p.push_back(std::uint8_t(pps));
  for (unsigned i = 0; i < pps; ++i) p = cat({p, be16(4), Bytes{0x68, 1, 2, 3}});
  return box("avcC", p);
}

/// A visual sample entry: the 78 fixed bytes, then the child boxes.
inline Bytes visual_entry(std::string_view type, const Bytes& children = {}) {
  return box(type, cat({zeros(78), children}));
}

inline Bytes stsd(const std::vector<Bytes>& entries) {
  return full_box("stsd", cat({be32(std::uint32_t(entries.size())), cat(entries)}));
}

/// moov/trak/mdia/{hdlr, minf/stbl/stsd} for one track.
inline Bytes trak(std::string_view handler, const Bytes& stbl_children) {
  return box("trak", box("mdia", cat({hdlr(handler), box("minf", box("stbl", stbl_children))})));
}
inline Bytes video_trak(const std::vector<Bytes>& entries) { return trak("vide", stsd(entries)); }

inline Bytes mvhd() { return full_box("mvhd", zeros(96)); }

using keel::core::testing::MemorySource;

/// `prefix`, then zero bytes up to `len`: a large file without the memory.
class PrefixSource final : public keel::core::RangeSource {
 public:
  PrefixSource(Bytes prefix, std::uint64_t len) : prefix_(std::move(prefix)), len_(len) {}
  std::uint64_t len() const override { return len_; }
  tl::expected<void, keel::core::IoError> read_exact_at(
      std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (offset > len_ || buf.size() > len_ - offset) {
      return tl::unexpected(keel::core::IoError::message(keel::core::IoErrorKind::UnexpectedEof,
                                                         "read past the end of the file"));
    }
    for (std::size_t i = 0; i < buf.size(); ++i) {
      const std::uint64_t at = offset + i;
      buf[i] = at < prefix_.size() ? prefix_[at] : 0;
    }
    return {};
  }

 private:
  Bytes prefix_;
  std::uint64_t len_;
};

}  // namespace mp4test
