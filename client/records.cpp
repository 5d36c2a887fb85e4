/*
 * Parses the server's JSON replies into core records and writes request bodies by hand. Each
 * public reader passes its text and a label to read(), which parses with Boost.JSON and runs a
 * per-record lambda. That lambda's field helpers throw Bad on a missing key or a wrong type, and
 * read() turns both parse errors and Bad into one error starting "reading the server's <label>: ".
 * list() runs one record reader over each array element, so a single bad element fails the whole
 * list.
 */
#include "client/records.hpp"

#include <optional>
#include <stdexcept>

#include <boost/json.hpp>

namespace client {
namespace json = boost::json;

namespace {

// Field readers throw on a wrong shape; read() turns that into an error value at the edge.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns a reference into o, so it is valid only while the parsed value lives; a missing key
// throws with its name, e.g. "missing `name`".
const json::value& field(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw Bad(std::string("missing `") + key + "`");
  return it->value();
}

std::string text(const json::object& o, const char* key) {
  const auto& v = field(o, key);
  if (!v.is_string()) throw Bad(std::string("`") + key + "` is not a string");
  return std::string(v.get_string());
}

// An absent key and a JSON null both give nullopt, but a present value that is not a string still
// throws through text().
std::optional<std::string> opt_text(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  return text(o, key);
}

template <class T>
T number(const json::object& o, const char* key) {
  const auto& v = field(o, key);
  boost::system::error_code ec;
  // to_number fails through ec when the value is not a number or cannot be held exactly in T, so a
  // negative size read as std::uint64_t fails as well as a string does.
  T n = v.to_number<T>(ec);
  if (ec) throw Bad(std::string("`") + key + "` is not a number");
  return n;
}

bool flag(const json::object& o, const char* key) {
  const auto& v = field(o, key);
  if (!v.is_bool()) throw Bad(std::string("`") + key + "` is not a boolean");
  return v.get_bool();
}

core::ChunkHash hash(const json::object& o, const char* key) {
  auto h = core::ChunkHash::parse(text(o, key));
  // The parse error's text follows the key's name, so the message shows which hash field was
  // malformed.
  if (!h) throw Bad(std::string("`") + key + "`: " + h.error());
  return *h;
}

const json::object& object(const json::value& v) {
  if (!v.is_object()) throw Bad("not an object");
  return v.get_object();
}

core::StreamInfo stream(const json::value& v) {
  const auto& o = object(v);
  // Brace initialisation fills StreamInfo in member order, so these readers must stay in the order
  // of the struct's fields; description alone may be absent or null.
  return {text(o, "game"), text(o, "name"), text(o, "platform"), hash(o, "build_id"),
          number<std::int64_t>(o, "updated_at"), opt_text(o, "description")};
}

core::StreamHistoryInfo history_entry(const json::value& v) {
  const auto& o = object(v);
  return {text(o, "game"), text(o, "name"), text(o, "platform"), hash(o, "build_id"), number<std::int64_t>(o, "set_at")};
}

core::BuildInfo build(const json::value& v) {
  const auto& o = object(v);
  core::BuildInfo b;
  b.id = hash(o, "id");
  b.game = text(o, "game");
  b.platform = text(o, "platform");
  b.version = opt_text(o, "version");
  b.rev = opt_text(o, "rev");
  b.config = opt_text(o, "config");
  b.size = number<std::uint64_t>(o, "size");
  b.files = number<std::uint64_t>(o, "files");
  b.chunks = number<std::uint64_t>(o, "chunks");
  b.uploaded_by = text(o, "uploaded_by");
  b.created_at = number<std::int64_t>(o, "created_at");
  // Must be real JSON booleans: a 0 or 1 here throws rather than converting.
  b.broken = flag(o, "broken");
  b.pinned = flag(o, "pinned");
  b.note = opt_text(o, "note");
  return b;
}

template <class F>
auto list(const json::value& v, F one) {
  if (!v.is_array()) throw Bad("not an array");
  // decltype only names the element type; one is not called on v here.
  std::vector<decltype(one(v))> out;
  // Elements are read in order and the first bad one throws, discarding everything read so far.
  for (const auto& e : v.get_array()) out.push_back(one(e));
  return out;
}

// The result type is a Result of whatever f returns. Only Bad is caught, so any other exception
// leaves read(); for example, read_stream given "[]" yields "reading the server's stream: not an
// object".
template <class F>
auto read(std::string_view text_in, const char* what, F f) -> core::Result<decltype(f(json::value{}))> {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text_in.data(), text_in.size()), ec);
  if (ec) return std::unexpected(core::other_error(std::string("reading the server's ") + what + ": " + ec.message()));
  try {
    return f(v);
  } catch (const Bad& e) {
    return std::unexpected(core::other_error(std::string("reading the server's ") + what + ": " + e.what()));
  }
}

}  // namespace

core::Result<core::Whoami> read_whoami(std::string_view j) {
  return read(j, "user record", [](const json::value& v) {
    const auto& o = object(v);
    core::Whoami w{text(o, "name"), std::nullopt, std::nullopt};
    // Older servers send the name alone: every token then may push every game.
    if (auto it = o.find("role"); it != o.end() && !it->value().is_null()) w.role = text(o, "role");
    // A games key that is absent, or present but not an array, leaves games as nullopt; an array
    // holding anything but strings throws.
    if (auto it = o.find("games"); it != o.end() && it->value().is_array()) {
      std::vector<std::string> games;
      for (const auto& g : it->value().as_array()) {
        if (!g.is_string()) throw Bad("games: not a list of names");
        games.emplace_back(g.as_string().data(), g.as_string().size());
      }
      w.games = std::move(games);
    }
    return w;
  });
}

core::Result<core::LoginReply> read_login_reply(std::string_view j) {
  return read(j, "login reply", [](const json::value& v) {
    const auto& o = object(v);
    core::LoginReply r{text(o, "name"), text(o, "token"), std::nullopt};
    // An absent or null expires_secs leaves nullopt, and any other non-number throws.
    if (auto it = o.find("expires_secs"); it != o.end() && !it->value().is_null())
      r.expires_secs = number<std::int64_t>(o, "expires_secs");
    return r;
  });
}

core::Result<core::StreamInfo> read_stream(std::string_view j) { return read(j, "stream", stream); }

core::Result<std::vector<core::StreamInfo>> read_streams(std::string_view j) {
  return read(j, "stream list", [](const json::value& v) { return list(v, stream); });
}

core::Result<std::vector<core::StreamHistoryInfo>> read_history(std::string_view j) {
  return read(j, "stream history", [](const json::value& v) { return list(v, history_entry); });
}

core::Result<std::vector<core::BuildInfo>> read_builds(std::string_view j) {
  return read(j, "build list", [](const json::value& v) { return list(v, build); });
}

std::string to_json(const core::SetStream& v) {
  // Fields are written in a fixed order, and each value is appended as a JSON string by
  // write_json_string.
  std::string out = "{\"game\":";
  core::write_json_string(out, v.game);
  out += ",\"platform\":";
  core::write_json_string(out, v.platform);
  out += ",\"build_id\":";
  core::write_json_string(out, v.build_id);
  out += '}';
  return out;
}

std::string to_json(const core::P4LoginRequest& v) {
  std::string out = "{\"user\":";
  core::write_json_string(out, v.user);
  out += ",\"ticket\":";
  core::write_json_string(out, v.ticket);
  out += '}';
  return out;
}

}  // namespace client
