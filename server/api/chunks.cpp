#include "server/api/chunks.hpp"

#include <cerrno>
#include <cstring>
#include <variant>

#include "server/api/validate.hpp"
#include "server/blocking.hpp"
#include "server/http/extract.hpp"

namespace server::api {

using http::Response;

namespace {
// Up to this size a chunk is read into memory and sent from there.
constexpr std::uint64_t kSmallChunk = 64 * 1024;
}  // namespace

boost::asio::awaitable<Response> have(App& app, http::Request& req) {
  std::string body;
  if (auto err = co_await req.read_body(body)) co_return std::move(*err);
  if (body.size() % 16 != 0) co_return http::text(400, "body must be concatenated 16-byte hashes");
  auto work = [&app, body = std::move(body)]() mutable {
    // One pass that moves the missing hashes to the front of the body itself: the reply
    // needs no second buffer as large as the request.
    std::size_t kept = 0;
    core::ChunkHash h;
    for (std::size_t off = 0; off < body.size(); off += 16) {
      std::memcpy(h.bytes.data(), body.data() + off, 16);
      // A chunk reported present will not be uploaded again: refresh an old one so a sweep
      // before the push's manifest arrives leaves it alone.
      if (app.store.touch_chunk_if_older(h, core::kReuseRefreshAge)) continue;
      if (kept != off) std::memcpy(body.data() + kept, h.bytes.data(), 16);
      kept += 16;
    }
    body.resize(kept);
    return http::octets(std::move(body));
  };
  co_return co_await blocking(app.pool, std::move(work));
}

boost::asio::awaitable<Response> put_chunk(App& app, http::Request& req) {
  // Path extraction precedes the body; the hash itself is judged only after the body.
  auto segment = http::path_param(req, 0);
  if (!segment) co_return std::move(segment.error());
  std::string body;
  if (auto err = co_await req.read_body(body)) co_return std::move(*err);
  auto hash = parse_hash(*segment);
  if (!hash) co_return std::move(hash.error());
  auto work = [&app, hash = *hash, body = std::move(body)] {
    if (core::ChunkHash::of(body) != hash)
      return http::text(400, "chunk body does not hash to " + hash.to_hex());
    auto stored = app.store.put_chunk(hash, body);
    if (!stored) return http::text(500, stored.error().message);
    if (*stored) app.tally.stored(body.size());
    return http::octets({});
  };
  co_return co_await blocking(app.pool, std::move(work));
}

namespace {

Response chunk_reply(const core::ChunkHash& hash, core::Result<std::optional<core::ChunkBody>> found) {
  if (!found) return http::text(500, found.error().message);
  if (!*found) return http::text(404, "no chunk " + hash.to_hex());
  return std::visit([](auto& body) { return http::octets(std::move(body)); }, **found);
}

}  // namespace

boost::asio::awaitable<Response> get_chunk(App& app, http::Request& req) {
  auto segment = http::path_param(req, 0);
  if (!segment) co_return std::move(segment.error());
  auto hash = parse_hash(*segment);
  if (!hash) co_return std::move(hash.error());
  // Served right here when the kernel has the object cached (the usual case for a chunk being
  // pulled by many machines): a hop to the pool and back costs more than the read itself.
  auto cached = app.store.load_chunk(*hash, kSmallChunk, core::DiskWait::never);
  if (cached || cached.error().code != EAGAIN) co_return chunk_reply(*hash, std::move(cached));
  auto work = [&app, hash = *hash] {
    return chunk_reply(hash, app.store.load_chunk(hash, kSmallChunk, core::DiskWait::allowed));
  };
  co_return co_await blocking(app.pool, std::move(work));
}

}  // namespace server::api
