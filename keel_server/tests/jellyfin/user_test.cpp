/*
 * Pins the JSON user records that Jellyfin clients receive, and the ids and picture tags inside
 * them. The basic record is compared whole against a literal. The record of a home profile is then
 * compared with that basic record plus its few differences, so a change to the basic record shows
 * in the first test and a change to the profile part in the second. Both sides of a comparison go
 * through the same writer, so the key order of the literal does not matter.
 */
#include "keel/server/jellyfin/dto/user.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keel::server::jellyfin::dto {
namespace {

constexpr std::string_view kServer = "766f726c000000000000000000000abc";

// The excludes are deliberately out of alphabetical order: the expected record lists "b" before
// "a", so a sorted or rebuilt list would fail.
prefs::ViewPrefs views() {
  prefs::ViewPrefs v;
  v.my_media_excludes = {"b", "a"};
  v.ordered_views = {"6c696272000000000000000000000002"};
  return v;
}

// Equality covers the complete text, so a key that is added, dropped or renamed fails here even if
// no other test mentions it.
TEST(JellyfinUserRecords, ApiUserWholeRecord) {
  EXPECT_EQ(write_record(user(kServer, "Vorelan", views())), write_record(Record::parse(R"({
    "Configuration": {"AudioLanguagePreference": "", "DisplayCollectionsView": false,
      "DisplayMissingEpisodes": false, "EnableLocalPassword": false,
      "EnableNextEpisodeAutoPlay": true, "GroupedFolders": [], "HidePlayedInLatest": true,
      "LatestItemsExcludes": [], "MyMediaExcludes": ["b", "a"],
      "OrderedViews": ["6c696272000000000000000000000002"], "PlayDefaultAudioTrack": true,
      "RememberAudioSelections": true, "RememberSubtitleSelections": true,
      "SubtitleLanguagePreference": "", "SubtitleMode": "Default"},
    "EnableAutoLogin": true, "HasConfiguredEasyPassword": false, "HasConfiguredPassword": false,
    "HasPassword": false, "Id": "75736572000000000000000000000001", "Name": "Vorelan",
    "Policy": {"AccessSchedules": [], "AllowedTags": [], "AuthenticationProviderId": "Vorelan",
      "BlockUnratedItems": [], "BlockedChannels": [], "BlockedMediaFolders": [],
      "BlockedTags": [], "EnableAllChannels": true, "EnableAllDevices": true,
      "EnableAllFolders": true, "EnableAudioPlaybackTranscoding": true,
      "EnableCollectionManagement": false, "EnableContentDeletion": false,
      "EnableContentDeletionFromFolders": [], "EnableContentDownloading": true,
      "EnableLiveTvAccess": false, "EnableLiveTvManagement": false,
      "EnableLyricManagement": false, "EnableMediaConversion": false,
      "EnableMediaPlayback": true, "EnablePlaybackRemuxing": true,
      "EnablePublicSharing": false, "EnableRemoteAccess": true,
      "EnableRemoteControlOfOtherUsers": false, "EnableSharedDeviceControl": false,
      "EnableSubtitleManagement": false, "EnableSyncTranscoding": false,
      "EnableUserPreferenceAccess": true, "EnableVideoPlaybackTranscoding": true,
      "EnabledChannels": [], "EnabledDevices": [], "EnabledFolders": [],
      "ForceRemoteSourceTranscoding": false, "InvalidLoginAttemptCount": 0,
      "IsAdministrator": false, "IsDisabled": false, "IsHidden": false,
      "LoginAttemptsBeforeLockout": -1, "MaxActiveSessions": 0,
      "PasswordResetProviderId": "Vorelan", "RemoteClientBitrateLimit": 0,
      "SyncPlayAccess": "None"},
    "ServerId": "766f726c000000000000000000000abc"})")));
  // The text order is the byte order of the keys, "-1" a negative integer.
  const std::string text = write_record(user(kServer, "V", {}));
  EXPECT_TRUE(text.starts_with(R"({"Configuration":{"AudioLanguagePreference":"",)")) << text;
  EXPECT_NE(text.find(R"("LatestItemsExcludes":[],"MyMediaExcludes":[],"OrderedViews":[])"),
            std::string::npos);
  // The trailing comma in the search rules out forms such as -1.0, and the missing quotes rule out
  // a string.
  EXPECT_NE(text.find(R"("LoginAttemptsBeforeLockout":-1,)"), std::string::npos);
  // The key is left out altogether when there is no picture, not written as null or an empty
  // string.
  EXPECT_EQ(text.find("PrimaryImageTag"), std::string::npos);
}

TEST(JellyfinUserRecords, ProfileUsers) {
  // The last two flags are told apart by the results below: false, true gives a profile with a
  // password and no administrator rights, and the admin's true, false gives the reverse.
  plex::HomeUser kid{0x1234, "u", "Kid", "https://plex.tv/users/1/avatar?c=1", false, true};
  const Record r = profile_user(kServer, kid, views());
  // Starting from the basic record and changing just these keys proves that the rest of the
  // profile record, its policy included, is the same.
  Record expected = user(kServer, "Kid", views());
  // The numeric id is written in hexadecimal and padded with zeros, so 0x1234 ends in 1234.
  expected["Id"] = "75736572000000000000000000001234";
  expected["EnableAutoLogin"] = false;
  // A protected profile sets both password flags, while the separate easy-password flag keeps the
  // basic value, false.
  expected["HasPassword"] = true;
  expected["HasConfiguredPassword"] = true;
  expected["PrimaryImageTag"] = picture_tag(*kid.thumb);
  EXPECT_EQ(write_record(r), write_record(expected));

  plex::HomeUser admin{1, "a", "Admin", std::nullopt, true, false};
  const Record a = profile_user(kServer, admin, {});
  EXPECT_EQ(a["Id"], "75736572000000000000000000000001");
  EXPECT_EQ(a["Policy"]["IsAdministrator"], true);
  // Automatic login is off even for a profile without a password, unlike in the basic record.
  EXPECT_EQ(a["EnableAutoLogin"], false);
  EXPECT_EQ(a["HasPassword"], false);
  EXPECT_FALSE(a.contains("PrimaryImageTag"));
}

TEST(JellyfinUserRecords, PictureTags) {
  // Surrounding white space and letter case are removed before hashing, in the path as well as the
  // host, so addresses differing only in those share a tag.
  EXPECT_EQ(picture_tag("  HTTPS://Plex.tv/A.png\n"), picture_tag("https://plex.tv/a.png"));
  EXPECT_NE(picture_tag("https://plex.tv/a.png"), picture_tag("https://plex.tv/b.png"));
  // FNV-1a of nothing, and of "a" (0xaf63dc4c8601ec8c), without leading zeros.
  EXPECT_EQ(picture_tag(""), "cbf29ce484222325");
  // One FNV-1a step: the start value cbf29ce484222325 xor 0x61 is cbf29ce484222344, which times
  // the prime 100000001b3, cut to 64 bits, gives this tag.
  EXPECT_EQ(picture_tag("a"), "af63dc4c8601ec8c");
  // Id 0 is still padded to full length.
  EXPECT_EQ(profile_user_id(0), "75736572000000000000000000000000");
}

}  // namespace
}  // namespace keel::server::jellyfin::dto
