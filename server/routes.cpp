#include "server/routes.hpp"

#include "server/admin/guard.hpp"
#include "server/admin/routes.hpp"
#include "server/api/routes.hpp"

namespace server {

http::Router routes(std::shared_ptr<App> app) {
  http::Router r;
  api::add_routes(r, app);
  admin::add_routes(r, app);
  r.set_fallback(admin::admin_guard(app));
  return r;
}

}  // namespace server
