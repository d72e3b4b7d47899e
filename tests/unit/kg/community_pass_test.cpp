// The community pass and the runner's community loop on a migrated database with the fake cloud:
// threads detected, stored and named, the last run recorded; the unnamed-thread sweep; a pass
// without communities; the loop skipping on battery; and a rebuild holding the pass lock.
#include "kg/community_pass.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kg/constants.hpp"
#include "kg/runner.hpp"
#include "kg/state.hpp"
#include "runtime/event_loop.hpp"
#include "support/cloud_client.hpp"
#include "support/kg_fixtures.hpp"
#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using namespace std::chrono_literals;
using test::numbered;

class CommunityPassTest : public ::testing::Test {
 protected:
  CommunityPassTest() {
    test::KgFixtures(*db).activate();
    for (const auto& id : numbered("spread", 0, 60)) graph.link("note", id, "filler-" + id);
  }
  database::ConnectionFactory factory() {
    return [this] { return db.connect(); };
  }
  std::shared_ptr<KGTaskRunner> make_runner(bool battery = false) {
    RunnerOptions options;
    options.power_probe = [battery] { return battery; };
    options.leiden_interval = 20ms;
    return std::make_shared<KGTaskRunner>(factory(), std::move(options));
  }
  std::int64_t count(const std::string& sql) { return db.count(sql); }

  test::MigratedDatabase db;
  test::KgGraphFixtures graph{*db};
  test::InstalledCloudClient cloud;
};

TEST_F(CommunityPassTest, CycleDetectsStoresAndNamesThreadsThenWaitsForChanges) {
  graph.clique("alpha", 3);
  graph.clique("beta", 4);
  graph.clique("gamma", 3);
  auto runner = make_runner();
  runner->run_community_cycle(*db);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads WHERE status = 'active'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads WHERE name = 'Unnamed Thread'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM kg_thread_content"), 12);
  EXPECT_NE(state_value(*db, LEIDEN_LAST_RUN_KEY), "");
  EXPECT_EQ(cloud.fake.requests_to("/api/kg/name-thread").size(), 3u);

  runner->run_community_cycle(*db);  // nothing changed since: no pass, nothing to name
  EXPECT_EQ(cloud.fake.requests_to("/api/kg/name-thread").size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads"), 3);
}

TEST_F(CommunityPassTest, APassYieldingCommunitiesRunsThePreCacheWhoseFailureStaysInside) {
  graph.clique("alpha", 3);
  int runs = 0;
  RunnerOptions options;
  options.power_probe = [] { return false; };
  options.pre_cache = [&](const database::ConnectionFactory&) -> std::size_t {
    ++runs;
    throw std::runtime_error("cache unavailable");
  };
  auto runner = std::make_shared<KGTaskRunner>(factory(), std::move(options));
  EXPECT_NO_THROW(runner->run_community_cycle(*db));
  EXPECT_EQ(runs, 1);
  runner->run_community_cycle(*db);  // nothing changed: no pass, no pre-cache
  EXPECT_EQ(runs, 1);
}

TEST_F(CommunityPassTest, WithoutDetectionTheUnnamedThreadsAreNamed) {
  graph.entity("x");
  graph.thread("t1", {"x"});
  graph.thread("t2", {"x"});
  graph.thread("t3", {"x"}, "Named already");
  graph.thread("t4", {"x"}, "Unnamed Thread", "archived");
  make_runner()->run_community_cycle(*db);
  EXPECT_EQ(cloud.fake.requests_to("/api/kg/name-thread").size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads WHERE name = 'Unnamed Thread'"), 1);  // the archived one
  EXPECT_EQ(state_value(*db, LEIDEN_LAST_RUN_KEY), "");
}

TEST_F(CommunityPassTest, APassWithoutCommunitiesWritesNothing) {
  graph.edge("a", "b");
  graph.edge("b", "c");
  graph.edge("c", "a");  // due, but no end has links: an empty graph
  ASSERT_TRUE(should_run_leiden(*db));
  EXPECT_EQ(run_community_pass(*db, factory()).communities, 0u);
  EXPECT_EQ(state_value(*db, LEIDEN_LAST_RUN_KEY), "");
  EXPECT_EQ(state_value(*db, LEIDEN_PARTITION_KEY), "");
}

TEST_F(CommunityPassTest, TheLoopRunsOnMainsPowerOnly) {
  graph.clique("alpha", 3);
  // No budget left: the item loop keeps off the notes (it would replace their links).
  db->execute("INSERT INTO kg_api_budget (date, tokens_used) VALUES (date('now', 'localtime'), ?)",
              {BACKGROUND_BUDGET_TOKENS});
  for (const bool battery : {true, false}) {
    auto runner = make_runner(battery);
    runtime::EventLoop loop(1);
    loop.start();
    loop.run_sync([&] { runner->start(loop.context()); });
    // On battery nothing may show within a while; on mains the pass may take long on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + (battery ? 300ms : 30s);
    while (count("SELECT count(*) FROM kg_threads") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(runner->get_state().leiden_loop_active);
    runner->stop();
    loop.stop();
    EXPECT_EQ(count("SELECT count(*) FROM kg_threads"), battery ? 0 : 1) << "battery " << battery;
  }
}

TEST_F(CommunityPassTest, ARebuildHoldingThePassLockLeavesNoOrphans) {
  graph.clique("alpha", 3);
  std::future<CommunityPassReport> pass;
  {
    const auto rebuild = lock_community_pass();
    pass = std::async(std::launch::async, [this] {
      auto connection = db.connect();
      return run_community_pass(*connection, factory());
    });
    EXPECT_EQ(pass.wait_for(200ms), std::future_status::timeout);  // the pass waits for the rebuild
    db->exec_script(
        "DELETE FROM kg_thread_content; DELETE FROM kg_thread_entities; DELETE FROM kg_threads;"
        " UPDATE kg_processing_state SET value = '' WHERE key IN ('leiden_last_run', 'leiden_previous_partition');");
  }
  EXPECT_EQ(pass.get().communities, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM kg_thread_entities WHERE thread_id NOT IN (SELECT id FROM kg_threads)"), 0);
}

}  // namespace
}  // namespace zoral::kg
