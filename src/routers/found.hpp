// The 404 of route handlers and the replies of records: a service's "nothing" becomes the route's
// detail text, and a found record or list becomes its reply. Pure; raises http::HttpError and
// touches nothing else.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "models/base.hpp"
#include "models/reply_fields.hpp"

namespace zoral::routers {

template <class T>
T found_or_404(std::optional<T> value, const char* detail) {
  if (!value) throw http::HttpError(404, detail);
  return std::move(*value);
}

inline void found_or_404(bool found, const char* detail) {
  if (!found) throw http::HttpError(404, detail);
}

inline http::Response json_text_reply(std::string text) {
  return http::Response::text(std::move(text), "application/json");
}

// The reply of a record, or of a list of records: written straight into text when the record
// lists its fields (models/reply_fields.hpp), else through its to_json() tree. Both read the same.
template <class Record>
http::Response record_reply(const Record& record) {
  if constexpr (models::ListsFields<Record>) return json_text_reply(models::record_text(record));
  else return http::Response::json_ordered(record.to_json());
}

template <class Record>
http::Response records_reply(const std::vector<Record>& records) {
  if constexpr (models::ListsFields<Record>) return json_text_reply(models::records_text(records));
  else return http::Response::json_ordered(models::records_json(records));
}

// The record's reply, or the 404 with `detail` when there is none.
template <class Record>
http::Response record_reply(std::optional<Record> record, const char* detail) {
  return record_reply(found_or_404(std::move(record), detail));
}

}  // namespace zoral::routers
