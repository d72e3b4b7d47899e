// Loading a connection's rights: every profile and store state against the rule that only a
// switched-on store with a granting profile gives rights, and the bookkeeping that never waits
// long for the write lock and loses no increment.
// Works on migrated databases in temporary folders.
#include "mcp/permissions.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "services/mcp/access.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using mcp::ConnectionPermissions;
using Set = std::set<std::string, std::less<>>;

// The names in these sets are not the column names: can_read_notes grants "note", and can_add_tag
// grants "add_tag".
const Set kAllReads = {"digest", "event", "find", "note", "person", "read", "task"};
const Set kAllWrites = {"add_tag", "create_note", "create_task", "save_url"};

// Writes a JSON true. The type matters, since the case below that stores the string "true" leaves
// access off.
void enable_access(database::Connection& db) { services::mcp::write_key(db, services::mcp::kEnabledKey, true); }

// Inserts the profile with the table's default rights and then applies `rights_sql`, which is the
// list of assignments of an UPDATE, so a case can set any columns it likes. The row id is "conn-"
// and the client id, which the cases expect back as the connection id.
void add_profile(database::Connection& db, const std::string& client_id, const std::string& rights_sql) {
  db.execute("INSERT INTO mcp_connections (id, client_id, client_type) VALUES (?, ?, 'external')",
             {"conn-" + client_id, client_id});
  db.exec_script("UPDATE mcp_connections SET " + rights_sql + " WHERE client_id = '" + client_id + "'");
}

// Clears all seven read and four write columns, so a case starts from nothing whatever the
// defaults are. Assignments may be appended: when a column appears twice in a SET list, SQLite
// uses the last one.
constexpr const char* kNoRights =
    "can_read_notes = 0, can_read_reads = 0, can_read_finds = 0, can_read_tasks = 0, can_read_events = 0, "
    "can_read_people = 0, can_read_digests = 0, can_create_note = 0, can_create_task = 0, can_save_url = 0, "
    "can_add_tag = 0";

