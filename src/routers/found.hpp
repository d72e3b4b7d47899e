// The 404 of route handlers: a service's "nothing" becomes the route's detail text.
// Pure; raises http::HttpError and touches nothing else.
#pragma once

#include <optional>
#include <utility>

#include "http/http.hpp"

namespace zoral::routers {

template <class T>
T found_or_404(std::optional<T> value, const char* detail) {
  if (!value) throw http::HttpError(404, detail);
  return std::move(*value);
}

inline void found_or_404(bool found, const char* detail) {
  if (!found) throw http::HttpError(404, detail);
}

}  // namespace zoral::routers
