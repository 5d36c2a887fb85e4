#pragma once
// The vocabulary of the activity log and the webhook: every detail and message text the
// handlers write, built in one place so the wording stays consistent. Pure functions.
//
// App::log and App::notify themselves are declared in server/app.hpp and defined in
// texts.cpp; the webhook client is server/activity/webhook.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.hpp"
#include "core/chunk_hash.hpp"

namespace server {

// Action words of the event log.
inline constexpr std::string_view kActPush = "push";
inline constexpr std::string_view kActFetch = "fetch";
inline constexpr std::string_view kActStream = "stream";
inline constexpr std::string_view kActFlag = "flag";
inline constexpr std::string_view kActLogin = "login";
inline constexpr std::string_view kActToken = "token";
inline constexpr std::string_view kActGc = "gc";
inline constexpr std::string_view kActScrub = "scrub";

// Fixed details.
inline constexpr std::string_view kDetailP4Login = "logged in via Perforce";
inline constexpr std::string_view kDetailAdminSignIn = "signed in to the admin UI";
inline constexpr std::string_view kDetailAdminSweep = "triggered a sweep from the admin UI";

// Returns the label of a pushed build: its version, or "untagged".
std::string push_label(std::optional<std::string_view> version);
// Returns "pushed LABEL (SIZE, N files) for PLATFORM".
std::string push_detail(std::string_view label, std::uint64_t size, std::uint64_t files,
                        std::string_view platform);
// Returns the push announcement: "📦 USER pushed GAME/PLATFORM LABEL (SIZE)".
std::string push_message(std::string_view user, std::string_view game, std::string_view platform,
                         std::string_view label, std::uint64_t size);

// Returns "fetched ID".
std::string fetch_detail(const core::ChunkHash& id);

// Returns the label of a stream's new build: its version, or the first 10 hex digits of its id.
std::string stream_label(std::optional<std::string_view> version, const core::ChunkHash& id);
// Returns "NAME/PLATFORM -> ID".
std::string stream_detail(std::string_view name, std::string_view platform,
                          const core::ChunkHash& id);
// Returns the stream announcement: "🔀 USER advanced GAME/NAME/PLATFORM → LABEL".
std::string stream_message(std::string_view user, std::string_view game, std::string_view name,
                           std::string_view platform, std::string_view label);
// Returns "described NAME".
std::string describe_detail(std::string_view name);
// Returns "removed NAME/PLATFORM".
std::string stream_removed_detail(std::string_view name, std::string_view platform);

// Returns "ID: WORDS" for a flag change through the API: "ok"/"broken", "pinned"/"unpinned",
// "note", each only when set, joined by ", ".
std::string flag_detail(const core::ChunkHash& id, std::optional<bool> broken,
                        std::optional<bool> pinned, bool note_given);
// Returns "ID: ACTION" for a flag change from the admin pages.
std::string admin_flag_detail(const core::ChunkHash& id, std::string_view action);

// Returns "created an admin token for NAME" or "created a normal token for NAME".
std::string token_created_detail(std::string_view name, bool is_admin);
// Returns "revoked all tokens of NAME".
std::string token_revoked_detail(std::string_view name);
// "created a read-only token for NAME" (a token of role read), with " for games a,b" when it is
// limited to games; the other roles as token_created_detail says them.
std::string token_created_detail(std::string_view name, core::Role role,
                                 const std::optional<std::vector<std::string>>& games);
// "revoked token ID of NAME".
std::string token_revoked_id_detail(std::int64_t id, std::string_view name);

// Returns "removed N builds, M chunks (SIZE)" for a finished sweep.
std::string gc_detail(std::uint64_t builds, std::uint64_t chunks, std::uint64_t bytes);

// Returns "removed N objects (SIZE), flagged B builds broken" for a scrub that repaired.
std::string scrub_detail(std::uint64_t objects, std::uint64_t bytes, std::uint64_t builds);

}  // namespace server
