// Thread naming against the fake cloud service: the rename test (cooldown, shared top entities),
// the stored reply (previous names, unusable names, cleaned text), the pass (budget, cloud switch,
// a failing thread among others, an unreachable service, the per-pass bound) and the request.
#include "kg/thread_naming.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "kg/community_pass.hpp"
#include "kg/constants.hpp"
#include "kg/retry_service.hpp"
#include "kg/state.hpp"
#include "runtime/event_loop.hpp"
#include "support/cloud_client.hpp"
#include "support/eventually.hpp"
#include "support/kg_graph_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/telemetry_capture.hpp"

namespace zoral::kg {
namespace {

using namespace std::chrono_literals;
using test::numbered;

constexpr const char* kNamePath = "/api/kg/name-thread";

// Gives every test its own database and a fake cloud service, so request counts and budget rows
// start from nothing and no test depends on another's order.
class ThreadNamingTest : public ::testing::Test {
 protected:
  ThreadNamingTest() {
    // Entities e0..e9, e0 the most mentioned.
    for (int i = 0; i < 10; ++i) store.entity("e" + std::to_string(i), 100 - i);
  }
  // The naming code opens its own connection through this, so what the tests then read through
  // `db` is what was really written to the shared database. The lambda holds `this` and must not
  // be used after the fixture is gone.
  database::ConnectionFactory factory() {
    return [this] { return db.connect(); };
  }
  // Reads the row afresh on each call. A row kept in a variable is a snapshot and does not show
  // later writes.
  std::optional<database::Row> thread(const std::string& id) {
    return db->query_one("SELECT * FROM kg_threads WHERE id = ?", {id});
  }
  // The entity lists stay empty because naming reads a thread's entities from the database. The
  // final `true` marks the action as wanting a name; without it the pass would have nothing to do.
  std::vector<ThreadAction> naming(const std::vector<std::string>& ids) {
    std::vector<ThreadAction> actions;
    for (const auto& id : ids) actions.push_back(ThreadAction::update(id, {}, true));
    return actions;
  }
  // Counts the requests that reached the fake. A refused connection leaves no trace here, so zero
  // can mean either that nothing was asked or that nothing got through.
  std::size_t naming_calls() { return cloud.fake.requests_to(kNamePath).size(); }

