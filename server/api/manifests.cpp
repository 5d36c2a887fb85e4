#include "server/api/manifests.hpp"

#include <algorithm>
#include <string_view>
#include <variant>
#include <vector>


#include "core/api.hpp"
#include "core/format.hpp"
#include "core/manifest.hpp"
#include "server/activity/texts.hpp"
#include "server/api/presence.hpp"
#include "server/api/token_guard.hpp"
#include "server/api/validate.hpp"
#include "server/blocking.hpp"
#include "server/db/builds.hpp"
#include "server/http/extract.hpp"

namespace server::api {

using http::Response;

namespace {

// Up to this size a manifest is read into memory and sent from there; larger ones are sent
// from the file.
constexpr std::uint64_t kSmallManifest = 64 * 1024;

// Every name of the build's metadata, in the order they are judged.
std::optional<Response> check_meta(const core::BuildMeta& meta) {
  if (auto bad = check_name(meta.game, "game")) return bad;
  if (auto bad = check_name(meta.platform, "platform")) return bad;
  const std::pair<const std::optional<std::string>*, const char*> optional_names[] = {
      {&meta.version, "version"}, {&meta.rev, "rev"}, {&meta.config, "config"}};
  for (auto [value, label] : optional_names)
    if (*value)
      if (auto bad = check_name(**value, label)) return bad;
  return std::nullopt;
}

// A build is registered only when every chunk it names is stored, so no stream can point at a
// build nobody can pull. The same look-up as /have, refreshing old chunks the same way, so a
// sweep before the registration leaves them alone.
std::optional<Response> refuse_missing(ContentStore& store, std::string_view manifest) {
  auto missing = missing_chunks(manifest, [&store](std::span<const core::ChunkHash> hashes, std::vector<bool>& present) {
    return store.present(hashes, present);
  });
  // The manifest was checked whole before: only the store can fail here.
  if (!missing) return http::text(500, missing.error().message);
  if (missing->distinct == 0) return std::nullopt;
  return http::text(400, "missing chunks: " + std::to_string(missing->distinct) + ", first " + missing->first.to_hex());
}

}  // namespace

boost::asio::awaitable<Response> put_manifest(App& app, http::Request& req) {
  auto segment = http::path_param(req, 0);
  if (!segment) co_return std::move(segment.error());
  auto meta = http::query<core::BuildMeta>(req);
  if (!meta) co_return std::move(meta.error());
  // Before the body: a refused push need not send its manifest.
  if (auto refused = refuse_game(req, meta->game)) co_return std::move(*refused);
  std::string body;
  if (auto err = co_await req.read_body(body)) co_return std::move(*err);
  auto id = parse_hash(*segment);
  if (!id) co_return std::move(id.error());
  if (auto bad = check_meta(*meta)) co_return std::move(*bad);
  // The check's working memory (its figures, then one hash per reference) stays under the
  // body's own size: leased with it, so a manifest costs the budget at most twice its body.
  if (auto refused = co_await req.lease(body.size())) co_return std::move(*refused);

  auto work = [&app, id = *id, meta = std::move(*meta), body = std::move(body), user = req.username] {
    if (core::ChunkHash::of(body) != id) {
      app.metrics.upload_mismatches.fetch_add(1, std::memory_order_relaxed);
      return http::text(400, "manifest body does not hash to " + id.to_hex());
    }
    // Checked in place: a decoded copy of a large manifest would cost many times its size.
    auto fig = core::check_manifest(body);
    if (!fig) return http::text(400, fig.error().message);
    if (auto refused = refuse_missing(*app.store, body)) return std::move(*refused);
    // The body is the manifest's encoding (decoding accepts canonical bytes only): store it as it came.
    if (auto stored = app.store->put_manifest(id, body); !stored) return http::text(500, stored.error().message);
    // The commit point: once the build is registered it must survive a power cut, and so
    // must the chunks it names, which were written without a sync of their own.
    if (app.durable) {
      if (auto synced = app.store->sync(); !synced)
        return http::text(500, "syncing the store: " + synced.error().message);
    }
    auto registered = app.db.with([&](db::Connection& c) {
      return db::register_build(c, id, meta, fig->size, fig->files, fig->chunks, user);
    });
    if (!registered) {
      if (registered.error().fault == db::Fault::unique)
        return http::text(409, "version " + core::quote(meta.version.value_or("")) + " for " + meta.game + "/" +
                                   meta.platform + " already names a different build");
      return db_failure(registered.error());
    }
    if (*registered) {
      auto label = push_label(meta.version);
      app.log_now(user, kActPush, meta.game, push_detail(label, fig->size, fig->files, meta.platform));
      app.notify(push_message(user, meta.game, meta.platform, label, fig->size));
    }
    return http::octets({});
  };
  co_return co_await blocking(app.pool, std::move(work));
}

boost::asio::awaitable<Response> get_manifest(App& app, http::Request& req) {
  auto segment = http::path_param(req, 0);
  if (!segment) co_return std::move(segment.error());
  auto id = parse_hash(*segment);
  if (!id) co_return std::move(id.error());
  // A limited token reads only manifests of registered builds of its games: asked before the
  // store, so it learns nothing of the others.
  std::optional<std::optional<std::string>> known_game;
  if (req.access.limited()) {
    auto owner = *co_await on_db(app.db, [&](db::Connection& c) { return db::build_game(c, *id); });
    if (!owner) co_return db_failure(owner.error());
    if (!*owner) co_return http::text(404, "unknown build " + id->to_hex());
    if (auto refused = refuse_game(req, **owner)) co_return std::move(*refused);
    known_game = std::move(*owner);
  }

  auto work = [&app, id = *id, user = req.username, known_game = std::move(known_game)] {
    // Sent as stored, like a chunk: verified against its id, never decoded or copied whole.
    // Missing is the client's 404; a damaged or unreadable file is the server's fault, 500.
    auto manifest = app.store->load_manifest(id, kSmallManifest);
    if (!manifest) {
      if (manifest.error().corrupt) app.metrics.corrupt_reads.fetch_add(1, std::memory_order_relaxed);
      return http::text(manifest.error().not_found() ? 404 : 500,
                        "manifest " + id.to_hex() + ": " + manifest.error().message);
    }
    std::optional<std::string> found;
    if (known_game) {
      found = *known_game;
    } else {
      auto game = app.db.with([&](db::Connection& c) { return db::build_game(c, id); });
      if (game) found = *game;
    }
    app.log_now(user, kActFetch, found, fetch_detail(id));
    return std::visit([](auto& body) { return http::octets(std::move(body)); }, *manifest);
  };
  co_return co_await blocking(app.pool, std::move(work));
}

}  // namespace server::api
