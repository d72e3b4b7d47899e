// How a route answers a failed cloud call: the cloud's own 404 and 422 pass on with their status
// (the id or the content the caller sent was wrong); every other failure answers the route's own
// status for a cloud fault.
#pragma once

#include "ai/proxy_client.hpp"
#include "http/http.hpp"

namespace zoral::routers {

int cloud_failure_status(const ai::ProxyError& error, int otherwise = 502);

// HttpError(cloud_failure_status(error, otherwise), error.what()).
http::HttpError cloud_failure(const ai::ProxyError& error, int otherwise = 502);

}  // namespace zoral::routers
