// Routes under /api/auth: the app lock's status, unlock, password change and switch-off.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_auth_routes(http::Router& router);

}  // namespace zoral::routers
