// Routes under /api/actions: the cloud service's recurring jobs, forwarded with a local cache.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_action_routes(http::Router& router);

}  // namespace zoral::routers
