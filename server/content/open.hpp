#pragma once
// Choosing the content store at start-up: the object store when a URL is configured, else
// the local store in the root directory.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "server/config.hpp"
#include "server/content/content_store.hpp"
#include "server/content/s3_store.hpp"
#include "server/db/pool.hpp"

namespace server {

// Opens the object store of where.url (credentials from the environment; its index in db,
// which must be a database servers share) and checks that its bucket answers, or the local
// store at root (directories created as needed). grace is the sweeps' margin, which the
// object store's leases follow. Fails with the text to show.
std::expected<std::unique_ptr<ContentStore>, std::string> open_content_store(const std::filesystem::path& root,
                                                                            const ObjectStoreConfig& where,
                                                                            db::Pool& db,
                                                                            std::chrono::nanoseconds grace);

// The object store of where.url alone, as open_content_store opens it.
std::expected<std::unique_ptr<S3Store>, std::string> open_object_store(const ObjectStoreConfig& where, db::Pool& db,
                                                                       std::chrono::nanoseconds grace);

}  // namespace server
