// Request and reply records of task lists and of moving a task between lists: parsing (422 on
// bad input) and the JSON of stored lists with their counts. Pure conversions; no database access.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"
#include "utils/field.hpp"

namespace zoral::models::content {

// The accent colours in their order of automatic assignment.
inline constexpr std::array<std::string_view, 5> ACCENT_COLORS = {"teal", "iris", "ocean", "marsala", "zinc"};

// 1 to 100 characters.
const TextRule& task_list_name_rule();
// One of ACCENT_COLORS.
const TextRule& accent_color_rule();

struct TaskListCreate {
  std::string name{};                  // 1 to 100 characters
  std::optional<std::string> color{};  // nothing: assigned in turn

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("name", &TaskListCreate::name, task_list_name_rule());
    in.optional("color", &TaskListCreate::color, accent_color_rule());
  }
  static TaskListCreate parse(const http::Json& body);
};

// Partial update; every column of a list is required, so none of these keys accepts null.
struct TaskListUpdate {
  utils::Field<std::string> name{};
  utils::Field<std::string> color{};
  utils::Field<std::int64_t> sort_order{};

  template <class Fields>
  static void body_fields(Fields& in) {
    in.non_null("name", &TaskListUpdate::name, task_list_name_rule());
    in.non_null("color", &TaskListUpdate::color, accent_color_rule()).non_null("sort_order", &TaskListUpdate::sort_order);
  }
  static TaskListUpdate parse(const http::Json& body);
};

struct TaskListReorder {
  std::vector<std::string> list_ids{};  // at least one

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("list_ids", &TaskListReorder::list_ids, non_empty_list_rule());
  }
  static TaskListReorder parse(const http::Json& body);
};

struct MoveTaskToList {
  std::optional<std::string> list_id{};  // nothing: the task becomes standalone

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("list_id", &MoveTaskToList::list_id);
  }
  static MoveTaskToList parse(const http::Json& body);
};

// A stored list with the counts of its live, current tasks.
struct TaskListWithCount {
  BaseDBModel base{};
  std::string name{};
  std::string color{};
  std::int64_t sort_order = 0;
  bool is_deleted = false;
  std::optional<utils::DateTime> deleted_at{};
  std::int64_t task_count = 0;
  std::int64_t completed_count = 0;

  // The row holds the list's columns plus `task_count` and `completed_count`: those named by
  // fields() below, read as models::record_from_row says.
  static TaskListWithCount from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out.splice(base)("name", name)("color", color)("sort_order", sort_order)("is_deleted", is_deleted);
    out("deleted_at", deleted_at)("task_count", task_count)("completed_count", completed_count);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
