/*
 * Converts patch plans, their entries and their enums to text and JSON and back. Enum names live
 * in tables indexed by the enumerator's value, and both directions use the same tables, so writers
 * and readers agree on the spelling. There are two ways to read a plan: one takes a json::Value
 * and returns a message on failure, the other pulls from a json::Reader and answers only true or
 * false. A field added to a plan therefore has to be handled in the writer and in both readers.
 */
#include "keel/core/mp4/patch_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <span>

#include "keel/core/ascii.hpp"
#include "keel/core/json_plain.hpp"
#include "keel/core/mp4/patch_plan_json.hpp"

namespace keel::core::mp4 {
namespace {

// Position carries the meaning here and in the two tables below: index i names the enumerator
// whose value is i. Inserting or reordering a name without the same change in the enum makes texts
// map to the wrong values.
constexpr std::string_view kKindTexts[] = {"none", "patched", "needs_remux", "unsupported"};

constexpr std::string_view kReasonTexts[] = {
    "no_patch_needed",
    "no_video_track",
    "tag_rewrite",
    "missing_parameter_sets",
    "dvhe_unsupported",
    "empty_file",
    "truncated_header",
    "invalid_box_size",
    "box_past_eof",
    "moov_not_found",
    "too_many_top_level_boxes",
    "moov_too_large",
    "moov_past_eof",
    "moov_malformed",
    "too_many_boxes",
    "invalid_codec_config",
    "not_an_mp4",
    "moof_before_moov",
    "config_too_large",
    "encrypted_video",
};

constexpr std::string_view kActionTexts[] = {"patch", "keep", "needs_remux"};

// Casts the index of the matching text back to the enumerator. The comparison is exact, so "Patch"
// does not match "patch" and gives none.
template <class E, std::size_t N>
std::optional<E> from_table(const std::string_view (&table)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A value past the table's end yields "?" instead of reading outside the array. No table contains
// "?", so that text does not convert back to an enumerator.
template <std::size_t N>
std::string_view at(const std::string_view (&table)[N], std::size_t i) {
  return i < N ? table[i] : std::string_view("?");
}

}  // namespace

std::string_view to_text(PlanKind kind) noexcept {
  return at(kKindTexts, static_cast<std::size_t>(kind));
}
std::string_view to_text(PlanReason reason) noexcept {
  return at(kReasonTexts, static_cast<std::size_t>(reason));
}
std::string_view to_text(EntryAction action) noexcept {
  return at(kActionTexts, static_cast<std::size_t>(action));
}

std::optional<PlanKind> plan_kind_from_text(std::string_view text) noexcept {
  return from_table<PlanKind>(kKindTexts, text);
}
std::optional<PlanReason> plan_reason_from_text(std::string_view text) noexcept {
  return from_table<PlanReason>(kReasonTexts, text);
}
std::optional<EntryAction> entry_action_from_text(std::string_view text) noexcept {
  return from_table<EntryAction>(kActionTexts, text);
}

// Bytes outside printable ASCII become '?', so a9 6e 61 6d gives "?nam" and the original byte
// cannot be recovered from the text.
std::string fourcc_text(const FourCC& bytes) {
  std::string out;
  out.reserve(4);
  for (const std::uint8_t b : bytes) out.push_back(b >= 0x20 && b <= 0x7E ? char(b) : '?');
  return out;
}

std::string PatchMismatch::text() const {
  return fmt::format("file bytes at offset {} differ from the patch plan (the file changed)",
                     offset);
}

// The mismatch itself travels as the payload, which keeps the offset with the error as data and
// not only inside a message.
IoError PatchMismatch::to_io_error() const {
  return IoError::with_payload(IoErrorKind::InvalidData, *this);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Accepts any four bytes below 0x80, control characters included. That is wider than what
// fourcc_text writes, which replaces control characters with '?'.
tl::expected<FourCC, std::string> get_fourcc(const json::Value& v) {
  auto text = json::get_string(v);
  if (!text) return tl::unexpected(std::move(text.error()));
  const std::string& t = *text;
  if (t.size() != 4 || !std::all_of(t.begin(), t.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return tl::unexpected(std::string("a fourcc is exactly 4 ASCII characters"));
  }
  return fourcc(t);
}

using ascii::hex_value;

// Decodes two digits per byte, first digit high: "0000009c" gives 00 00 00 9c, the last byte being
// 9 * 16 + 12 = 156. The size test comes before the loop because the loop indexes up to t[7].
tl::expected<FourCC, std::string> get_guard(const json::Value& v) {
  auto text = json::get_string(v);
  if (!text) return tl::unexpected(std::move(text.error()));
  const std::string& t = *text;
  FourCC out{};
  if (t.size() != 8) return tl::unexpected(std::string("a guard is exactly 8 hex digits"));
  for (std::size_t i = 0; i < 4; ++i) {
    const int hi = hex_value(t[2 * i]);
    const int lo = hex_value(t[2 * i + 1]);
    // A negative result from hex_value marks a character that is not a hex digit.
    if (hi < 0 || lo < 0) return tl::unexpected(std::string("a guard is exactly 8 hex digits"));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The lambda keeps a reference to the table, not a copy, so the table has to outlive it. The
// tables at the top of the file have static storage and meet that.
template <class E, std::size_t N>
auto enum_getter(const std::string_view (&table)[N]) {
  return [&table](const json::Value& v) -> tl::expected<E, std::string> {
    auto i = json::get_enum(v, std::span<const std::string_view>(table, N));
    if (!i) return tl::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  };
}

}  // namespace

json::Value to_json(const Patch& patch) {
  json::Value v = json::Value::object();
  v["offset"] = patch.offset;
  v["old"] = fourcc_text(patch.old);
  v["new"] = fourcc_text(patch.new_);
  // A patch without a guard has no "guard" key at all, unlike patch_id in a plan, which goes
  // through or_null and keeps its key.
  if (patch.guard) {
    std::string hex;
    for (const std::uint8_t b : *patch.guard) {
      // High nibble first, the order in which get_guard reads the digits back.
      hex += kHex[b >> 4];
      hex += kHex[b & 0x0f];
    }
    v["guard"] = hex;
  }
  return v;
}

json::Value to_json(const EntryInfo& entry) {
  json::Value v = json::Value::object();
  v["track"] = entry.track;
  v["entry"] = entry.entry;
  v["offset"] = entry.offset;
  v["fourcc"] = entry.fourcc.str();
  v["action"] = std::string(to_text(entry.action));
  return v;
}

json::Value to_json(const PatchPlan& plan) {
  json::Value v = json::Value::object();
  v["file_size"] = plan.file_size;
  v["kind"] = std::string(to_text(plan.kind));
  v["reason"] = std::string(to_text(plan.reason));
  v["patch_id"] = json::or_null(plan.patch_id);
  json::Value patches = json::Value::array();
  for (const Patch& p : plan.patches) patches.push_back(to_json(p));
  v["patches"] = std::move(patches);
  json::Value entries = json::Value::array();
  for (const EntryInfo& e : plan.entries) entries.push_back(to_json(e));
  v["entries"] = std::move(entries);
  return v;
}

// Fields are stored into p while the object is read. On failure the half-filled p is dropped and
// only the message goes back.
tl::expected<Patch, std::string> patch_from_json(const json::Value& v) {
  Patch p;
  auto ok = json::ObjectReader("Patch")
                .reject_duplicates()
                .required("offset", json::into(p.offset, json::get_u64))
                .required("old", json::into(p.old, get_fourcc))
                .required("new", json::into(p.new_, get_fourcc))
                .optional("guard", json::into_optional(p.guard, get_guard))
                .read(v);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return p;
}

// The fourcc of an entry is kept as text, so unlike the tags of a patch it is not held to four
// ASCII characters.
tl::expected<EntryInfo, std::string> entry_info_from_json(const json::Value& v) {
  EntryInfo e;
  auto ok = json::ObjectReader("EntryInfo")
                .reject_duplicates()
                .required("track", json::into(e.track, json::get_u32))
                .required("entry", json::into(e.entry, json::get_u32))
                .required("offset", json::into(e.offset, json::get_u64))
                .required("fourcc", json::into(e.fourcc, json::get_string))
                .required("action", json::into(e.action, enum_getter<EntryAction>(kActionTexts)))
                .read(v);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return e;
}

// Checks keys and value types, not whether the fields fit together: kind "none" beside a non-empty
// patches list is read without complaint. Code that depends on such a match has to test it
// separately.
tl::expected<PatchPlan, std::string> patch_plan_from_json(const json::Value& v) {
  PatchPlan plan;
  auto ok = json::ObjectReader("PatchPlan")
                .reject_duplicates()
                .required("file_size", json::into(plan.file_size, json::get_u64))
                .required("kind", json::into(plan.kind, enum_getter<PlanKind>(kKindTexts)))
                .required("reason", json::into(plan.reason, enum_getter<PlanReason>(kReasonTexts)))
                .optional("patch_id", json::into_optional(plan.patch_id, json::get_string))
                .required("patches", json::into(plan.patches,
                                                [](const json::Value& a) {
                                                  return json::get_array(a, patch_from_json);
                                                }))
                .required("entries", json::into(plan.entries,
                                                [](const json::Value& a) {
                                                  return json::get_array(a, entry_info_from_json);
                                                }))
                .read(v);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return plan;
}

namespace {

using json::Reader;
using namespace json::plain;

// Applies the same rule as get_fourcc; out is written only when the text passes.
bool plain_fourcc(Reader& r, FourCC& out) {
  std::string t;
  if (!plain_text(r, t) || t.size() != 4 || !std::all_of(t.begin(), t.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    return false;
  }
  out = fourcc(t);
  return true;
}

bool plain_patch(Reader& r, Patch& p) {
  static constexpr std::array<std::string_view, 4> kKeys{"offset", "old", "new", "guard"};
  // Bit k of the mask marks kKeys[k] as required, so 0b0111 demands offset, old and new and leaves
  // guard optional. The cases use the same indexes, so the keys, the mask and the switch have to
  // change together.
  return plain_object(r, kKeys, std::bitset<4>(0b0111), [&](std::size_t k) -> bool {
    switch (k) {
      case 0:
        return plain_uint(r, p.offset);
      case 1:
        return plain_fourcc(r, p.old);
      case 2:
        return plain_fourcc(r, p.new_);
      default:
        return plain_or_null(r, p.guard, [](Reader& rr, std::optional<FourCC>& o) {
          // Handing the value to get_guard keeps the hex rule in one place for both readers.
          return plain_document(rr, o, get_guard);
        });
    }
  });
}

bool plain_entry(Reader& r, EntryInfo& e) {
  static constexpr std::array<std::string_view, 5> kKeys{"track", "entry", "offset", "fourcc",
                                                         "action"};
  // Five bits set for five keys: an entry has no optional field.
  return plain_object(r, kKeys, std::bitset<5>(0b11111), [&](std::size_t k) -> bool {
    switch (k) {
      case 0:
        return plain_uint(r, e.track);
      case 1:
        return plain_uint(r, e.entry);
      case 2:
        return plain_uint(r, e.offset);
      case 3:
        return plain_text_into(r, e.fourcc);
      default: {
        std::size_t i = 0;
        // plain_enum leaves the table index in i, and that index is the enumerator's value.
        if (!plain_enum(r, kActionTexts, i)) return false;
        e.action = static_cast<EntryAction>(i);
        return true;
      }
    }
  });
}

}  // namespace

// Fields are written straight into plan, so after a false result it may be partly filled and
// should not be used.
bool read_plain(Reader& r, PatchPlan& plan) {
  static constexpr std::array<std::string_view, 6> kKeys{"file_size", "kind",    "reason",
                                                         "patch_id",  "patches", "entries"};
  // Every key but patch_id.
  return plain_object(r, kKeys, std::bitset<6>(0b110111), [&](std::size_t k) -> bool {
    // Shared by the two enum cases below, which convert the index only after plain_enum has
    // succeeded.
    std::size_t i = 0;
    switch (k) {
      case 0:
        return plain_uint(r, plan.file_size);
      case 1:
        if (!plain_enum(r, kKindTexts, i)) return false;
        plan.kind = static_cast<PlanKind>(i);
        return true;
      case 2:
        if (!plain_enum(r, kReasonTexts, i)) return false;
        plan.reason = static_cast<PlanReason>(i);
        return true;
      case 3:
        return plain_opt_text(r, plan.patch_id);
      case 4:
        return plain_list(r, plan.patches, plain_patch);
      default:
        return plain_list(r, plan.entries, plain_entry);
    }
  });
}

}  // namespace keel::core::mp4
