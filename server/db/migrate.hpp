#pragma once
// Moving a store's metadata from its meta.sqlite into an empty PostgreSQL database.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/db/connection.hpp"

namespace db {

// Rows copied per table, in copy order.
using CopyCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// Copies every row of every table from `from` into `to` in one transaction of `to`, keeping
// ids and sequence numbers, and moves `to`'s number generators past them. Refuses a target
// that holds any row already. Both schemas must be current.
Result<CopyCounts> copy_metadata(Connection& from, Connection& to);

}  // namespace db
