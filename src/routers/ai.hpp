// Routes under /api/ai: how the desktop shell reaches the AI services: the AI settings, person
// summaries and event briefs, and the cloud account (identity, usage, voice, notifications).
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_ai_routes(http::Router& router);

}  // namespace zoral::routers
