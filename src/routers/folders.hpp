// Routes under /api/folders: folders of notes, reads and finds, their item counts and order,
// and moving an item into or out of a folder.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_folder_routes(http::Router& router);

}  // namespace zoral::routers
