// Request and reply records of reads: the bodies of saving and updating (422 on bad input) and
// the Read reply built from a stored row. Pure conversions; no database access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/row.hpp"
#include "http/validation.hpp"

namespace zoral::models::content {

struct ReadCreate {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> date_added;  // YYYY-MM-DD
  std::optional<std::string> folder_id;

  static ReadCreate parse(const http::Json& body);
};

// Only the keys sent with a value count: a key sent as null is ignored, never a clear.
struct ReadUpdate {
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> excerpt;
  std::optional<std::string> notes;
  std::optional<std::string> read_status;  // not checked here; the status route checks it
  std::optional<bool> is_favorite;
  std::optional<std::string> folder_id;

  static ReadUpdate parse(const http::Json& body);
};

// The Read reply of a stored row.
nlohmann::ordered_json read_json(const database::Row& row);

}  // namespace zoral::models::content
