/*
 * Builds the activity-log details and webhook announcements by plain string concatenation, with
 * sizes written by core::fmt_bytes and build ids as full hex. It also defines two App members.
 * event_writer packages one log event as a callable to run later against a database connection.
 * notify hands a text to the webhook client.
 */
#include "server/activity/texts.hpp"

#include "core/format.hpp"
#include "server/app.hpp"
#include "server/db/events.hpp"

namespace server {

std::string push_label(std::optional<std::string_view> version) {
  return version ? std::string(*version) : std::string("untagged");
}

std::string push_detail(std::string_view label, std::uint64_t size, std::uint64_t files,
                        std::string_view platform) {
  std::string s = "pushed ";
  s += label;
  s += " (";
  s += core::fmt_bytes(size);
  s += ", ";
  s += std::to_string(files);
  s += " files) for ";
  s += platform;
  return s;
}

std::string push_message(std::string_view user, std::string_view game, std::string_view platform,
                         std::string_view label, std::uint64_t size) {
  std::string s = "\U0001F4E6 ";
  s += user;
  s += " pushed ";
  s += game;
  s += '/';
  s += platform;
  s += ' ';
  s += label;
  s += " (";
  s += core::fmt_bytes(size);
  s += ')';
  return s;
}

std::string fetch_detail(const core::ChunkHash& id) { return "fetched " + id.to_hex(); }

// Without a version the label is the id's hex cut to 10 characters, e.g. "abcdef0123" from an id
// whose hex starts "abcdef0123456789"; substr does not fail if the hex is shorter.
std::string stream_label(std::optional<std::string_view> version, const core::ChunkHash& id) {
  if (version) return std::string(*version);
  return id.to_hex().substr(0, 10);
}

std::string stream_detail(std::string_view name, std::string_view platform,
                          const core::ChunkHash& id) {
  std::string s(name);
  s += '/';
  s += platform;
  s += " -> ";
  s += id.to_hex();
  return s;
}

std::string stream_message(std::string_view user, std::string_view game, std::string_view name,
                           std::string_view platform, std::string_view label) {
  std::string s = "\U0001F500 ";
  s += user;
  s += " advanced ";
  s += game;
  s += '/';
  s += name;
  s += '/';
  s += platform;
  s += " \u2192 ";
  s += label;
  return s;
}

std::string describe_detail(std::string_view name) { return "described " + std::string(name); }

std::string stream_removed_detail(std::string_view name, std::string_view platform) {
  std::string s = "removed ";
  s += name;
  s += '/';
  s += platform;
  return s;
}

// The lambda's first flag puts ", " only between words, so broken=false, pinned unset and a note
// give "ID: ok, note". When nothing is set the result is just "ID: " with nothing after it.
std::string flag_detail(const core::ChunkHash& id, std::optional<bool> broken,
                        std::optional<bool> pinned, bool note_given) {
  std::string s = id.to_hex() + ": ";
  bool first = true;
  auto word = [&](std::string_view w) {
    if (!first) s += ", ";
    s += w;
    first = false;
  };
  if (broken) word(*broken ? "broken" : "ok");
  if (pinned) word(*pinned ? "pinned" : "unpinned");
  if (note_given) word("note");
  return s;
}

std::string admin_flag_detail(const core::ChunkHash& id, std::string_view action) {
  std::string s = id.to_hex() + ": ";
  s += action;
  return s;
}

std::string token_created_detail(std::string_view name, bool is_admin) {
  std::string s = is_admin ? "created an admin token for " : "created a normal token for ";
  s += name;
  return s;
}

// Only the read role is worded here; every other role goes through the bool overload, so any role
// other than admin reads as "normal". Games {"a","b"} append " for games a,b"; an empty list still
// appends " for games " with no names.
std::string token_created_detail(std::string_view name, core::Role role,
                                 const std::optional<std::vector<std::string>>& games) {
  std::string s = role == core::Role::read ? "created a read-only token for " + std::string(name)
                                           : token_created_detail(name, role == core::Role::admin);
  if (games) {
    s += " for games ";
    for (std::size_t i = 0; i < games->size(); ++i) {
      if (i != 0) s += ',';
      s += (*games)[i];
    }
  }
  return s;
}

std::string token_revoked_id_detail(std::int64_t id, std::string_view name) {
  return "revoked token " + std::to_string(id) + " of " + std::string(name);
}

std::string token_revoked_detail(std::string_view name) {
  return "revoked all tokens of " + std::string(name);
}

// Counts are printed as raw integers and only the byte total goes through fmt_bytes.
std::string gc_detail(std::uint64_t builds, std::uint64_t chunks, std::uint64_t bytes) {
  return "removed " + std::to_string(builds) + " builds, " + std::to_string(chunks) +
         " chunks (" + core::fmt_bytes(bytes) + ")";
}

std::string scrub_detail(std::uint64_t objects, std::uint64_t bytes, std::uint64_t builds) {
  return "removed " + std::to_string(objects) + " objects (" + core::fmt_bytes(bytes) + "), flagged " +
         std::to_string(builds) + " builds broken";
}

// The lambda captures owned copies of every view, including the optional game, so the returned
// function stays valid after the caller's buffers are gone. It yields true only when db::add_event
// returns a value.
std::move_only_function<bool(db::Connection&)> App::event_writer(std::string_view who, std::string_view action,
                                                                 std::optional<std::string_view> game,
                                                                 std::string_view detail) {
  return [who = std::string(who), action = std::string(action),
          game = game.transform([](std::string_view g) { return std::string(g); }),
          detail = std::string(detail)](db::Connection& c) {
    return db::add_event(c, who, action, game, detail).has_value();
  };
}

// The result of post is dropped: a missing URL or a full queue leaves no trace here, and the
// client reports a full queue on stderr itself.
void App::notify(std::string text) { (void)webhook_client.post(std::move(text)); }

}  // namespace server
