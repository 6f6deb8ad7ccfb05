#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/core/settings/settings.hpp"
#include "keel/core/watch/core.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/model/tone.hpp"
#include "keel/gui/pages/ui.hpp"

/// The pieces of the Sources page: the folders section with its table, and the Plex and
/// Jellyfin sections with their cards. Each draws at the cursor of the area it is given, edits
/// only the view state it is handed (the Jellyfin form) and appends the commands of the user's
/// clicks. Window thread only.
namespace keel::gui::panels {

// --- Folders --------------------------------------------------------------------------------

namespace folders {

/// Row heights of the folders table, before the style's vertical item spacing.
inline constexpr float kRowHeight = 30.0f;
inline constexpr float kHeaderHeight = 26.0f;

/// The title row: "Folders" on the left, "Add folder…" at the right end.
void header(Ui& ui, std::vector<UiCommand>& commands);

/// The scan state of `folder`: the first whose path is the same bytes, else the first that is
/// the same path component by component (a trailing separator does not count).
const core::watch::FolderStatus* find_scan(const std::filesystem::path& folder,
                                           const std::vector<core::watch::FolderStatus>& scans);
/// The status pill's text and tone for a watched folder's scan state ("Scanning...",
/// "12 files, scanned 3 min ago", "Cannot be read: " + the error).
std::pair<std::string, model::Tone> scan_pill(const core::watch::FolderStatus& scan,
                                              std::int64_t now_ms);

/// The cells of one folder's row.
void watch_cell(Ui& ui, const core::LibraryFolder& folder, std::vector<UiCommand>& commands);
void path_cell(Ui& ui, const core::LibraryFolder& folder);
void status_cell(Ui& ui, const core::LibraryFolder& folder,
                 const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms);
void remove_cell(Ui& ui, const core::LibraryFolder& folder, std::vector<UiCommand>& commands);

/// Inside the table: "Watch", "Folder", "Status" and an empty fourth label, strong, 26 points
/// high.
void table_header(Ui& ui);
/// Inside the table: one row per folder, 30 points high plus the item spacing, striped from
/// the first, only the rows in view built. `scroll_to` (clamped to the last row) is scrolled
/// into view. `content_widths`, when given, gets the widest content each column drew.
void table_body(Ui& ui, const std::vector<core::LibraryFolder>& folders,
                const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
                std::vector<UiCommand>& commands,
                std::optional<std::size_t> scroll_to = std::nullopt,
                std::array<float, 4>* content_widths = nullptr);
/// The whole table (default id, four columns, header and body): "Folder" takes the width the
/// others leave (at least 240 points); "Watch", "Status" and the last column fit their content
/// (at least 56, 260 and 80 points). It scrolls on its own under its header once its rows do
/// not fit what is left of the page's view, and is then at least 200 points high.
void table(Ui& ui, const std::vector<core::LibraryFolder>& folders,
           const std::vector<core::watch::FolderStatus>& scans, std::int64_t now_ms,
           std::vector<UiCommand>& commands, std::optional<std::size_t> scroll_to = std::nullopt);

}  // namespace folders

// --- Shared by the Plex and Jellyfin sections -----------------------------------------------

/// "M:SS": the whole minutes, a colon and the seconds in two digits ("2:05", "0:09").
std::string code_expiry(std::uint64_t seconds);
/// "this computer's " + the enhancing GPU's name, or "this computer".
std::string gpu_label(const model::AppModel& model);

// --- Plex -----------------------------------------------------------------------------------

/// "Checking the Plex link…", weak.
void plex_checking(Ui& ui);
/// The code to enter on the link page, the buttons and the expiry.
void plex_link_code(Ui& ui, const model::PlexView& view, const model::PlexLinkView& link,
                    std::vector<UiCommand>& commands);
/// "Open " + the link page (appends `OpenUrl`) and "Cancel" (appends `UnlinkPlex`).
void plex_link_buttons(Ui& ui, std::string_view url, std::vector<UiCommand>& commands);
/// "Not linked", the explanation and "Link Plex account" (enabled while `idle`).
void plex_not_linked(Ui& ui, bool idle, std::vector<UiCommand>& commands);
/// The linked account: status row, grid "plex-link", the other servers and "Unlink".
void plex_linked_section(Ui& ui, const model::PlexView& view, const model::PlexLinkView& link,
                         std::vector<UiCommand>& commands);
/// "Linked" and whether the chosen server answers.
void plex_status_row(Ui& ui, const model::PlexView& view);
/// The rows of the grid "plex-link": the account, and the chosen server with its version.
void plex_account_rows(Ui& ui, const model::PlexView& view, const model::PlexLinkView& link);
/// Another server of the account and its "Use this server" (appends `ChoosePlexServer`).
void plex_server_row(Ui& ui, const model::PlexServerEntry& entry, std::vector<UiCommand>& commands);

// --- Jellyfin -------------------------------------------------------------------------------

/// The code waiting for approval, "Cancel" (appends `UnlinkJellyfin`) and the expiry.
void jellyfin_quick_connect(Ui& ui, const model::QuickConnectView& code,
                            std::vector<UiCommand>& commands);
/// The linked server: status row, grid "jellyfin-link" and "Unlink".
void jellyfin_linked_section(Ui& ui, const model::JellyfinView& view,
                             const model::JellyfinLinkView& link, std::vector<UiCommand>& commands);
/// "Linked" and whether the server answers.
void jellyfin_status_row(Ui& ui, const std::optional<model::JellyfinServerView>& server);
/// The rows of the grid "jellyfin-link": the account and, with a server, its name and address.
void jellyfin_account_rows(Ui& ui, const std::optional<std::string>& user_name,
                           const std::optional<model::JellyfinServerView>& server);
/// The sign-in card: the form, its buttons and the servers found on the network.
void jellyfin_not_linked(Ui& ui, model::JellyfinForm& form,
                         const std::vector<model::FoundJellyfin>& found, bool idle,
                         std::vector<UiCommand>& commands);
/// One server found on the network; "Use this server" puts its address into the form.
void jellyfin_found_server(Ui& ui, const model::FoundJellyfin& server, model::JellyfinForm& form);

}  // namespace keel::gui::panels
