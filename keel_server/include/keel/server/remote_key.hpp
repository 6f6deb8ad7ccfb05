#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keel::server {

/// The key of a remote title as it may go into a request to Plex or to the upstream Jellyfin
/// server: a Plex rating key (1 to 20 ASCII digits) or an upstream key ("jf_" and exactly 32
/// hexadecimal digits of either case). Nothing else can be held, so a held key never adds
/// path segments or query members upstream.
class RemoteKey {
 public:
  /// The key when `text` has one of the two forms exactly; none for anything else.
  static std::optional<RemoteKey> parse(std::string_view text);

  /// Whether the key names an upstream Jellyfin item ("jf_") rather than a Plex title.
  bool is_upstream() const noexcept { return upstream_; }
  /// The 32 hexadecimal digits after "jf_" of an upstream key; empty for a Plex key.
  std::string_view upstream_id() const noexcept;
  /// The key as given to `parse`.
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const RemoteKey&, const RemoteKey&) = default;

 private:
  RemoteKey(std::string_view text, bool upstream) : text_(text), upstream_(upstream) {}

  std::string text_;
  bool upstream_ = false;
};

}  // namespace keel::server
