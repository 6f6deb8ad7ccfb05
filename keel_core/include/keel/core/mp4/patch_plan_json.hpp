#pragma once

#include <string>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/mp4/patch_plan.hpp"

namespace keel::core::mp4 {

/// The JSON form of a plan (library.json and every other record that embeds one): keys in
/// declared order, "patch_id" always written (null when absent), a patch's "guard" as eight
/// lowercase hex digits and left out when absent, fourccs with non-printable bytes as "?".
json::Value to_json(const PatchPlan& plan);
json::Value to_json(const Patch& patch);
json::Value to_json(const EntryInfo& entry);

/// Strict reading of the same forms, or of arrays of the fields in declared order. Every key
/// is required except "patch_id" and "guard" (absent or null: none); unknown enumeration texts
/// are refused, unknown keys skipped. Repeated keys are refused by the strict parse
/// (`json::ParseOptions::reject_duplicate_keys`), and here too when the value kept them. The
/// error is the reader's message ("missing field `kind`", "a fourcc is exactly 4 ASCII
/// characters", ...).
tl::expected<PatchPlan, std::string> patch_plan_from_json(const json::Value& v);
tl::expected<Patch, std::string> patch_from_json(const json::Value& v);
tl::expected<EntryInfo, std::string> entry_info_from_json(const json::Value& v);

/// Reads a stored plan straight from the text under `r`'s cursor, without a document, when it
/// is in the form `to_json` writes; false for anything else, leaving `r` anywhere (read from a
/// copy, then fall back to `patch_plan_from_json`, which names the fault).
bool read_plain(json::Reader& r, PatchPlan& out);

}  // namespace keel::core::mp4
