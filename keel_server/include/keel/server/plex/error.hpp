#pragma once

#include <string>
#include <string_view>

namespace keel::server::plex {

enum class PlexErrorKind {
  NotLinked,   ///< "Vorelan Server is not linked to Plex"
  Failed,      ///< a ready sentence, shown unchanged
  Status,      ///< "Plex answered " + code + " " + reason phrase
  Unreadable,  ///< "Plex sent something Vorelan cannot read"
};

/// The error of the Plex client, also returned by every request of the upstream Jellyfin
/// source. Its text never holds a token or a URL.
struct PlexError {
  PlexErrorKind kind = PlexErrorKind::Failed;
  /// The sentence of `Failed`.
  std::string message;
  /// The HTTP status of `Status`.
  unsigned status = 0;

  static PlexError not_linked() { return {PlexErrorKind::NotLinked, {}, 0}; }
  static PlexError failed(std::string sentence) {
    return {PlexErrorKind::Failed, std::move(sentence), 0};
  }
  static PlexError status_of(unsigned code) { return {PlexErrorKind::Status, {}, code}; }
  static PlexError unreadable() { return {PlexErrorKind::Unreadable, {}, 0}; }

  std::string text() const;
  friend bool operator==(const PlexError&, const PlexError&) = default;
};

/// The standard reason phrase of an HTTP status, "<unknown status code>" for one without.
std::string_view reason_phrase(unsigned status) noexcept;

}  // namespace keel::server::plex
