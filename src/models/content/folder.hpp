// The request and reply records of folders: parsing (422 on bad input) and the JSON of stored
// folders. Pure conversions; no database access.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "utils/field.hpp"

namespace zoral::models::content {

struct FolderCreate {
  std::string name;         // 1 to 100 characters
  std::string entity_type;  // "note", "read" or "find"
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::int64_t sort_order = 0;  // 0 or less: after the last folder of the type
  bool is_collapsed = false;
  bool show_in_timeline = true;

  static FolderCreate parse(const http::Json& body);
};

// Partial update. A stored folder always has a name, a sort order and both flags, so those keys
// refuse null; parent_id, color and icon are cleared by it.
struct FolderUpdate {
  utils::Field<std::string> name;
  utils::Field<std::string> parent_id;
  utils::Field<std::string> color;
  utils::Field<std::string> icon;
  utils::Field<std::int64_t> sort_order;
  utils::Field<bool> is_collapsed;
  utils::Field<bool> show_in_timeline;

  static FolderUpdate parse(const http::Json& body);
};

struct FolderReorder {
  std::vector<std::string> folder_ids;  // at least one

  static FolderReorder parse(const http::Json& body);
};

struct MoveToFolder {
  std::optional<std::string> folder_id;  // nothing: out of its folder

  static MoveToFolder parse(const http::Json& body);
};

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

// `all`: the live items of one entity type; `folders`: live items per folder id they refer to,
// including ids of folders that no longer exist.
struct FolderCounts {
  std::int64_t all = 0;
  std::map<std::string, std::int64_t> folders;

  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
