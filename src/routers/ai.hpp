// Routes under /api/ai: how the desktop shell reaches the AI services. For now the AI settings;
// the other AI routes join this set.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_ai_routes(http::Router& router);

}  // namespace zoral::routers
