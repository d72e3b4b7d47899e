// /api/settings over HTTP against the real back end: what reads show, which bodies a change
// accepts, the keys the routes refuse, and the rebuild route beside "/{key}".
// Runs the back end in a temporary home and writes into that back end's database.
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Reads and changes settings over HTTP, sometimes after altering the database behind the back
// end's back. googletest builds a new fixture for every test, so each one has its own
// BackendProcess and freshly migrated settings, and may leave damage behind. write_db prepares
// states that the routes themselves refuse to create, and the requests that follow show how the
// running process copes with them.
class SettingsApi : public ::testing::Test {
 protected:
  // Writes straight into the back end's database, as device sync or an older version would.
  void write_db(const std::string& sql) {
    // Opens a second connection to the file the back end is using and drops it when the statement
    // ends.
    database::open_connection(backend.data_dir() / "zoral.db")->exec_script(sql);
  }

  BackendProcess backend;
};

TEST_F(SettingsApi, ReadsShowEveryKeyButTheLockPasswordHash) {
  auto all = backend.get("/api/settings");
  ASSERT_EQ(all.status, 200);
  const Json settings = Json::parse(all.body);
  EXPECT_FALSE(settings.contains("lock_password_hash"));
  EXPECT_EQ(settings["lock_enabled"], false);

  // The hidden hash and an unknown key get the same answer, so a reply does not reveal that the
  // hash exists. GET on rebuild-fts is read as a key of that name, because the rebuild itself
  // answers only to POST.
  for (const char* path :
       {"/api/settings/lock_password_hash", "/api/settings/no_such_key", "/api/settings/rebuild-fts"}) {
    auto reply = backend.get(path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(Json::parse(reply.body), Json::parse(R"({"detail": "Setting not found"})")) << path;
  }
}

TEST_F(SettingsApi, ChangeAcceptsObjectsTextsWholeNumbersAndBooleansOnly) {
  struct Case {
    std::string body;
    long status;
    Json value;  // the reply's value, for accepted bodies
  } cases[] = {
      {R"("Ann Lee")", 200, "Ann Lee"},
      {"true", 200, true},
      {"7", 200, 7},
      {"7.0", 200, 7},
      {R"({"theme": "dark"})", 200, {{"theme", "dark"}}},
      {"[1, 2]", 422, nullptr},
      {"1.5", 422, nullptr},
      {"null", 422, nullptr},
      {"", 422, nullptr},
      {"{broken", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = backend.send("PUT", "/api/settings/display_name", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Refused bodies have no value to compare; the nullptr in their rows is only a filler.
    if (c.status != 200) continue;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"key", "display_name"}, {"value", c.value}}));
    EXPECT_EQ(Json::parse(backend.get("/api/settings/display_name").body), c.value);
  }
  // The object was the last body accepted. The five refused ones came after it and must have left
  // it untouched.
  EXPECT_EQ(Json::parse(backend.get("/api/settings").body)["display_name"], (Json{{"theme", "dark"}}));
}

TEST_F(SettingsApi, ChangeRefusesKeysNoMigrationSeededAndTheLockKeys) {
  // The body true is one that the route accepts for display_name, so the 404 is about the key and
  // not the value.
  for (const char* key : {"never_seeded", "lock_enabled", "lock_password_hash"}) {
    auto reply = backend.send("PUT", std::string("/api/settings/") + key, "true");
    EXPECT_EQ(reply.status, 404) << key;
    EXPECT_EQ(Json::parse(reply.body)["detail"], "Setting not found");
  }
  // The refused change must not have created the key, nor have switched lock_enabled to true.
  EXPECT_EQ(backend.get("/api/settings/never_seeded").status, 404);
  EXPECT_EQ(Json::parse(backend.get("/api/settings/lock_enabled").body), false);
}

TEST_F(SettingsApi, AnUnreadableStoredValueFailsOnlyItsOwnRead) {
  // The text is not JSON, so it has to be written directly: a PUT with such a body answers 422.
  write_db("INSERT INTO settings (key, value) VALUES ('broken', '{not json')");
  auto all = backend.get("/api/settings");
  ASSERT_EQ(all.status, 200);
  // The listing leaves the unreadable key out and still answers 200; only asking for that key
  // fails.
  EXPECT_FALSE(Json::parse(all.body).contains("broken"));
  EXPECT_EQ(backend.get("/api/settings/broken").status, 500);
  // A change does not need the old value to be readable, so overwriting it makes the key usable
  // again.
  EXPECT_EQ(backend.send("PUT", "/api/settings/broken", "false").status, 200);
  EXPECT_EQ(Json::parse(backend.get("/api/settings/broken").body), false);
}

TEST_F(SettingsApi, RebuildAnswersTheCountsAndItsFailure) {
  // Two notes and one digest go in, but the digest has NULL content and is not counted: the reply
  // says 2 notes and 0 digests.
  write_db(
      "INSERT INTO notes (id, text) VALUES ('n1', 'a'), ('n2', 'b');"
      "INSERT INTO digests (id, headline, content) VALUES ('d1', 'h', NULL)");
  auto rebuilt = backend.send("POST", "/api/settings/rebuild-fts", "");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  EXPECT_EQ(Json::parse(rebuilt.body),
            Json::parse(R"({"status": "success", "counts": {"notes": 2, "reads": 0, "finds": 0,
                            "people": 0, "events": 0, "digests": 0}})"));
  std::vector<std::string> order;
  // Json sorts its keys, so the order of the counts is checked with ordered_json, which keeps them
  // as sent.
  const auto ordered = nlohmann::ordered_json::parse(rebuilt.body);
  for (const auto& [key, count] : ordered["counts"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"notes", "reads", "finds", "people", "events", "digests"}));

  // The digest part of the rebuild reads this view, so dropping it forces a real SQLite error.
  write_db("DROP VIEW digests_fts_rows");
  auto failed = backend.send("POST", "/api/settings/rebuild-fts", "");
  EXPECT_EQ(failed.status, 500);
  // rfind with position 0 can match only at the start, so a result of 0 means the detail begins
  // with this prefix.
  EXPECT_EQ(Json::parse(failed.body)["detail"].get<std::string>().rfind("FTS rebuild failed: SQLite::Exception: ", 0),
            0u)
      << failed.body;
  EXPECT_NE(backend.output().find("FTS rebuild failed: "), std::string::npos);
}

}  // namespace
}  // namespace zoral::test
