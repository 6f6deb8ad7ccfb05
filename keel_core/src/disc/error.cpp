/*
 * Turns disc and image error codes into fixed English texts and into IoError values. The
 * make_error overloads wrap the code itself as a payload next to a general IoErrorKind, so a
 * caller can branch on the kind or look at the exact code. The text functions are separate lookups
 * and take no part in building the error.
 */
#include "keel/core/disc/error.hpp"

namespace keel::core::disc {

// The returned views point at string literals, so they stay valid for the whole run and need no
// owner.
std::string_view disc_error_text(DiscErrc code) {
  // There is no default label, which lets a compiler with switch warnings point out an enumerator
  // that has no text.
  switch (code) {
    case DiscErrc::NoIndex:
      return "not a Blu-ray: there is no BDMV/index.bdmv";
    case DiscErrc::IndexDamaged:
      return "not a Blu-ray: index.bdmv is damaged";
    case DiscErrc::FolderHasNoIndex:
      return "the folder has no BDMV/index.bdmv";
  }
  // Reached only for a value that matches no case above; it keeps the function from running off
  // its end.
  return "not a Blu-ray";
}

std::string_view image_error_text(ImageErrc code) {
  switch (code) {
    case ImageErrc::NoVolumeAnchor:
      return "not a Blu-ray image: no volume anchor";
    case ImageErrc::NoLogicalVolume:
      return "not a Blu-ray image: no logical volume";
    case ImageErrc::BlockSizeNot2048:
      return "not a Blu-ray image: the block size is not 2048";
    case ImageErrc::PartitionMapCutShort:
      return "not a Blu-ray image: a partition map is cut short";
    case ImageErrc::PartitionMapEmpty:
      return "not a Blu-ray image: a partition map is empty";
    case ImageErrc::UnknownPartitionMap:
      return "not a Blu-ray image: an unknown partition map";
    case ImageErrc::PartitionMissing:
      return "not a Blu-ray image: a partition is missing";
    case ImageErrc::NoFileSet:
      return "not a Blu-ray image: no file set";
    case ImageErrc::RecordCutShort:
      return "not a Blu-ray image: a record is cut short";
    case ImageErrc::NoFileEntry:
      return "not a Blu-ray image: no file entry where one should be";
    case ImageErrc::FileEntryCutShort:
      return "not a Blu-ray image: a file entry is cut short";
    case ImageErrc::UnknownAllocationStrategy:
      return "not a Blu-ray image: an unknown allocation strategy";
    case ImageErrc::DirectoryCutShort:
      return "not a Blu-ray image: a directory is cut short";
    case ImageErrc::NavigationFileTooLarge:
      return "not a Blu-ray image: a navigation file is too large";
    case ImageErrc::NavigationFileCutShort:
      return "not a Blu-ray image: a navigation file is shorter than its recorded length";
    case ImageErrc::NoMapForPartitionReference:
      return "not a Blu-ray image: a partition reference has no map";
    case ImageErrc::BlockPastMetadataPartition:
      return "not a Blu-ray image: a block is past the metadata partition";
    case ImageErrc::ClipExtentsDoNotAddUp:
      return "not a Blu-ray image: a clip's extents do not add up";
    case ImageErrc::OffsetOverflow:
      return "not a Blu-ray image: an offset is out of range";
    case ImageErrc::ExtentsOverlap:
      return "not a Blu-ray image: a file's extents overlap";
    case ImageErrc::DirectoryTooLarge:
      return "not a Blu-ray image: a directory is too large";
  }
  // Same fallback as in disc_error_text, with the general image wording.
  return "not a Blu-ray image";
}

// A folder without an index is reported as NotFound, because something expected is absent; the
// other disc codes mean that data was there but could not be accepted, hence InvalidData.
IoError make_error(DiscErrc code) {
  const auto kind =
      code == DiscErrc::FolderHasNoIndex ? IoErrorKind::NotFound : IoErrorKind::InvalidData;
  return IoError::with_payload(kind, DiscError{code});
}

// Image codes all share the InvalidData kind, so only the payload tells them apart.
IoError make_error(ImageErrc code) {
  return IoError::with_payload(IoErrorKind::InvalidData, ImageError{code});
}

}  // namespace keel::core::disc
