// Routes under /api/google-drive: the token's Drive access, the picker's document and folder
// listings, its already-imported test, and the two Google Docs imports.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_google_drive_routes(http::Router& router);

}  // namespace zoral::routers
