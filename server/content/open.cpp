/*
 * Builds the server's content store from its configuration. With no object store URL it uses a
 * local directory store; otherwise it uses an S3 store, wrapped in a disk cache when a cache
 * directory is given. open_object_store checks its preconditions in order: a URL, a shared
 * database, a parseable location, then credentials from the environment. It then probes the bucket
 * with a one-key listing before building the store. Each failure is returned as a readable message
 * string rather than an error code.
 */
#include "server/content/open.hpp"

#include "server/content/cached_store.hpp"
#include "server/content/local_store.hpp"

namespace server {

std::expected<std::unique_ptr<ContentStore>, std::string> open_content_store(const std::filesystem::path& root,
                                                                            const ObjectStoreConfig& where,
                                                                            db::Pool& db,
                                                                            std::chrono::nanoseconds grace) {
  if (!where.url) {
    // The local branch uses neither db nor grace; its sweep protects pushes through file
    // modification times.
    auto store = disk::LocalStore::open(root);
    if (!store) return std::unexpected(store.error().message);
    return std::make_unique<LocalContentStore>(std::move(*store));
  }
  auto store = open_object_store(where, db, grace);
  if (!store) return std::unexpected(store.error());
  // Without a cache directory the bare S3 store is returned. With one, the cache size falls back
  // to kDefaultCacheSize when unset.
  if (!where.cache_dir) return std::move(*store);
  auto cached = CachedStore::open(std::move(*store), *where.cache_dir, where.cache_size.value_or(kDefaultCacheSize));
  if (!cached) return std::unexpected("object store cache " + *where.cache_dir + ": " + cached.error().message);
  return std::move(*cached);
}

std::expected<std::unique_ptr<S3Store>, std::string> open_object_store(const ObjectStoreConfig& where, db::Pool& db,
                                                                       std::chrono::nanoseconds grace) {
  if (!where.url) return std::unexpected("no object store is configured ([object_store] url or --object-store)");
  // The presence index must be one every server sees, and take row locks.
  if (!db.location().shared())
    return std::unexpected("an object store needs the metadata in PostgreSQL ([database] url or --database)");
  auto location = objstore::parse_location(*where.url, where.region.value_or(""));
  if (!location) return std::unexpected("object store " + location.error());
  auto credentials = objstore::Credentials::from_env();
  if (!credentials) return std::unexpected(credentials.error().message);
  objstore::ClientOptions client_options;
  // Over TLS the bytes are protected on the way, and the server has checked them already.
  client_options.unsigned_payload = where.unsigned_payload.value_or(location->base_url.starts_with("https://"));
  auto client = std::make_unique<objstore::S3Client>(std::move(*location), std::move(*credentials), client_options);
  // One page of one key: a wrong bucket, endpoint or key fails here, not at the first push.
  if (auto probe = client->list(client->location().key_prefix(), [](const objstore::ObjectInfo&) { return false; });
      !probe)
    return std::unexpected("object store: " + probe.error().message);
  S3StoreOptions options;
  options.touch_age = touch_age_for(grace);
  return std::make_unique<S3Store>(std::move(client), db, options);
}

}  // namespace server
