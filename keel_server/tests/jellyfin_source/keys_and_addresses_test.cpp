/*
 * Checks three small helpers by their results alone: the 32-hex-digit id form and the key built
 * from it, the clean-up of a typed server address, and the sentence given for each kind of error.
 * There is no server, thread or shared state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "keel/server/jellyfin_source/ids.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "keel/server/plex/error.hpp"

namespace keel::server::jellyfin_source {
namespace {

TEST(UpstreamIds, GuidFormAndKey) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_TRUE(map::is_guid(upper));
  EXPECT_EQ(map::key(upper), "jf_0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(map::is_guid("01234567890123456789012345678901"));
  // In order: empty, 31 digits, 33 digits, a dashed form, a "g" as the last digit, and a leading
  // space that still makes 32 characters.
  for (const char* bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
        "01234567-89ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcdeg",
        " 123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(map::is_guid(bad)) << bad;
  }
}

TEST(NormalizeAddress, Table) {
  // Plain http without a port gets 8096, while https gets no port added. The scheme is lowercased
  // but the host keeps its case. Spaces, U+00A0 and U+3000 among them, are trimmed at the ends and
  // refused inside. User info is refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.168.1.5", "http://192.168.1.5:8096"},
      {"  media.local:8920//  ", "http://media.local:8920"},
      {"HTTPS://Media.Example", "https://Media.Example"},
      {"HTTP://box:80/", "http://box:80"},
      {"box/jellyfin", "http://box:8096/jellyfin"},
      {"[fd00::5]", "http://[fd00::5]:8096"},
      {"[fd00::5]:9000", "http://[fd00::5]:9000"},
      {"\u00a0box\u3000", "http://box:8096"},
      {"ftp://box", std::nullopt},
      {"", std::nullopt},
      {" / ", std::nullopt},
      {"https://", std::nullopt},
      {"box name", std::nullopt},
      {"box\u00a0name", std::nullopt},
      {"box:abc", std::nullopt},
      {"user:secret@box", std::nullopt},
      {"https://user@box:8920", std::nullopt},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(normalize_address(typed), want) << typed;
}

TEST(PlexErrorText, EachKind) {
  EXPECT_EQ(plex::PlexError::not_linked().text(), "Vorelan Server is not linked to Plex");
  EXPECT_EQ(plex::PlexError::failed("The Jellyfin server at box did not answer.").text(),
            "The Jellyfin server at box did not answer.");
  EXPECT_EQ(plex::PlexError::status_of(404).text(), "Plex answered 404 Not Found");
  EXPECT_EQ(plex::PlexError::status_of(599).text(), "Plex answered 599 <unknown status code>");
  EXPECT_EQ(plex::PlexError::unreadable().text(), "Plex sent something Vorelan cannot read");
}

}  // namespace
}  // namespace keel::server::jellyfin_source
