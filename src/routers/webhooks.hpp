// Routes under /api/webhooks: the receiver of Google Calendar push notifications, its
// reachability check and whether it is enabled. Reached through a public https address when one
// is configured, so the channel token, not the Host rule, admits a notification.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_webhook_routes(http::Router& router);

}  // namespace zoral::routers
