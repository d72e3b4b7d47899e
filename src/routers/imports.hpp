// Routes under /api/import: the Apple Notes import and the already-imported test of the pickers.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

// The largest body of the two import routes (Apple notes, Google Docs with content): thousands
// of notes with their HTML do not fit the default cap.
inline constexpr std::size_t kMaxImportBodyBytes = 256 * 1024 * 1024;

void add_import_routes(http::Router& router);

}  // namespace zoral::routers
