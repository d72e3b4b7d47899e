// Request and reply records of finds: the bodies of creating and updating (422 on bad input)
// and the Find reply built from a stored row. Pure conversions; no database access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/row.hpp"
#include "http/validation.hpp"

namespace zoral::models::content {

struct FindCreate {
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> why_interesting;
  std::optional<std::string> date_added;  // YYYY-MM-DD
  std::string status = "to_try";          // not checked
  std::optional<std::string> folder_id;

  static FindCreate parse(const http::Json& body);
};

// Only the keys sent with a value count: a key sent as null is ignored, never a clear.
struct FindUpdate {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> summary;
  std::optional<std::string> category;
  std::optional<std::string> why_interesting;
  std::optional<std::string> status;  // not checked here; the status route checks it
  std::optional<bool> is_favorite;
  std::optional<std::string> folder_id;

  static FindUpdate parse(const http::Json& body);
};

// The Find reply of a stored row.
nlohmann::ordered_json find_json(const database::Row& row);

}  // namespace zoral::models::content
