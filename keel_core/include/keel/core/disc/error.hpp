#pragma once

#include <string>
#include <string_view>

#include "keel/core/io_error.hpp"

namespace keel::core::disc {

/// Faults of a disc's navigation (folder or image alike).
enum class DiscErrc {
  NoIndex,           ///< "not a Blu-ray: there is no BDMV/index.bdmv"
  IndexDamaged,      ///< "not a Blu-ray: index.bdmv is damaged"
  FolderHasNoIndex,  ///< "the folder has no BDMV/index.bdmv" (not-found)
};

/// Faults of a UDF disc image; every text starts with "not a Blu-ray image: ".
enum class ImageErrc {
  NoVolumeAnchor,
  NoLogicalVolume,
  BlockSizeNot2048,
  PartitionMapCutShort,
  PartitionMapEmpty,
  UnknownPartitionMap,
  PartitionMissing,
  NoFileSet,
  RecordCutShort,
  NoFileEntry,
  FileEntryCutShort,
  UnknownAllocationStrategy,
  DirectoryCutShort,
  NavigationFileTooLarge,
  NavigationFileCutShort,
  NoMapForPartitionReference,
  BlockPastMetadataPartition,
  ClipExtentsDoNotAddUp,
  OffsetOverflow,
  ExtentsOverlap,
  DirectoryTooLarge,
};

/// The full text of a value, e.g. "not a Blu-ray: index.bdmv is damaged".
std::string_view disc_error_text(DiscErrc code);
/// The full text of a value, e.g. "not a Blu-ray image: no volume anchor".
std::string_view image_error_text(ImageErrc code);

/// Payload carried by the IoError of a navigation fault; take it back with
/// `err.payload<DiscError>()`.
struct DiscError {
  DiscErrc code;
  std::string text() const { return std::string(disc_error_text(code)); }
};

/// Payload carried by the IoError of an image fault; take it back with
/// `err.payload<ImageError>()`.
struct ImageError {
  ImageErrc code;
  std::string text() const { return std::string(image_error_text(code)); }
};

/// The I/O error of a navigation fault (invalid-data, or not-found for FolderHasNoIndex).
IoError make_error(DiscErrc code);
/// The invalid-data I/O error of an image fault.
IoError make_error(ImageErrc code);

}  // namespace keel::core::disc