// The expected connection id tells which row was used, which matters where the rights are empty
// anyway: a known client without rights keeps its own id, and an unknown one gets conn-default.
TEST(LoadPermissions, OnlyASwitchedOnStoreWithAGrantingProfileGivesRights) {
  struct Case {
    const char* name;
    std::string client_id;
    // Brings a freshly migrated database into the state under test, the access switch included.
    // The migrations already supply the rows for claude-desktop and default.
    std::function<void(database::Connection&)> prepare;
    Set reads;
    Set writes;
    std::string connection_id;
    bool access_enabled = true;
  } cases[] = {
      {"claude desktop has every right", "claude-desktop", enable_access, kAllReads, kAllWrites, "conn-claude-desktop"},
      {"tasks only",
       "tasker",
       [](auto& db) {
         enable_access(db);
         add_profile(db, "tasker", std::string(kNoRights) + ", can_read_tasks = 1");
       },
       {"task"},
       {},
       "conn-tasker"},
      {"writes only",
       "writer",
       [](auto& db) {
         enable_access(db);
         // The 7 shows that a value other than 0 grants the right, not just 1.
         add_profile(db, "writer",
                     std::string(kNoRights) + ", can_create_note = 1, can_create_task = 1, can_save_url = 1, "
                                              "can_add_tag = 7");
       },
       {},
       kAllWrites,
       "conn-writer"},
      {"every flag 0", "zero",
       [](auto& db) {
         enable_access(db);
         // A profile with no rights still counts as found, so the client doesn't fall back to the
         // default row.
         add_profile(db, "zero", kNoRights);
       },
       {}, {}, "conn-zero"},
      {"unknown client falls back to default, which grants nothing", "stranger", enable_access, {}, {}, "conn-default"},
      {"default granted rights applies to unknown clients", "stranger",
       [](auto& db) {
         enable_access(db);
         // Changing the default row changes the rights of every client without a row of its own.
         db.execute("UPDATE mcp_connections SET can_read_notes = 1 WHERE client_id = 'default'");
       },
       {"note"}, {}, "conn-default"},
      {"setting false", "claude-desktop",
       [](auto& db) { services::mcp::write_key(db, services::mcp::kEnabledKey, false); }, {}, {},
       "conn-claude-desktop", false},
      {"setting absent", "claude-desktop", [](auto&) {}, {}, {}, "conn-claude-desktop", false},
      {"setting a string", "claude-desktop",
       [](auto& db) { services::mcp::write_key(db, services::mcp::kEnabledKey, "true"); }, {}, {},
       "conn-claude-desktop", false},
      {"no table", "claude-desktop",
       [](auto& db) {
         enable_access(db);
         // With no table, access still reads as enabled because the switch is stored elsewhere,
         // but there are no rights, and the connection id is made from the client id.
         db.exec_script("DROP TABLE mcp_connections");
       },
       {}, {}, "conn-claude-desktop"},
      {"empty table", "claude-desktop",
       [](auto& db) {
         enable_access(db);
         db.exec_script("DELETE FROM mcp_connections");
       },
       {}, {}, "conn-claude-desktop"},
      {"a right column missing", "claude-desktop",
       [](auto& db) {
         enable_access(db);
         // One missing column costs all rights, even though the read columns are still there: a
         // profile is read whole or not at all.
         db.exec_script("ALTER TABLE mcp_connections DROP COLUMN can_add_tag");
       },
       {}, {}, "conn-claude-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, since some drop the table, its rows or a column.
    MigratedDatabase db;
    c.prepare(*db);
    const ConnectionPermissions permissions = mcp::load_permissions(*db, c.client_id);
    EXPECT_EQ(permissions.client_id, c.client_id);
    EXPECT_EQ(permissions.read_types, c.reads);
    EXPECT_EQ(permissions.write_ops, c.writes);
    EXPECT_EQ(permissions.access_enabled, c.access_enabled);
    EXPECT_EQ(permissions.connection_id, c.connection_id);
  }
}

TEST(LoadPermissions, ClientIdAndSourceLabelComeFromTheEnvironment) {
  // The environment belongs to the whole process, so the variable is cleared before the first
  // check and again afterwards, or other tests would see it.
  unsetenv("ZORAL_MCP_CLIENT");
  EXPECT_EQ(mcp::get_client_id(), "default");
  setenv("ZORAL_MCP_CLIENT", "", 1);
  // A variable that is set but empty is taken as it is; the fallback to "default" is only for an
  // unset one.
  EXPECT_EQ(mcp::get_client_id(), "");
  setenv("ZORAL_MCP_CLIENT", "claude-desktop", 1);
  EXPECT_EQ(mcp::get_client_id(), "claude-desktop");
  unsetenv("ZORAL_MCP_CLIENT");
  EXPECT_EQ(mcp::get_source_label("claude-desktop"), "mcp:claude-desktop");
  EXPECT_EQ(mcp::format_set({}), "[]");
  // The names come out sorted because the set is ordered, not in the order they were given.
  EXPECT_EQ(mcp::format_set({"note", "find"}), "['find', 'note']");
}

std::int64_t total_reads(MigratedDatabase& db, const std::string& id) {
  return db.count("SELECT total_reads FROM mcp_connections WHERE id = ?", {id});
}

TEST(ProfileBookkeeping, AnIncrementMissedUnderALockWaitsBrieflyAndJoinsTheNextOne) {
  MigratedDatabase db;
  enable_access(*db);
  // A second connection to the same database is needed here, because a connection is not blocked
  // by its own lock.
  auto call_connection = db.connect();
  const auto permissions = mcp::load_permissions(*call_connection, "claude-desktop");
  // One object must serve all the calls below, since it is what carries a missed increment over to
  // the next call.
  mcp::ProfileBookkeeping bookkeeping;

  db->exec_script("BEGIN IMMEDIATE");  // the back end holds the write lock
  const auto started = std::chrono::steady_clock::now();
  // Can't write while the lock is held. It returns without throwing and keeps the increment for
  // later.
  bookkeeping.increment_counter(*call_connection, permissions, services::mcp::Counter::total_reads);
  bookkeeping.touch_last_seen(*call_connection, permissions);
  // The bound covers both calls together, so neither may wait long for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  db->exec_script("COMMIT");
  // Releasing the lock writes nothing by itself; the missed increment waits for the next call.
  EXPECT_EQ(total_reads(db, "conn-claude-desktop"), 0);

  bookkeeping.increment_counter(*call_connection, permissions, services::mcp::Counter::total_reads);
  // The missed increment and this one, written together.
  EXPECT_EQ(total_reads(db, "conn-claude-desktop"), 2);
  bookkeeping.increment_counter(*call_connection, permissions, services::mcp::Counter::total_writes);
  // Still 2: the counters are kept apart, and the increment carried over was used up and isn't
  // added again.
  EXPECT_EQ(total_reads(db, "conn-claude-desktop"), 2);
  EXPECT_EQ(db.count("SELECT total_writes FROM mcp_connections WHERE id = 'conn-claude-desktop'"), 1);

  // The call's connection waits and syncs as usual again for the handler's own writes.
  EXPECT_EQ(call_connection->query_one("PRAGMA busy_timeout")->begin()->second.as_int(), database::kBusyTimeoutMs);
  EXPECT_EQ(call_connection->query_one("PRAGMA synchronous")->begin()->second.as_int(), 2);  // FULL
}

TEST(ProfileBookkeeping, RecordsWithoutAProfileRowChangeNothing) {
  MigratedDatabase db;
  mcp::ProfileBookkeeping bookkeeping;
  // The table does hold a row for default, but this record was not loaded from it, so the row must
  // stay untouched.
  bookkeeping.increment_counter(*db, mcp::no_permissions("default"), services::mcp::Counter::total_reads);
  bookkeeping.touch_last_seen(*db, mcp::no_permissions("default"));
  // COUNT skips NULL, so a sum of 0 shows both that no counter rose and that no last-seen time was
  // set.
  EXPECT_EQ(db.count("SELECT SUM(total_reads) + COUNT(last_seen_at) FROM mcp_connections"), 0);
}

}  // namespace
}  // namespace zoral::test
