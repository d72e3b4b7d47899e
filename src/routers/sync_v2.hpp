// Routes under /api/sync-v2: registering this desktop for device sync, its local status,
// linking, listing and revoking devices, deregistering, credential recovery and a bootstrap
// snapshot on request.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_sync_v2_routes(http::Router& router);

}  // namespace zoral::routers
