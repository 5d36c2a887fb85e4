#include "server/api/chunks.hpp"

#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include "server/api/presence.hpp"
#include "server/api/validate.hpp"
#include "server/blocking.hpp"
#include "server/http/extract.hpp"

namespace server::api {

using http::Response;

namespace {
// Up to this size a chunk is read into memory and sent from there.
constexpr std::uint64_t kSmallChunk = 64 * 1024;
// An upload is read and written in parts of this size.
constexpr std::size_t kUploadPart = 256 * 1024;
}  // namespace

boost::asio::awaitable<Response> have(App& app, http::Request& req) {
  std::string body;
  if (auto err = co_await req.read_body(body)) co_return std::move(*err);
  if (body.size() % 16 != 0) co_return http::text(400, "body must be concatenated 16-byte hashes");
  // Its distinct hashes take at most a copy of the body: leased with it.
  if (auto refused = co_await req.lease(body.size())) co_return std::move(*refused);
  auto work = [&app, body = std::move(body)]() mutable {
    const std::size_t asked = body.size() / 16;
    // A chunk reported present will not be uploaded again: the store refreshes an old one so
    // a sweep before the push's manifest arrives leaves it alone.
    auto kept = keep_missing(body, [&app](std::span<const core::ChunkHash> hashes, std::vector<bool>& present) {
      return app.store->present(hashes, present);
    });
    if (!kept) return http::text(500, kept.error().message);
    app.metrics.have_asked.fetch_add(asked, std::memory_order_relaxed);
    app.metrics.have_missing.fetch_add(*kept / 16, std::memory_order_relaxed);
    body.resize(*kept);
    return http::octets(std::move(body));
  };
  co_return co_await blocking(app.pool, std::move(work));
}

namespace {

// The answer to an upload whose last part has been added.
Response finish_upload(App& app, ChunkUpload& upload, const core::ChunkHash& hash, std::uint64_t size) {
  auto stored = upload.finish();
  if (!stored) return http::text(500, stored.error().message);
  if (*stored == ChunkUpload::Outcome::mismatch) {
    app.metrics.upload_mismatches.fetch_add(1, std::memory_order_relaxed);
    return http::text(400, "chunk body does not hash to " + hash.to_hex());
  }
  if (*stored == ChunkUpload::Outcome::created) {
    app.tally.stored(size);
    app.metrics.chunks_stored.fetch_add(1, std::memory_order_relaxed);
    app.metrics.chunk_bytes_stored.fetch_add(size, std::memory_order_relaxed);
  }
  return http::octets({});
}

}  // namespace

boost::asio::awaitable<Response> put_chunk(App& app, http::Request& req) {
  // Path extraction precedes the body; the hash itself is judged only after the body.
  auto segment = http::path_param(req, 0);
  if (!segment) co_return std::move(segment.error());
  auto hash = parse_hash(*segment);
  if (!hash) {
    std::string body;
    if (auto err = co_await req.read_body(body)) co_return std::move(*err);
    co_return std::move(hash.error());
  }
  std::shared_ptr<ChunkUpload> upload = app.store->upload(*hash, req.body_length());
  if (app.store->buffers_uploads()) {
    // Held whole until it is stored: read (and leased from the budget) whole.
    std::string body;
    if (auto err = co_await req.read_body(body)) co_return std::move(*err);
    auto store = [&app, upload, body = std::move(body), id = *hash]() mutable {
      const auto size = body.size();
      upload->add_all(std::move(body));
      return finish_upload(app, *upload, id, size);
    };
    co_return co_await blocking(app.pool, std::move(store));
  }
  // The body goes to disk a part at a time as it arrives, hashed on the way: an upload holds
  // one part in memory, never the whole chunk. The disk work runs on the blocking pool, one
  // part while the next waits in the socket.
  const auto part_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(req.body_length().value_or(kUploadPart), kUploadPart));
  std::string part;
  part.resize_and_overwrite(part_size, [part_size](char*, std::size_t) { return part_size; });
  std::uint64_t size = 0;
  std::size_t last = 0;
  std::optional<Response> failed;
  // (Lambdas are named before they are awaited: g++ 12 can destroy a temporary in a co_await
  // expression twice.)
  for (;;) {
    auto got = co_await req.read_body_part(part);
    if (!got) {
      failed = std::move(got.error());
      break;
    }
    size += *got;
    if (*got == 0 || req.body_done()) {
      last = *got;
      break;
    }
    auto add = [upload, piece = std::string_view(part.data(), *got)] {
      upload->add(piece);
      return true;
    };
    co_await on_pool(app.pool, std::move(add));
  }
  if (failed) {
    // The temporary file goes with the upload, off the event loop.
    auto drop = [u = std::move(upload)]() mutable {
      u.reset();
      return true;
    };
    co_await on_pool(app.pool, std::move(drop));
    co_return std::move(*failed);
  }
  auto finish = [&app, upload, piece = std::string_view(part.data(), last), id = *hash, size] {
    upload->add(piece);
    return finish_upload(app, *upload, id, size);
  };
  co_return co_await blocking(app.pool, std::move(finish));
}

namespace {

Response chunk_reply(App& app, const core::ChunkHash& hash, core::Result<std::optional<ChunkBody>> found) {
  if (!found) {
    if (found.error().corrupt) app.metrics.corrupt_reads.fetch_add(1, std::memory_order_relaxed);
    return http::text(500, found.error().message);
  }
  if (!*found) return http::text(404, "no chunk " + hash.to_hex());
  app.metrics.chunks_served.fetch_add(1, std::memory_order_relaxed);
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
  auto cached = app.store->load_chunk(*hash, kSmallChunk, DiskWait::never);
  if (cached || cached.error().code != EAGAIN) co_return chunk_reply(app, *hash, std::move(cached));
  auto work = [&app, hash = *hash] {
    return chunk_reply(app, hash, app.store->load_chunk(hash, kSmallChunk, DiskWait::allowed));
  };
  co_return co_await blocking(app.pool, std::move(work));
}

}  // namespace server::api
