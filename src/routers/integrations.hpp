// Routes under /api/integrations: the integrations registry, Google sign-in (the web flow's
// consent address and callback, the desktop shell's registration), accounts and their
// disconnection, and the sync issues that need the user's attention.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_integration_routes(http::Router& router);

}  // namespace zoral::routers
