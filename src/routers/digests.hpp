// Routes under /api/digests: the digests the actions produced, listed, read and made notes.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_digest_routes(http::Router& router);

}  // namespace zoral::routers
