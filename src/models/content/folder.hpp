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
#include "models/entity_type.hpp"
#include "models/record_fields.hpp"
#include "utils/field.hpp"

namespace zoral::models::content {

// 1 to 100 characters.
const TextRule& folder_name_rule();

struct FolderCreate {
  std::string name;         // 1 to 100 characters
  std::string entity_type;  // "note", "read" or "find"
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::int64_t sort_order = 0;  // 0 or less: after the last folder of the type
  bool is_collapsed = false;
  bool show_in_timeline = true;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("name", &FolderCreate::name, folder_name_rule());
    in.required("entity_type", &FolderCreate::entity_type, entity_type_rule());
    in.optional("parent_id", &FolderCreate::parent_id).optional("color", &FolderCreate::color);
    in.optional("icon", &FolderCreate::icon).non_null("sort_order", &FolderCreate::sort_order);
    in.non_null("is_collapsed", &FolderCreate::is_collapsed).non_null("show_in_timeline", &FolderCreate::show_in_timeline);
  }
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

  template <class Fields>
  static void body_fields(Fields& in) {
    in.non_null("name", &FolderUpdate::name, folder_name_rule()).clearable("parent_id", &FolderUpdate::parent_id);
    in.clearable("color", &FolderUpdate::color).clearable("icon", &FolderUpdate::icon);
    in.non_null("sort_order", &FolderUpdate::sort_order).non_null("is_collapsed", &FolderUpdate::is_collapsed);
    in.non_null("show_in_timeline", &FolderUpdate::show_in_timeline);
  }
  static FolderUpdate parse(const http::Json& body);
};

struct FolderReorder {
  std::vector<std::string> folder_ids;  // at least one

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("folder_ids", &FolderReorder::folder_ids, non_empty_list_rule());
  }
  static FolderReorder parse(const http::Json& body);
};

struct MoveToFolder {
  std::optional<std::string> folder_id;  // nothing: out of its folder

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("folder_id", &MoveToFolder::folder_id);
  }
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

  // The columns named by fields() below, read as models::record_from_row says.
  static Folder from_row(const database::Row& row);
  // Record order: the folder's own fields, then id and the times.
  template <class Fields>
  void fields(Fields& out) const {
    out("name", name)("entity_type", entity_type)("parent_id", parent_id)("color", color)("icon", icon);
    out("sort_order", sort_order)("is_collapsed", is_collapsed)("show_in_timeline", show_in_timeline);
    out("id", base.id)("created_at", base.created_at)("updated_at", base.updated_at);
  }
  nlohmann::ordered_json to_json() const;
};

struct FolderWithCount {
  Folder folder;
  std::int64_t item_count = 0;

  template <class Fields>
  void fields(Fields& out) const {
    out.splice(folder)("item_count", item_count);
  }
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
