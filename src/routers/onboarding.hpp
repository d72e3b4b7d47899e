// Routes under /api/onboarding: the guidance state, events, explainer checks and sample content.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_onboarding_routes(http::Router& router);

}  // namespace zoral::routers
