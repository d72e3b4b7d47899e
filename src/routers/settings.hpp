// Routes under /api/settings: read all settings or one, change an existing one, and rebuild
// the full-text indexes on request.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_settings_routes(http::Router& router);

}  // namespace zoral::routers
