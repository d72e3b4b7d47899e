// The content types of the store, each described once: its name as the API, device sync and the
// tag and folder links spell it, its table and full-text index, how it is deleted, where it
// stands in the sync order, and the columns that date and title it. Pure data; no state.
// Code that needs a fact about a type reads it here instead of spelling the type's name.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace zoral::models {

struct ContentType {
  std::string_view name = {};
  std::string_view table = {};
  std::string_view fts_index = {};  // empty: the type's rows have no full-text entry
  // Rows carry is_deleted, and a row marked so is no live item; otherwise every row of the table
  // is live (a delete removes it).
  bool soft_delete = false;
  // Where the type's items travel in a push or snapshot: every type after the types its items
  // name. Nothing: the type does not travel between devices.
  std::optional<int> sync_rank = std::nullopt;
  std::string_view snapshot_key = {};  // the type's member in a snapshot chunk; empty when it does not travel
  // The column that dates an item, holding a bare day (YYYY-MM-DD) when date_is_day, else a time
  // whose first ten characters are its day; empty: the type has no date.
  std::string_view date_column = {};
  bool date_is_day = false;
  std::string_view title_column = {};  // empty: the type has no title
  bool in_folders = false;  // items are filed in folders of their own type (folders.entity_type)
};

namespace content_types {

inline constexpr ContentType note{.name = "note",
                                  .table = "notes",
                                  .fts_index = "notes_fts",
                                  .soft_delete = true,
                                  .sync_rank = 4,
                                  .snapshot_key = "notes",
                                  .date_column = "date",
                                  .date_is_day = true,
                                  .title_column = "title",
                                  .in_folders = true};
inline constexpr ContentType read{.name = "read",
                                  .table = "reads",
                                  .fts_index = "reads_fts",
                                  .soft_delete = true,
                                  .sync_rank = 5,
                                  .snapshot_key = "reads",
                                  .date_column = "date_added",
                                  .date_is_day = true,
                                  .title_column = "title",
                                  .in_folders = true};
inline constexpr ContentType find{.name = "find",
                                  .table = "finds",
                                  .fts_index = "finds_fts",
                                  .soft_delete = true,
                                  .sync_rank = 6,
                                  .snapshot_key = "finds",
                                  .date_column = "date_added",
                                  .date_is_day = true,
                                  .title_column = "name",
                                  .in_folders = true};
inline constexpr ContentType task{.name = "task",
                                  .table = "tasks",
                                  .soft_delete = true,
                                  .sync_rank = 7,
                                  .snapshot_key = "tasks",
                                  .date_column = "due_date",
                                  .date_is_day = true,
                                  .title_column = "text"};
inline constexpr ContentType task_list{.name = "task_list",
                                       .table = "task_lists",
                                       .soft_delete = true,
                                       .sync_rank = 2,
                                       .snapshot_key = "task_lists",
                                       .title_column = "name"};
inline constexpr ContentType event{.name = "event",
                                   .table = "google_calendar_events",
                                   .fts_index = "events_fts",
                                   .sync_rank = 8,
                                   .snapshot_key = "events",
                                   .date_column = "start_time",
                                   .title_column = "title"};
inline constexpr ContentType person{.name = "person",
                                    .table = "people",
                                    .fts_index = "people_fts",
                                    .soft_delete = true,
                                    .sync_rank = 3,
                                    .snapshot_key = "persons",
                                    .title_column = "name"};
inline constexpr ContentType folder{.name = "folder",
                                    .table = "folders",
                                    .soft_delete = true,
                                    .sync_rank = 0,
                                    .snapshot_key = "folders",
                                    .title_column = "name"};
inline constexpr ContentType tag{.name = "tag",
                                 .table = "tags",
                                 .sync_rank = 1,
                                 .snapshot_key = "tags",
                                 .title_column = "display_name"};
// One item: the whole key/value table travels as a single blob.
inline constexpr ContentType settings{.name = "settings", .table = "settings", .sync_rank = 9, .snapshot_key = "settings"};
inline constexpr ContentType digest{.name = "digest",
                                    .table = "digests",
                                    .fts_index = "digests_fts",
                                    .date_column = "generated_at",
                                    .title_column = "headline"};

inline constexpr std::array<const ContentType*, 11> kAll = {&note, &read, &find, &task,     &task_list, &event,
                                                            &person, &folder, &tag, &settings, &digest};

}  // namespace content_types

// The type of this name, or nullptr.
const ContentType* find_content_type(std::string_view name);

// The types that travel between devices, by sync_rank (the first has rank 0).
const std::vector<const ContentType*>& synced_content_types();

// The types filed in folders (note, read, find), in table order.
const std::vector<const ContentType*>& foldered_content_types();

}  // namespace zoral::models
