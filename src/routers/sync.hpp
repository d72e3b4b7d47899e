// Routes under /api/sync: pairing browser extensions through link codes, their device list,
// the inbox counts, the extraction progress of synced reads and a manual inbox sync.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_sync_routes(http::Router& router);

}  // namespace zoral::routers
