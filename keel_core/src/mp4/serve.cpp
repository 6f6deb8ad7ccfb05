/*
 * Swaps patched bytes into data as it is read, derives an entity tag for the patched form and maps
 * file extensions to MIME types. PatchedReader fills the buffer from the inner source, then
 * overlay checks the original bytes inside that range and puts the new ones in their place. A byte
 * that differs from the plan fails the read.
 */
#include "keel/core/mp4/serve.hpp"

#include <algorithm>
#include <array>

#include "keel/core/mp4/patched_reader.hpp"
#include "mp4/bytes.hpp"

namespace keel::core::mp4 {

namespace serve {

// On a mismatch buf may already hold some replaced bytes, so its contents must not be used after
// an error.
tl::expected<void, PatchMismatch> overlay(const PatchPlan& plan, std::uint64_t offset,
                                          std::span<std::uint8_t> buf) noexcept {
  const std::uint64_t read_end = detail::saturating_add(offset, buf.size());
  for (const Patch& patch : plan.patches) {
    std::array<std::uint8_t, 8> expected{};
    std::array<std::uint8_t, 8> served{};
    std::uint64_t start = patch.offset;
    std::uint64_t length = 4;
    if (patch.guard) {
      // The guard covers the four bytes before the patch, and a smaller offset would wrap below
      // zero. This fails the call even when the read does not reach the patch.
      if (patch.offset < 4) return tl::unexpected(PatchMismatch{patch.offset});
      start = patch.offset - 4;
      length = 8;
      std::copy(patch.guard->begin(), patch.guard->end(), expected.begin());
      // Guard bytes are the same in both arrays, so they are checked but served unchanged.
      std::copy(patch.guard->begin(), patch.guard->end(), served.begin());
    }
    std::copy(patch.old.begin(), patch.old.end(), expected.begin() + (length - 4));
    std::copy(patch.new_.begin(), patch.new_.end(), served.begin() + (length - 4));
    const std::uint64_t end = detail::saturating_add(start, length);

    // For a guarded patch at 100, start is 96 and end 104; a read of 4 bytes at 98 covers 98 to
    // 101, which checks two guard bytes and replaces the first two patch bytes. Without overlap lo
    // is not below hi and the loop does not run.
    const std::uint64_t lo = std::max(start, offset);
    const std::uint64_t hi = std::min(end, read_end);
    for (std::uint64_t p = lo; p < hi; ++p) {
      std::uint8_t& b = buf[p - offset];
      if (b != expected[p - start]) return tl::unexpected(PatchMismatch{p});
      b = served[p - start];
    }
  }
  return {};
}

namespace {

bool etag_inner_ok(std::string_view inner) {
  // Characters !, # to ~ and U+0080 to U+00FF; the latter arrive as UTF-8 (C2 or C3, then one
  // continuation byte).
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const auto c = static_cast<unsigned char>(inner[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E)) continue;
    // C3 A9 (U+00E9) passes as a pair, while a C3 at the very end fails.
    if ((c == 0xC2 || c == 0xC3) && i + 1 < inner.size()) {
      const auto next = static_cast<unsigned char>(inner[i + 1]);
      if (next >= 0x80 && next <= 0xBF) {
        ++i;
        continue;
      }
    }
    return false;
  }
  return true;
}

bool patch_id_ok(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > 32 || !alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::optional<std::string> patched_etag(std::string_view base, std::string_view patch_id) {
  // A weak tag such as W/"abc" fails on its first character, and the size test keeps a lone quote
  // mark from counting as both ends.
  if (base.size() < 2 || base.front() != '"' || base.back() != '"') return std::nullopt;
  const std::string_view inner = base.substr(1, base.size() - 2);
  if (!etag_inner_ok(inner) || !patch_id_ok(patch_id)) return std::nullopt;
  const std::string suffix = "-" + std::string(patch_id);
  // "abc" with id p1 gives "abc-p1"; passing that result in again with p1 gives nothing, so the
  // suffix is not doubled.
  if (inner.ends_with(suffix)) return std::nullopt;
  std::string out;
  out.reserve(inner.size() + suffix.size() + 2);
  out += '"';
  out += inner;
  out += suffix;
  out += '"';
  return out;
}

}  // namespace serve

// Matches are exact, so ext is expected in lower case and without its dot.
std::string_view mime_for_extension(std::string_view ext) noexcept {
  if (ext == "ts" || ext == "mts" || ext == "m2ts") return "video/mp2t";
  if (ext == "webm") return "video/webm";
  if (ext == "mov") return "video/quicktime";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "bdmv" || ext == "iso") return "application/octet-stream";
  return "video/mp4";
}

tl::expected<void, IoError> PatchedReader::read_exact_at(std::uint64_t offset,
                                                         std::span<std::uint8_t> buf) const {
  // The patch offsets belong to a file of this size, so another length fails before any bytes are
  // read.
  if (inner_->len() != plan_->file_size) {
    return tl::unexpected(PatchMismatch{offset}.to_io_error());
  }
  if (auto r = inner_->read_exact_at(offset, buf); !r) return r;
  if (auto r = serve::overlay(*plan_, offset, buf); !r) {
    return tl::unexpected(r.error().to_io_error());
  }
  return {};
}

}  // namespace keel::core::mp4
