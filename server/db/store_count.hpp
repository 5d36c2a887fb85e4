#pragma once
// The store's chunk objects and their bytes, as the servers count them while they store
// chunks and as each sweep's walk corrects them: what the dashboard shows without walking
// the store. Each call runs on the caller's Connection.

#include <cstdint>
#include <optional>

#include "server/db/connection.hpp"

namespace db {

struct StoreCount {
  std::int64_t chunks = 0;
  std::int64_t bytes = 0;
  bool empty() const noexcept { return chunks == 0 && bytes == 0; }
};

// The count, or nothing before the store was first walked.
Result<std::optional<StoreCount>> store_count(Connection& c);
// Adds chunks stored since the last report; does nothing before the first walk (which will
// see them).
Result<void> add_to_store_count(Connection& c, StoreCount stored);
// Sets the count from a walk of the store that began when the count stood at `before`
// (nothing: not yet counted), keeping what servers added while the walk ran.
Result<void> correct_store_count(Connection& c, StoreCount walked, std::optional<StoreCount> before);

}  // namespace db
