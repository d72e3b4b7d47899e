// The status of a failed cloud call at a route.
#include "routers/cloud_failure.hpp"

namespace zoral::routers {

int cloud_failure_status(const ai::ProxyError& error, int otherwise) {
  if (dynamic_cast<const ai::ProxyNotFoundError*>(&error)) return 404;
  if (dynamic_cast<const ai::ProxyValidationError*>(&error)) return 422;
  return otherwise;
}

http::HttpError cloud_failure(const ai::ProxyError& error, int otherwise) {
  return {cloud_failure_status(error, otherwise), error.what()};
}

}  // namespace zoral::routers
