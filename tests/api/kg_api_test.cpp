// The knowledge-graph routes over HTTP: one table of refused values, the order in which literal
// paths win over their {param} siblings, a status request that latches activation, and the
// writing routes refusing a foreign Origin with nothing changed.
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Sends requests to one back end shared by all the tests, and uses store() to plant rows or to
// read what a request left behind. The database outlives each test, so the tests depend on each
// other's restraint: none may leave a feedback row, because two of them expect that table to be
// empty. The last test wipes the graph through the reset route and checks the counts afterwards.
class KgApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  static void TearDownTestSuite() { delete backend; }
  static std::unique_ptr<database::Connection> store() {
    return database::open_connection(backend->data_dir() / "zoral.db");
  }
  static inline BackendProcess* backend = nullptr;
};

TEST_F(KgApi, OutOfRangeValuesAnswer422) {
  // At 201 characters this is refused as a target_entity_id, although the rest of that body is
  // well-formed.
  const std::string long_text(201, 'x');
  const struct {
    const char* method;
    std::string path, body;
  } cases[] = {
      {"GET", "/api/kg/threads?limit=0", ""},
      {"GET", "/api/kg/threads?limit=201", ""},
      {"GET", "/api/kg/entities?limit=0", ""},
      {"GET", "/api/kg/entities?limit=201", ""},
      {"GET", "/api/kg/entities?limit=many", ""},
      {"POST", "/api/kg/feedback", R"({"source_content_type": "note", "source_content_id": "n1"})"},
      {"POST", "/api/kg/feedback", R"({"feedback_type": 3})"},
      {"POST", "/api/kg/feedback", R"({"feedback_type": "dismiss", "target_entity_id": ")" + long_text + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto reply = backend->send(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 422) << reply.body;
  }
  // The refused feedback bodies must not have left a row. A 422 sent after the insert would pass
  // the loop but fail here.
  EXPECT_EQ(store()->query_one("SELECT count(*) AS n FROM kg_user_feedback")->operator[]("n").as_int(), 0);
  // The upper limit is inclusive: 200 is served, while 201 was refused above.
  EXPECT_EQ(backend->get("/api/kg/threads?limit=200").status, 200);
}

TEST_F(KgApi, LiteralPathsWinOverTheirParameters) {
  // If the {param} route were matched first, "connections" would be read as a thread id and
  // answered like t-missing below, with 404 and "Thread not found".
  EXPECT_EQ(call_json(*backend, "GET", "/api/kg/threads/connections", 200), Json({{"connections", Json::array()}}));
  EXPECT_EQ(call_json(*backend, "GET", "/api/kg/threads/t-missing", 404)["detail"], "Thread not found");
  // Both this request and e-missing end in a 404, so only the detail text shows which handler
  // answered.
  EXPECT_EQ(call_json(*backend, "GET", "/api/kg/entities/by-person/p1", 404)["detail"],
            "No KG entity linked to this person");
  EXPECT_EQ(call_json(*backend, "GET", "/api/kg/entities/e-missing", 404)["detail"], "Entity not found");
  // Content the graph knows nothing about is no error: the reply is a 200 whose threads are still
  // an array.
  const auto context = call_json(*backend, "GET", "/api/kg/content/note/n-missing", 200);
  EXPECT_TRUE(context["threads"].is_array()) << context.dump();
  EXPECT_EQ(call_json(*backend, "GET", "/api/kg/entity-annotations/note/n1", 200),
            Json({{"annotations", Json::array()}}));
}

