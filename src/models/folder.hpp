// The reply records of folders. Pure conversions; no database access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "models/base.hpp"

namespace zoral::models {

struct Folder {
  BaseDBModel base;
  std::string name;
  std::string entity_type;  // "note", "read" or "find"
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::int64_t sort_order = 0;
  bool is_collapsed = false;
  bool show_in_timeline = true;

  static Folder from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

struct FolderWithCount {
  Folder folder;
  std::int64_t item_count = 0;

  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models