  test::MigratedDatabase db;
  // Built from `*db`, so it has to stay declared after `db`: members are initialised in order of
  // declaration.
  test::KgGraphFixtures store{*db};
  test::InstalledCloudClient cloud;
};

TEST_F(ThreadNamingTest, RenameWaitsADayThenFollowsTheTopEntities) {
  struct Case {
    // An SQLite datetime modifier such as "-23 hours". The empty string becomes a NULL
    // `renamed_at`, a thread with no earlier rename to wait for.
    std::string renamed_at_modifier;  // hours ago, or nothing
    std::optional<std::string> top_at_naming;
    Community community;
    bool rename;
  };
  const std::string all_old = R"(["e0", "e1", "e2", "e3", "e4"])";
  // The first two rows share nothing with the old top, so the clock alone decides: 23 hours is too
  // soon, 25 is enough. The others have no rename time, so the overlap decides: with three of the
  // five top entities still there the name stays, with two it goes.
  const std::vector<Case> cases = {
      {"-23 hours", all_old, numbered("e", 5, 10), false},
      {"-25 hours", all_old, numbered("e", 5, 10), true},
      {"", all_old, {"e0", "e1", "e2", "e8", "e9"}, false},  // three shared
      {"", all_old, {"e0", "e1", "e7", "e8", "e9"}, true},   // two shared
      // Not recorded: the stored entities' top stands in.
      {"", std::nullopt, {"e0", "e1", "e2", "e8", "e9"}, false},
      {"", std::nullopt, numbered("e", 5, 10), true},
  };
  // Holds the same five entities as `all_old`, so the rows without a recorded top must come out as
  // the rows with one do.
  const std::set<std::string> stored = {"e0", "e1", "e2", "e3", "e4"};
  for (const auto& c : cases) {
    // The cases share the id "t", so the row of the case before has to go first.
    db->exec_script("DELETE FROM kg_threads");
    store.thread("t", {});
    // The plain `?` takes parameter 1 and `?2` is used twice, so two values fill three places. The
    // database's own clock sets the time, and the cases lie an hour to either side of the limit,
    // so a slow run does not change the answer.
    db->execute(
        "UPDATE kg_threads SET top_entities_at_naming = ?,"
        " renamed_at = CASE WHEN ?2 = '' THEN NULL ELSE datetime('now', ?2) END WHERE id = 't'",
        {c.top_at_naming, c.renamed_at_modifier});
    EXPECT_EQ(_should_rename(*db, "t", stored, c.community), c.rename)
        << c.renamed_at_modifier << " " << c.top_at_naming.value_or("-");
  }
}

TEST_F(ThreadNamingTest, NamingKeepsFivePreviousNamesAndTheTopAtNaming) {
  // Stored out of order on purpose: the name and the recorded top below must follow the mentions
  // (e1 99, e2 98, e3 97), not the order of insertion.
  store.thread("t", {"e3", "e1", "e2"}, "Current");
  // The list is already full, so keeping "Current" has to push out the oldest name, p1, and leave
  // the other four in order.
  db->execute("UPDATE kg_threads SET previous_names_json = '[\"p1\", \"p2\", \"p3\", \"p4\", \"p5\"]'");
  const auto reply = _name_single_thread(factory(), "t");
  ASSERT_TRUE(reply);
  const auto named = thread("t");
  EXPECT_EQ(named->text("name"), "Entity e1 & Entity e2 & Entity e3");
  EXPECT_EQ(nlohmann::json::parse(*named->text("previous_names_json")),
            nlohmann::json({"p2", "p3", "p4", "p5", "Current"}));
  EXPECT_EQ(nlohmann::json::parse(*named->text("top_entities_at_naming")), nlohmann::json({"e1", "e2", "e3"}));
  EXPECT_TRUE(named->text("renamed_at"));
  EXPECT_EQ(cloud.fake.requests_to(kNamePath)[0].json()["previous_name"], "Current");

  // A thread still unnamed sends no previous name and gains none.
  store.thread("u", {"e0"});
  // This is the second request to the fake, hence index 1 below.
  ASSERT_TRUE(_name_single_thread(factory(), "u"));
  EXPECT_TRUE(cloud.fake.requests_to(kNamePath)[1].json()["previous_name"].is_null());
  EXPECT_FALSE(thread("u")->text("previous_names_json"));

  // No entities: nothing is asked.
  store.thread("empty", {});
  // An empty result means there was nothing to ask about, which differs from the
  // `ThreadNamingError` thrown for a bad reply. The count stays at the two requests made for "t"
  // and "u".
  EXPECT_FALSE(_name_single_thread(factory(), "empty"));
  EXPECT_EQ(naming_calls(), 2u);
}

TEST_F(ThreadNamingTest, RepliesWithoutAUsableNameKeepTheName) {
  store.thread("t", {"e0"}, "Kept");
  // No name, null, empty, a number, and text of which nothing remains once control characters and
  // blanks are removed. All arrive with status 200, so it is the check of the body that must
  // reject them, before anything is written.
  for (const auto* body : {R"({"description": "d"})", R"({"name": null})", R"({"name": ""})", R"({"name": 7})",
                           R"({"name": "\u0001\u0002 "})"}) {
    cloud.fake.fail(kNamePath, 200, body);
    EXPECT_THROW(_name_single_thread(factory(), "t"), ThreadNamingError) << body;
    EXPECT_EQ(thread("t")->text("name"), "Kept") << body;
  }
  const std::string long_name(150, 'n');
  cloud.fake.fail(kNamePath, 200, R"({"name": "Line\nbreak )" + long_name + R"(", "description": "a\u0007b"})");
  ASSERT_TRUE(_name_single_thread(factory(), "t"));
  const auto named = thread("t");
  EXPECT_EQ(named->text("name"), ("Linebreak " + long_name).substr(0, MAX_THREAD_NAME_CHARS));
  EXPECT_EQ(named->text("description"), "ab");
}

TEST_F(ThreadNamingTest, RequestCarriesLiveRecentContent) {
  store.thread("t", {"e0", "e1"});
  store.note("n1", "2026-01-01", "Oldest");
  store.note("n2", "2026-01-03", "Newest");
  store.note("n3", "2026-01-02", "Deleted");
  // n3 is more recent than n1, so it would stand between the two expected entries if deleted notes
  // were not left out.
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n3'");
  db->execute("UPDATE notes SET ai_summary_short = 'The summary' WHERE id = 'n1'");
  for (const auto& [id, date] : std::vector<std::pair<std::string, std::string>>{
           {"n1", "2026-01-01"}, {"n2", "2026-01-03"}, {"n3", "2026-01-02"}})
    db->execute("INSERT INTO kg_thread_content (thread_id, content_type, content_id, content_date) VALUES ('t', 'note', ?, ?)",
                {id, date});
  // A digest gives no summary to send, yet the thread has an entity and is still named, with an
  // empty array instead of a missing field.
  store.thread("digests", {"e2"});
  db->execute("INSERT INTO kg_thread_content (thread_id, content_type, content_id) VALUES ('digests', 'digest', 'd1')");

  ASSERT_TRUE(_name_single_thread(factory(), "t"));
  ASSERT_TRUE(_name_single_thread(factory(), "digests"));
  const auto requests = cloud.fake.requests_to(kNamePath);
  // Newest first: n2 of the 3rd, then n1 of the 1st. n1 sends its short summary in place of
  // "Oldest"; n2 was given no summary here and sends "Newest".
  EXPECT_EQ(requests[0].json()["recent_summaries"], nlohmann::json({"Newest", "The summary"}));
  EXPECT_EQ(requests[0].json()["content_types"], nlohmann::json({"note"}));
  EXPECT_EQ(requests[1].json()["recent_summaries"], nlohmann::json::array());
}

TEST_F(ThreadNamingTest, PassNamesWhatItMayAndGoesOnAfterAFailure) {
  store.entity("broken", 1000);
  db->execute("UPDATE kg_entities SET name = char(1) WHERE id = 'broken'");  // the fake names it "\u0001"
  store.thread("t1", {"e0"});
  store.thread("t2", {"broken"});
  store.thread("t3", {"e2"});
  test::LogCapture log("zoral.kg");
  // The failing thread stands between two good ones. The third request and t3's name show that an
  // unusable reply costs one thread its name and does not end the pass.
  name_threads_needing_naming(*db, naming({"t1", "t2", "t3"}), factory());
  EXPECT_EQ(naming_calls(), 3u);
  EXPECT_EQ(thread("t1")->text("name"), "Entity e0");
  EXPECT_EQ(thread("t2")->text("name"), "Unnamed Thread");
  EXPECT_EQ(thread("t3")->text("name"), "Entity e2");
  EXPECT_TRUE(log.contains("Thread naming failed for t2: Naming reply carried no usable name"));
  // The tokens must be booked to today's budget and under their own key in the breakdown, since
  // the budget check of later passes reads that usage.
  EXPECT_GT(get_today_usage(*db).tokens_used, 0);
  EXPECT_NE(db->query_one("SELECT breakdown_json FROM kg_api_budget")->text("breakdown_json")->find("thread_naming"),
            std::string::npos);
}

TEST_F(ThreadNamingTest, PassAsksNothingWithoutBudgetOrCloud) {
  store.thread("t1", {"e0"});
  // Usage is kept by local day, so the row needs 'localtime' to count as today's. It holds exactly
  // the background budget: reaching the limit already counts as exhausted.
  db->execute("INSERT INTO kg_api_budget (date, tokens_used) VALUES (date('now', 'localtime'), ?)",
              {BACKGROUND_BUDGET_TOKENS});
  test::LogCapture log("zoral.kg");
  name_threads_needing_naming(*db, naming({"t1"}), factory());
  EXPECT_TRUE(log.contains("Budget exhausted, deferring thread naming"));
  // With the budget free again, the cloud switch is the one thing left to stop the second pass.
  // The checks at the end cover both passes.
  db->exec_script("DELETE FROM kg_api_budget");
  db->execute("INSERT INTO ai_settings (setting_key, setting_value) VALUES ('kg_enabled', 'false')");
  name_threads_needing_naming(*db, naming({"t1"}), factory());
  EXPECT_EQ(naming_calls(), 0u);
  EXPECT_EQ(thread("t1")->text("name"), "Unnamed Thread");
}

TEST_F(ThreadNamingTest, PassEndsWhenTheServiceIsOutOfReachAndIsBounded) {
  for (const auto& id : numbered("t", 0, 30)) store.thread(id, {"e0"});
  // Registered first: a registration that cannot reach the cloud would hold the next pass off.
  cloud.client.register_instance();
  cloud.fake.refuse_connections();
  {
    test::LogCapture log("zoral.kg");
    name_threads_needing_naming(*db, naming(numbered("t", 0, 30)), factory());
    // The actions run in order from t0, so a line for t1 would mean the pass had gone on. This
    // differs from an unusable reply, after which the next thread is still tried.
    EXPECT_EQ(log.text().find("Thread naming failed for t1:"), std::string::npos) << "the first failure ends the pass";
  }
  cloud.fake.accept_connections();
  EXPECT_EQ(naming_calls(), 0u);
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_threads WHERE name = 'Unnamed Thread'"), 30);

  name_threads_needing_naming(*db, naming(numbered("t", 0, 30)), factory());
  // Thirty threads are more than one pass may name. With 5 left unnamed, 25 were named, so the
  // last check has to change along with `MAX_NAMINGS_PER_PASS`.
  EXPECT_EQ(naming_calls(), MAX_NAMINGS_PER_PASS);
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_threads WHERE name = 'Unnamed Thread'"), 5);
}

// Naming retries through the retry service, against the fake cloud service.
class NamingRetryTest : public ThreadNamingTest {
 protected:
  std::shared_ptr<KGRetryService> make_service() {
    KGRetryOptions options;
    // Replaces the default delays, the first of which is 60 seconds, so that retries fire within
    // the time a test can wait.
    options.delays = {20ms};
    return std::make_shared<KGRetryService>(factory(), std::move(options));
  }
  // Read from the thread's row, where the service keeps the count: it goes up as a retry is
  // scheduled and returns to 0 once a naming succeeds.
  std::int64_t failures(const std::string& id) {
    return db.count("SELECT naming_retry_count FROM kg_threads WHERE id = ?", {id});
  }
  static bool eventually(const std::function<bool()>& condition) { return test::eventually(condition); }

