#pragma once

// The catalogue's records written straight to JSON text, members in declared order, with no
// tree built in between: the library list writes 100,000 titles this way. The records'
// `to_json` forms read back this same text.

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/json.hpp"

namespace keel::core::dto {

/// Writes the record as the next value of `w`.
void write_json(json::Writer& w, const VideoRecord& record);
void write_json(json::Writer& w, const AudioRecord& record);
void write_json(json::Writer& w, const ServingRecord& record);
void write_json(json::Writer& w, const AudioTrackRecord& record);
void write_json(json::Writer& w, const SubtitleRecord& record);
void write_json(json::Writer& w, const StereoRecord& record);
/// `item`: the title the part belongs to, for its usual media path.
void write_json(json::Writer& w, const PartRecord& record, const ItemId& item);
void write_json(json::Writer& w, const ItemRecord& record);
void write_json(json::Writer& w, const LibraryRecord& record);

}  // namespace keel::core::dto
