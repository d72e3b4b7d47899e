// The backup summary on databases that hold some, none or odd versions of the content tables.
#include "services/shell/backup.hpp"

#include <gtest/gtest.h>

#include "database/migrations.hpp"
#include "support/temp_dir.hpp"

namespace zoral::services::shell::backup {
namespace {

// Builds a small database by hand, without migrations, and checks the summary that get_db_stats
// makes of it. The tables differ on purpose: notes has a deleted row, reads is empty, the calendar
// table has no is_deleted column and tasks does not exist.
TEST(BackupSummary, CountsLiveRowsAndToleratesMissingTables) {
  test::TempDir dir;
  auto conn = database::open_connection(dir / "zoral.db");
  conn->exec_script(R"(
    CREATE TABLE notes (id TEXT, is_deleted INTEGER DEFAULT 0);
    INSERT INTO notes (id, is_deleted) VALUES ('a', 0), ('b', 0), ('c', 1);
    CREATE TABLE reads (id TEXT, is_deleted INTEGER DEFAULT 0);
    CREATE TABLE google_calendar_events (id TEXT);
    INSERT INTO google_calendar_events (id) VALUES ('e1'), ('e2'), ('e3');
  )");
  database::set_schema_version(*conn, 7);

  auto stats = get_db_stats(*conn);
  // The order of the keys is compared as well as their names, so the summary must keep the order
  // in which it adds them.
  const std::vector<std::string> keys = {"note_count", "read_count",  "find_count",         "person_count",
                                         "task_count", "event_count", "db_file_size_bytes", "schema_version"};
  std::vector<std::string> got;
  for (const auto& item : stats.items()) got.push_back(item.key());
  EXPECT_EQ(got, keys);
  // Three notes are stored, but "c" is marked as deleted and does not count.
  EXPECT_EQ(stats["note_count"], 2);
  EXPECT_EQ(stats["read_count"], 0);
  EXPECT_EQ(stats["task_count"], 0) << "missing table";
  EXPECT_EQ(stats["event_count"], 3) << "no is_deleted column: every row counts";
  EXPECT_EQ(stats["db_file_size_bytes"], std::filesystem::file_size(dir / "zoral.db"));
  EXPECT_EQ(stats["schema_version"], 7);
}

}  // namespace
}  // namespace zoral::services::shell::backup
