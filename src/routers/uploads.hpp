// Routes under /api/uploads: storing the editor's images and serving them back.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_uploads_routes(http::Router& router);

}  // namespace zoral::routers
