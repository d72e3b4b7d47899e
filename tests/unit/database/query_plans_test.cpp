// The hot lookups and the graph's polls keep the index their shape needs whatever statistics the
// planner holds: none, the sampled ones the back end writes itself, or a full analysis. The plans
// are read off the statements each operation really runs, on a store large enough for sampling to
// mislead.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "kg/polling.hpp"
#include "services/ai/digests.hpp"
#include "services/content/notes.hpp"
#include "services/imports/imported_notes.hpp"
#include "services/people/people.hpp"
#include "support/mcp_tools.hpp"
#include "support/migrated_db.hpp"

namespace zoral::database {
namespace {

// The text of every SELECT the connection starts while it lives.
class StatementLog {
 public:
  explicit StatementLog(Connection& connection) : handle_(connection.raw().getHandle()) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  const std::vector<std::string>& selects() const { return selects_; }

 private:
  static int record(unsigned, void* self, void* statement, void*) {
    const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql.starts_with("SELECT")) static_cast<StatementLog*>(self)->selects_.push_back(sql);
    return 0;
  }

  sqlite3* handle_;
  std::vector<std::string> selects_;
};

// Whether the index's first column is the deletion flag (such an index narrows nothing).
bool led_by_flag(Connection& connection, const std::string& index) {
  const auto first = connection.query_one("SELECT name FROM pragma_index_info(?) WHERE seqno = 0", {index});
  return first && first->text("name") == "is_deleted";
}

// The plan steps of `sql` that read a table row by row with no index at all ("SCAN notes", "SCAN d"
// for an alias; not a subquery's rows) or through a flag-led index.
std::vector<std::string> poor_steps(Connection& connection, const std::string& sql) {
  std::vector<std::string> poor;
  for (const auto& row : connection.query("EXPLAIN QUERY PLAN " + sql)) {
    const auto detail = row["detail"].as_text();
    const auto index_at = detail.find("INDEX ");
    const bool flag_index =
        index_at != std::string::npos &&
        led_by_flag(connection, detail.substr(index_at + 6, detail.find(' ', index_at + 6) - index_at - 6));
    const bool whole_table =
        detail.starts_with("SCAN ") && !detail.starts_with("SCAN (") && detail.find(' ', 5) == std::string::npos;
    if (flag_index || whole_table) poor.push_back(detail);
  }
  return poor;
}

// Thousands of live notes with a few imported, event-linked and meeting ones, and thousands of people:
// enough rows for the sampled analysis to misjudge the flag.
void fill_store(Connection& connection) {
  Transaction transaction(connection);
  for (int i = 0; i < 20000; ++i) {
    const bool imported = i % 10 == 0;
    connection.execute(
        "INSERT INTO notes (id, text, date, timestamp, is_deleted, source, source_id, linked_event_id, meeting_id)"
        " VALUES (?, 'a note long enough', '2026-01-01', '2026-01-01T10:00:00+00:00', ?, ?, ?, ?, ?)",
        {"n" + std::to_string(i), i % 50 == 0, imported ? "granola" : "user",
         imported ? Value("s" + std::to_string(i)) : Value(),
         i % 7 == 0 ? Value("e" + std::to_string(i % 500)) : Value(),
         i % 11 == 0 ? Value("m" + std::to_string(i % 300)) : Value()});
  }
  for (int i = 0; i < 7500; ++i)
    connection.execute("INSERT INTO people (id, name, is_deleted) VALUES (?, ?, ?)",
                       {"p" + std::to_string(i), "a" + std::to_string(i), i % 40 == 0});
  transaction.commit();
}

struct HotOperation {
  const char* name;
  std::function<void(Connection&)> run;
};

// The SELECTs the operation runs on the connection.
std::vector<std::string> selects_of(Connection& connection, const HotOperation& operation) {
  StatementLog log(connection);
  operation.run(connection);
  return log.selects();
}

const std::vector<HotOperation>& hot_operations() {
  static const std::vector<HotOperation> operations = {
      {"graph new-content poll", [](Connection& c) { kg::poll_new_content(c); }},
      {"graph enriched-content poll", [](Connection& c) { kg::poll_enriched_content(c); }},
      {"person by name", [](Connection& c) { services::people::get_person_by_name(c, "a42"); }},
      {"notes of an event", [](Connection& c) { services::content::get_notes_for_event(c, "e3"); }},
      {"notes of a meeting", [](Connection& c) { services::content::get_notes_for_meeting(c, "m3"); }},
      {"notes of an import source",
       [](Connection& c) { services::imports::check_imported_notes(c, "granola", {"s10"}); }},
      {"recent activity", [](Connection& c) { test::call_tool(c, "get_recent_activity", {{"days", 30}}); }},
      {"today's digests", [](Connection& c) { services::ai::list_today_digests(c); }},
  };
  return operations;
}

struct Statistics {
  const char* name;
  const char* script;
};

TEST(QueryPlans, HotStatementsKeepTheirIndexWhateverTheStatistics) {
  test::MigratedDatabase db;
  fill_store(*db);
  for (const auto& statistics :
       {Statistics{"none", "SELECT 1"}, Statistics{"sampled", "PRAGMA analysis_limit = 400; ANALYZE"},
        Statistics{"full", "PRAGMA analysis_limit = 0; ANALYZE"}}) {
    SCOPED_TRACE(statistics.name);
    db->exec_script(statistics.script);
    for (const auto& operation : hot_operations()) {
      SCOPED_TRACE(operation.name);
      const auto selects = selects_of(*db, operation);
      ASSERT_FALSE(selects.empty());
      for (const auto& sql : selects) EXPECT_EQ(poor_steps(*db, sql), std::vector<std::string>{}) << sql;
    }
  }
}

}  // namespace
}  // namespace zoral::database