TEST_F(KgApi, AStatusRequestLatchesActivation) {
  {
    auto db = store();
    // Clears the latch first, so that an activation set by an earlier status request cannot make
    // this test pass.
    db->execute("UPDATE kg_processing_state SET value = '' WHERE key = 'kg_activated'");
    // With the two kinds below this plants 12 notes, 8 tasks and 8 reads, 28 items in all. The
    // inner block closes the connection before the back end is asked.
    for (int i = 0; i < 12; ++i)
      db->execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, 't', 'x', '2026-01-05', '2026-01-05T09:00:00Z')",
                  {"note-" + std::to_string(i)});
    for (int i = 0; i < 8; ++i) {
      db->execute("INSERT INTO tasks (id, text) VALUES (?, 'a task')", {"task-" + std::to_string(i)});
      db->execute("INSERT INTO reads (id, url, title) VALUES (?, ?, 'r')",
                  {"read-" + std::to_string(i), "https://example.com/" + std::to_string(i)});
    }
  }
  const auto status = call_json(*backend, "GET", "/api/kg/status", 200);
  EXPECT_EQ(status["activated"], true) << status.dump();
  EXPECT_EQ(status["budget_today"]["tokens_budget"], 500000);
  // The value is read from the table and not from the reply, which shows that a plain GET stored
  // the activation for later.
  EXPECT_EQ(store()->query_one("SELECT value FROM kg_processing_state WHERE key = 'kg_activated'")->text("value"), "true");

  EXPECT_EQ(call_json(*backend, "POST", "/api/kg/dismiss-onboarding", 200), Json({{"status", "ok"}}));
  const std::string dismissed = call_json(*backend, "GET", "/api/kg/status", 200)["onboarding_dismissed"];
  EXPECT_EQ(dismissed.find('+'), std::string::npos) << dismissed;  // UTC, written without offset
  // A date and time down to the second, such as 2026-01-05T09:00:00, takes 19 characters; a
  // fraction may follow.
  EXPECT_EQ(dismissed.size() >= 19, true) << dismissed;
}

TEST_F(KgApi, WritingRoutesRefuseAForeignOriginAndChangeNothing) {
  {
    auto db = store();
    // Without these two rows the check would prove nothing, because a reset of an empty graph
    // leaves the same counts as a refused one.
    db->execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type) VALUES ('guarded', 'G', 'g', 'topic')");
    db->execute("INSERT INTO kg_threads (id, name) VALUES ('guarded-thread', 'Kept')");
  }
  const http::HeaderList foreign = {{"Content-Type", "application/json"}, {"Origin", "https://attacker.example"}};
  for (const auto* path : {"/api/kg/reset", "/api/kg/rebuild", "/api/kg/feedback"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(backend->send("POST", path, R"({"feedback_type": "dismiss"})", foreign).status, 403);
  }
  // Both rows must still be there and the feedback table empty, so the refusal came before any
  // write.
  auto db = store();
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM kg_entities WHERE id = 'guarded'")->operator[]("n").as_int(), 1);
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM kg_threads WHERE id = 'guarded-thread'")->operator[]("n").as_int(), 1);
  EXPECT_EQ(db->query_one("SELECT count(*) AS n FROM kg_user_feedback")->operator[]("n").as_int(), 0);

  // The same route without the foreign Origin is accepted, so the 403 above was due to that
  // header.
  const auto reset = call_json(*backend, "POST", "/api/kg/reset", 200);
  EXPECT_EQ(reset["message"], "All KG data wiped except embeddings. Task runner will re-extract from scratch.");
  // After the reset there is nothing left to group, hence 0 threads from 0 communities. Swapping
  // the two calls would change what the rebuild finds.
  const auto rebuilt = call_json(*backend, "POST", "/api/kg/rebuild", 200);
  EXPECT_EQ(rebuilt, Json({{"status", "rebuilt"},
                           {"message", "Threads rebuilt: 0 new threads from 0 communities. Thread naming will happen"
                                       " in background."},
                           {"communities", 0},
                           {"threads_created", 0}}));
  const auto status = call_json(*backend, "GET", "/api/kg/status", 200);
  // The planted entity and thread are gone now, so the reset really deleted them.
  EXPECT_EQ(status["entity_count"], 0);
  EXPECT_EQ(status["thread_count"], 0);
}

}  // namespace
}  // namespace zoral::test
