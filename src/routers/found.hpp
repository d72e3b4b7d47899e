// The 404 of route handlers: a service's "nothing" becomes the route's detail text, and a found
// record becomes its reply. Pure; raises http::HttpError and touches nothing else.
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

// The record's to_json(), or the 404 with `detail` when there is none.
template <class Record>
http::Response record_reply(std::optional<Record> record, const char* detail) {
  return http::Response::json_ordered(found_or_404(std::move(record), detail).to_json());
}

}  // namespace zoral::routers
