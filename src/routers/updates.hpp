// Routes under /api/updates: the front end's update check and the desktop updater's form.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_updates_routes(http::Router& router);

}  // namespace zoral::routers
