#pragma once
// The whole route table of the server, composed in one place.

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server {

// The API, the admin pages, and the admin sign-in guard in front of every path no route knows.
http::Router routes(std::shared_ptr<App> app);

}  // namespace server
