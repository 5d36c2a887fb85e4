#pragma once
// What may leave the server of a failed database call. A refused or lost connection names
// the database's host and port (and libpq may add more of its settings), which are the
// operator's business: that text goes to stderr, and a client reads only kUnavailableText.
// Thread-safe.

#include <string>
#include <string_view>

#include "server/db/connection.hpp"

namespace db {

inline constexpr std::string_view kUnavailableText = "metadata database unavailable";

// Returns kUnavailableText for a failure to reach the database (Fault::unavailable), after
// printing "metadata database unavailable: " + e.message on stderr (a repeat of the same
// message within a second is not printed again); otherwise e.message.
std::string public_text(const Error& e);

}  // namespace db
