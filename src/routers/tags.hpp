// Routes under /api/tags: the tags themselves, search and the popular list, and the tags of
// one note, read or find.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_tag_routes(http::Router& router);

}  // namespace zoral::routers
