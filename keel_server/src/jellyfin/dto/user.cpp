/*
 * Builds the user records that the Jellyfin side of the server answers with. A base user is put
 * together from a fixed policy, a mostly fixed configuration and the stored view preferences. A
 * Plex home profile starts from that same base and then overwrites the fields that depend on the
 * profile, so a field added to the base shows up in both.
 */
#include "keel/server/jellyfin/dto/user.hpp"

#include <cstdio>

#include "keel/server/jellyfin/dto/fragments.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/plex/map/remembered.hpp"

namespace keel::server::jellyfin::dto {

namespace {

// Starts from an explicit array so that an empty list is written as [] and not as null.
Record texts(const std::vector<std::string>& list) {
  Record out = Record::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Only the three lists taken from the view preferences vary. The rest are constants, so a client
// reads the same values back whatever it tried to save.
Record configuration(const prefs::ViewPrefs& views) {
  return Record{{"AudioLanguagePreference", ""},
                {"DisplayCollectionsView", false},
                {"DisplayMissingEpisodes", false},
                {"EnableLocalPassword", false},
                {"EnableNextEpisodeAutoPlay", true},
                {"GroupedFolders", Record::array()},
                {"HidePlayedInLatest", true},
                {"LatestItemsExcludes", texts(views.latest_items_excludes)},
                {"MyMediaExcludes", texts(views.my_media_excludes)},
                {"OrderedViews", texts(views.ordered_views)},
                {"PlayDefaultAudioTrack", true},
                {"RememberAudioSelections", true},
                {"RememberSubtitleSelections", true},
                {"SubtitleLanguagePreference", ""},
                {"SubtitleMode", "Default"}};
}

Record policy() {
  // One empty array is shared by the list fields, each of which gets its own copy.
  const Record none = Record::array();
  return Record{{"AccessSchedules", none},
                {"AllowedTags", none},
                {"AuthenticationProviderId", "Vorelan"},
                {"BlockUnratedItems", none},
                {"BlockedChannels", none},
                {"BlockedMediaFolders", none},
                {"BlockedTags", none},
                {"EnableAllChannels", true},
                {"EnableAllDevices", true},
                {"EnableAllFolders", true},
                {"EnableAudioPlaybackTranscoding", true},
                {"EnableCollectionManagement", false},
                {"EnableContentDeletion", false},
                {"EnableContentDeletionFromFolders", none},
                {"EnableContentDownloading", true},
                {"EnableLiveTvAccess", false},
                {"EnableLiveTvManagement", false},
                {"EnableLyricManagement", false},
                {"EnableMediaConversion", false},
                {"EnableMediaPlayback", true},
                {"EnablePlaybackRemuxing", true},
                {"EnablePublicSharing", false},
                {"EnableRemoteAccess", true},
                {"EnableRemoteControlOfOtherUsers", false},
                {"EnableSharedDeviceControl", false},
                {"EnableSubtitleManagement", false},
                {"EnableSyncTranscoding", false},
                {"EnableUserPreferenceAccess", true},
                {"EnableVideoPlaybackTranscoding", true},
                {"EnabledChannels", none},
                {"EnabledDevices", none},
                {"EnabledFolders", none},
                {"ForceRemoteSourceTranscoding", false},
                {"InvalidLoginAttemptCount", 0},
                {"IsAdministrator", false},
                {"IsDisabled", false},
                {"IsHidden", false},
                {"LoginAttemptsBeforeLockout", -1},
                {"MaxActiveSessions", 0},
                {"PasswordResetProviderId", "Vorelan"},
                {"RemoteClientBitrateLimit", 0},
                {"SyncPlayAccess", "None"}};
}

}  // namespace

// The Id here is the one fixed API user. The name and server id are copied into the record, so the
// views need to live only for the call.
Record user(std::string_view server_id, std::string_view name, const prefs::ViewPrefs& views) {
  return Record{{"Configuration", configuration(views)},
                {"EnableAutoLogin", true},
                {"HasConfiguredEasyPassword", false},
                {"HasConfiguredPassword", false},
                {"HasPassword", false},
                {"Id", kApiUserId},
                {"Name", name},
                {"Policy", policy()},
                {"ServerId", server_id}};
}

Record profile_user(std::string_view server_id, const plex::HomeUser& profile,
                    const prefs::ViewPrefs& views) {
  // The base call fills in the whole record first; the assignments below replace existing keys, so
  // their order after this line does not matter but they must follow it.
  Record r = user(server_id, profile.title, views);
  r["Id"] = profile_user_id(profile.id);
  // Both password flags follow the profile's protection, so a protected profile reports a password
  // and an open one reports none.
  r["HasPassword"] = profile.is_protected;
  r["HasConfiguredPassword"] = profile.is_protected;
  r["EnableAutoLogin"] = false;
  // The base policy says false, and this is the only policy field that differs between profiles.
  r["Policy"]["IsAdministrator"] = profile.admin;
  // The tag is left out entirely for a profile without a picture, rather than sent as null or
  // empty.
  if (profile.thumb) r["PrimaryImageTag"] = picture_tag(*profile.thumb);
  return r;
}

// The tag constant is combined with the Plex number, so the same profile yields the same id on
// each call.
std::string profile_user_id(std::uint64_t plex_user_id) {
  return tagged_id(kUserTag, plex_user_id);
}

std::string picture_tag(std::string_view thumb) {
  // A 64-bit key takes at most 16 hex digits plus the terminator, so 24 bytes cannot be overrun. A
  // key of 255 gives "ff", without leading zeros. The tag depends on the thumb text alone, so it
  // changes when the thumb does.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(plex::studio_key(thumb)));
  return buf;
}

}  // namespace keel::server::jellyfin::dto