  // As a member of the derived class it is destroyed before the database and the fake cloud of the
  // base class.
  runtime::EventLoop loop;
};

TEST_F(NamingRetryTest, AFailedNamingIsRetriedUntilItSucceedsAndItsTokensCount) {
  store.thread("t", {"e0"});
  cloud.fake.fail(kNamePath, 500, R"({"detail": "down"})");
  loop.start();
  auto service = make_service();
  // The service is started on the loop's own thread, and `run_sync` returns once that is done, so
  // scheduling below finds it running.
  loop.run_sync([&] { service->start(loop.context()); });
  service->schedule_thread_naming_retry("t", "first failure");
  EXPECT_EQ(failures("t"), 1);
  ASSERT_TRUE(eventually([&] { return failures("t") == 2; }));  // the attempt failed and scheduled the next
  cloud.fake.clear_faults();
  // The name and the counter are awaited separately, as the name may be visible before the counter
  // is back at 0.
  ASSERT_TRUE(eventually([&] { return thread("t")->text("name") == "Entity e0"; }));
  EXPECT_TRUE(eventually([&] { return failures("t") == 0; }));
  EXPECT_GT(get_today_usage(*db).tokens_used, 0);
  service->stop();
}

TEST_F(NamingRetryTest, StaleOrUnaffordableRetriesCallNothing) {
  for (const auto* id : {"archived", "renamed", "gone", "poor"}) store.thread(id, {"e0"});
  loop.start();
  auto service = make_service();
  loop.run_sync([&] { service->start(loop.context()); });
  test::TelemetryCapture telemetry;
  {
    test::LogCapture log("zoral.kg");
    // On the loop thread, so no retry can fire before the threads go stale.
    loop.run_sync([&] {
      for (const auto* id : {"archived", "renamed", "gone"}) service->schedule_thread_naming_retry(id, "failed");
      db->exec_script(
          "UPDATE kg_threads SET status = 'archived' WHERE id = 'archived';"
          "UPDATE kg_threads SET renamed_at = '2026-01-01 00:00:00' WHERE id = 'renamed';"
          "DELETE FROM kg_threads WHERE id = 'gone';");
    });
    ASSERT_TRUE(eventually([&] { return service->pending_retries().empty(); }));
    // A retry may have left the pending list while still at work. The pause gives a wrong request
    // time to arrive before the count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(naming_calls(), 0u);
    // One failure each, from the scheduling above: a stale retry is dropped without being counted
    // or scheduled again. "gone" has no row left to count.
    EXPECT_EQ(failures("archived") + failures("renamed"), 2);
  }
  db->execute("INSERT INTO kg_api_budget (date, tokens_used) VALUES (date('now', 'localtime'), ?)",
              {BACKGROUND_BUDGET_TOKENS});
  service->schedule_thread_naming_retry("poor", "failed");
  EXPECT_TRUE(eventually([&] { return failures("poor") >= 2; }));  // deferred: counted, scheduled again
  service->stop();
  EXPECT_EQ(naming_calls(), 0u);
  // Neither a dropped nor a deferred retry is an error, so neither may be reported as a failed
  // one.
  for (const auto& record : telemetry.records()) EXPECT_NE(record["event"], "kg_thread_naming_retry_failed");
}

TEST_F(NamingRetryTest, ExhaustedNamingsAreReportedSkippedBySweepsAndTakenBackDaily) {
  store.thread("t", {"e0"});
  store.thread("waiting", {"e0"});
  // Declared before the service so that it outlives it.
  asio::io_context idle;  // never run: attempts stay pending
  auto service = std::make_shared<KGRetryService>(factory());
  service->start(idle);
  test::TelemetryCapture telemetry;
  test::LogCapture log("zoral.kg");
  // Goes one failure past the limit, so the thread must have been given up by the end, with a
  // single event to show for it.
  for (int failure = 1; failure <= MAX_RETRY_ATTEMPTS + 1; ++failure) service->schedule_thread_naming_retry("t", "HTTP 500");
  EXPECT_TRUE(log.contains("Scheduling thread naming retry for t in 60s (attempt 1)"));
  EXPECT_TRUE(log.contains("Thread t naming exhausted retries (8)"));
  const auto records = telemetry.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "kg_thread_naming_exhausted");
  EXPECT_EQ(records[0]["error_type"], "max_retries");
  service->schedule_thread_naming_retry("missing", "x");
  EXPECT_TRUE(log.contains("Thread not found for naming retry: missing"));

  service->stop();  // a pending attempt ("t"'s first) would hide it from the unnamed sweep
  service->start(idle);
  service->schedule_thread_naming_retry("waiting", "x");
  EXPECT_TRUE(service->thread_naming_pending("waiting"));
  db->execute("UPDATE kg_threads SET naming_retry_count = 8 WHERE id = 't'");
  // Without the process-wide service the sweep sees only the counters: "t" gave up.
  const auto unnamed = unnamed_thread_actions(*db);
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].thread_id, "waiting");

  // The return value counts the threads taken back. The sweep sets the counter of "t" to 0 and
  // leaves an attempt pending, whereas ordinary scheduling would have counted a failure.
  EXPECT_EQ(service->run_daily_sweep(), 1u);  // "waiting" has 1 failure: not taken
  EXPECT_EQ(failures("t"), 0);
  EXPECT_TRUE(service->thread_naming_pending("t"));
  service->stop();
}

}  // namespace
}  // namespace zoral::kg
