/*
 * Fetches the server's stream, build and history listings and lays them out as text tables, or
 * hands back the JSON with every character escaped for printing. Each listing builds its query
 * with add, fetches with fetch and parses with the record readers. It then formats one row per
 * record through table. History also reads the game's build listing to fill in versions and
 * pushers.
 */
#include "client/listings.hpp"

#include <algorithm>

#include "client/records.hpp"
#include "core/format.hpp"

namespace client {
namespace {

std::size_t width(const std::string& s) {
  std::size_t n = 0;
  // Counts characters, stepping at least one byte each time so the loop always advances, whatever
  // utf8_char_len returns.
  for (std::size_t i = 0; i < s.size(); ++n) i += std::max<std::size_t>(1, core::utf8_char_len(s, i));
  return n;
}

core::Result<std::string> fetch(Http& http, const std::string& target, const std::string& what) {
  // A transport failure and a refusing status both come back as one error naming what was being
  // listed.
  auto r = http.send_retrying("GET", target);
  if (!r) return std::unexpected(core::other_error("listing " + what + ": " + r.error().message));
  if (!r->ok()) return std::unexpected(core::other_error("listing " + what + ": " + describe(*r)));
  return std::move(r->body);
}

// The server's JSON as it came, but safe to print; still the same JSON.
core::Result<std::string> printable_json(core::Result<std::string> body) {
  // An error passes through unchanged.
  if (body) *body = core::printable(*body);
  return body;
}

void add(std::string& q, const char* key, const std::optional<std::string>& v) {
  if (!v) return;
  // The first pair opens the query with "?" and later ones join with "&": game "x" then limit 5
  // give "?game=x&limit=5". An absent value adds nothing.
  q += q.empty() ? '?' : '&';
  q += std::string(key) + "=" + url_encode(*v);
}

void add(std::string& q, const char* key, const std::optional<std::uint32_t>& v) {
  if (v) add(q, key, std::optional<std::string>(std::to_string(*v)));
}

// Absent and empty both show as "-".
std::string or_dash(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "-"; }

// How many of a game's newest builds `history` looks through for versions and pushers.
constexpr std::uint32_t kHistoryBuildsLookedAt = 1000;

}  // namespace

// rows is taken by value, so the escaping below changes only this copy.
std::string table(const std::vector<std::string>& header, std::vector<std::vector<std::string>> rows) {
  // Cells hold the server's texts: escaped before they are measured.
  for (auto& row : rows)
    for (auto& cell : row) cell = core::printable(cell);
  std::vector<std::size_t> widths(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) widths[c] = width(header[c]);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      l += cells[c];
      // Pads to the column's width plus the two-space gap: a width of 5 and the cell "ab" get 5
      // spaces.
      if (c + 1 < cells.size()) l += std::string(widths[c] - width(cells[c]) + 2, ' ');
    }
    out += l + "\n";
  };
  line(header);
  for (const auto& row : rows) line(row);
  return out;
}

core::Result<std::string> list_streams(Http& http, const ListOptions& o) {
  std::string q;
  add(q, "game", o.game);
  auto body = fetch(http, "/streams" + q, "streams");
  // With --json, or on a failed fetch, the body or error goes back without parsing.
  if (!body || o.json) return printable_json(std::move(body));
  auto streams = read_streams(*body);
  if (!streams) return std::unexpected(streams.error());
  // An empty list prints a line rather than a header alone.
  if (streams->empty()) return std::string("no streams\n");
  std::vector<std::vector<std::string>> rows;
  const auto now = core::unix_now();
  for (const auto& s : *streams)
    rows.push_back({s.game, s.name, s.platform, s.build_id.to_hex(), core::age_at(s.updated_at, now), or_dash(s.description)});
  return table({"GAME", "STREAM", "PLATFORM", "BUILD", "UPDATED", "DESCRIPTION"}, rows);
}

core::Result<std::string> list_builds(Http& http, const ListOptions& o) {
  std::string q;
  add(q, "game", o.game);
  add(q, "platform", o.platform);
  add(q, "version", o.version);
  add(q, "limit", o.limit);
  auto body = fetch(http, "/builds" + q, "builds");
  if (!body || o.json) return printable_json(std::move(body));
  auto builds = read_builds(*body);
  if (!builds) return std::unexpected(builds.error());
  if (builds->empty()) return std::string("no builds\n");
  std::vector<std::vector<std::string>> rows;
  const auto now = core::unix_now();
  for (const auto& b : *builds) {
    // Both flags give "broken,pinned"; neither gives "-".
    std::string flags = b.broken ? "broken" : "";
    if (b.pinned) flags += flags.empty() ? "pinned" : ",pinned";
    rows.push_back({b.id.to_hex(), b.game, b.platform, or_dash(b.version), or_dash(b.rev), or_dash(b.config),
                    core::fmt_bytes(b.size), std::to_string(b.files), b.uploaded_by, core::age_at(b.created_at, now),
                    flags.empty() ? "-" : flags});
  }
  return table({"ID", "GAME", "PLATFORM", "VERSION", "REV", "CONFIG", "SIZE", "FILES", "BY", "PUSHED", "FLAGS"}, rows);
}

core::Result<std::string> list_history(Http& http, const std::string& stream, const ListOptions& o) {
  std::string q;
  add(q, "game", o.game);
  add(q, "platform", o.platform);
  add(q, "limit", o.limit);
  auto body = fetch(http, "/streams/" + url_encode(stream) + "/history" + q, "the history of stream " + stream);
  if (!body) return body;
  auto entries = read_history(*body);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) {
    // The server answers an unknown stream with no history: asked again, as a pull would.
    std::string where;
    add(where, "game", o.game);
    add(where, "platform", o.platform);
    // Only the answer's status matters here; its body is not read.
    auto r = http.send_retrying("GET", "/streams/" + url_encode(stream) + where);
    if (!r) return std::unexpected(core::other_error("reading stream " + stream + ": " + r.error().message));
    if (!r->ok()) return std::unexpected(core::other_error("reading stream " + stream + ": " + describe(*r)));
  }
  // The existence check comes before --json, so an unknown stream is an error in JSON mode too,
  // and a known stream with no history prints its empty JSON.
  if (o.json) return printable_json(std::move(body));
  if (entries->empty()) return std::string("no history\n");
  // Each build's version and pusher come from the game's build listing (the history holds
  // only ids); a build older than the listing reaches shows "-".
  std::string bq;
  add(bq, "game", o.game);
  add(bq, "platform", o.platform);
  add(bq, "limit", std::optional<std::uint32_t>(kHistoryBuildsLookedAt));
  auto listed = fetch(http, "/builds" + bq, "builds");
  if (!listed) return std::unexpected(listed.error());
  auto builds = read_builds(*listed);
  if (!builds) return std::unexpected(builds.error());
  std::vector<std::vector<std::string>> rows;
  const auto now = core::unix_now();
  for (const auto& e : *entries) {
    // A linear search over the listed builds for each history entry; a build not listed gives "-"
    // in both columns.
    auto b = std::find_if(builds->begin(), builds->end(), [&](const core::BuildInfo& x) { return x.id == e.build_id; });
    rows.push_back({e.build_id.to_hex(), b != builds->end() ? or_dash(b->version) : "-",
                    b != builds->end() ? b->uploaded_by : "-", core::age_at(e.set_at, now)});
  }
  return table({"BUILD", "VERSION", "BY", "SET"}, rows);
}

}  // namespace client
