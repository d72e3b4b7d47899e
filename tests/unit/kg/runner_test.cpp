// The runner's item cycle and entity step on a migrated database (ties, merged polls, repeated
// processing, self people, failures and bounds), the power probe, and the loop with its stop and
// its end while an iteration runs.
#include "kg/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kg/polling.hpp"
#include "kg/state.hpp"
#include "runtime/event_loop.hpp"
#include "support/cloud_client.hpp"
#include "support/commit_counter.hpp"
#include "support/eventually.hpp"
#include "support/kg_fixtures.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace zoral::kg {
namespace {

using namespace std::chrono_literals;

// Checks the runner by two routes against rows seeded in a migrated database. Most tests call the
// item cycle or the entity step directly on the fixture's own connection, so temporary triggers
// and commit counters set there see the work. The others start the loop, which works through
// connections made by the runner's factory, and read its committed rows back from the fixture.
// Expectations are read from links, edges, embedding debts and the two marks, and the fixture
// activates the graph before each test body. The power probe is tried apart from all this, on
// directory trees written to disk.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() { store.activate(); }

  // The probe is overwritten here whatever the caller passed, so a test that needs its own probe
  // has to build the runner itself. The factory captures the fixture, which therefore has to
  // outlive the runner.
  std::shared_ptr<KGTaskRunner> make_runner(RunnerOptions options = {}) {
    options.power_probe = [] { return false; };
    return std::make_shared<KGTaskRunner>([this] { return db.connect(); }, std::move(options));
  }
  // Every edge write of this connection fails.
  void refuse_edge_writes() {
    // A TEMP trigger belongs to the connection that made it, so it fires only when the runner is
    // handed this connection and not one from the factory. ABORT undoes the failing statement
    // alone and leaves the transaction open, so undoing the item's earlier writes is left to the
    // runner.
    db->exec_script(
        "CREATE TEMP TRIGGER refuse_edges BEFORE INSERT ON kg_entity_relationships"
        " BEGIN SELECT RAISE(ABORT, 'no edges'); END");
  }
  std::int64_t links(const std::string& content_id) {
    return db.count("SELECT count(*) FROM kg_content_entities WHERE content_id = ?", {content_id});
  }
  std::vector<std::pair<double, std::int64_t>> edges() {
    std::vector<std::pair<double, std::int64_t>> found;
    // The fixed order lets two snapshots be compared index by index.
    for (const auto& row : db->query("SELECT strength, evidence_count FROM kg_entity_relationships"
                                     " ORDER BY source_entity_id, target_entity_id"))
      found.emplace_back(row["strength"].as_double(), row["evidence_count"].as_int());
    return found;
  }

  // Must stand before the store, which is initialised from this connection and destroyed ahead of
  // it.
  test::MigratedDatabase db;
  test::KgFixtures store{*db};
};

// All 25 notes carry the same timestamp, so a batch of 20 ends inside the tie. A mark holding the
// time alone would either pass over the remaining five or fetch the first twenty again; the mark's
// type and id let the second cycle resume after the last item done.
TEST_F(RunnerTest, NoItemIsSkippedAtATie) {
  for (int i = 0; i < 25; ++i) {
    // Starting at 100 keeps each id at three digits, so n100 to n124 sort the same as text and as
    // numbers.
    const auto id = "n" + std::to_string(100 + i);
    store.note(id, "2026-01-01T10:00:00+00:00");
    store.tag("note", id, "Shared");
  }
  auto runner = make_runner();
  EXPECT_EQ(runner->run_item_cycle(*db, 20, true).items_done, 20);
  EXPECT_EQ(runner->run_item_cycle(*db, 20, true).items_done, 5);
  EXPECT_EQ(db.count("SELECT count(DISTINCT content_id) FROM kg_content_entities"), 25);
  EXPECT_EQ(runner->run_item_cycle(*db, 20, true).items_done, 0);
}

// The note is found by the content poll and its suggestion by the enrichment poll. Merging has to
// leave one item, yet each mark must advance to its own poll's time, or the next cycle would meet
// the same item again.
TEST_F(RunnerTest, AnItemInBothPollsIsProcessedOnceAndBothMarksMove) {
  store.note("n1", "2026-01-01T10:00:00+00:00");
  store.suggestion("note", "n1", "tags", "x", "2026-01-02 08:00:00");
  // Captured by reference in the hook below, so it is declared ahead of the runner that keeps the
  // hook.
  std::vector<ContentItem> embedded;
  RunnerOptions options;
  options.embed = [&](database::Connection&, const ContentItem& item) {
    embedded.push_back(item);
    return EmbeddingResult{};
  };
  auto runner = make_runner(options);
  EXPECT_EQ(runner->run_item_cycle(*db, 20, false).items_done, 1);
  EXPECT_EQ(embedded.size(), 1u);
  EXPECT_EQ(get_content_hwm(*db), "2026-01-01T10:00:00.000Z");
  // The suggestion's time is stored with a space and no offset; it is read as UTC and written to
  // the mark in the same millisecond form as the note's time, so that marks compare as text.
  EXPECT_EQ(get_enrichment_hwm(*db), "2026-01-02T08:00:00.000Z");
  EXPECT_EQ(runner->get_state().last_cycle->items_done, 1);
}

TEST_F(RunnerTest, EmbeddingsWaitForPowerAndTheCloudSwitch) {
  int embedded = 0;
  RunnerOptions options;
  options.embed = [&](database::Connection&, const ContentItem&) {
    ++embedded;
    return EmbeddingResult{};
  };
  auto runner = make_runner(options);
  store.note("n1");
  // The first note is held back by the battery and the second, added below, by the switch, so each
  // condition is tried with the other one out of the way.
  runner->run_item_cycle(*db, 20, true);  // on battery
  store.note("n2");
  db->execute("INSERT INTO ai_settings (setting_key, setting_value) VALUES ('kg_enabled', 'false')");
  runner->run_item_cycle(*db, 20, false);
  EXPECT_EQ(embedded, 0);
  EXPECT_EQ(get_content_hwm(*db).empty(), false);  // local extraction went on
  // Both items are remembered as owed, and a retry count of zero shows that waiting is not taken
  // for a failed attempt.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_embedding_debts WHERE retry_count = 0"), 2);
  db->execute("DELETE FROM ai_settings WHERE setting_key = 'kg_enabled'");
  runner->run_item_cycle(*db, 1, false);  // nothing new: the owed items, within the limit
  // Two items are owed, but the cycle's limit of 1 also bounds the catching up, so the hook runs
  // once.
  EXPECT_EQ(embedded, 1);
}

// Items whose text is long enough to be embedded, after the rows the runner polls.
class RunnerCloudTest : public RunnerTest {
 protected:
  void notes(int count) {
    for (int i = 0; i < count; ++i) {
      const auto id = "n" + std::to_string(i);
      // A text is given because the note must be long enough to embed; the title stays at the
      // fixture's default.
      store.note(id, std::nullopt, "A note about the garden and its beds number " + std::to_string(i));
    }
  }
  // Counts only debts without a failed attempt. A failure raises the retry count and so takes the
  // item out of this figure.
  std::int64_t owed() { return db.count("SELECT count(*) FROM kg_embedding_debts WHERE retry_count = 0"); }

  // Runners in these tests get no embed hook, so their embeddings go through this client to its
  // fake server.
  test::InstalledCloudClient cloud;
};

TEST_F(RunnerCloudTest, AStalledCloudEndsTheCyclesCallsAndTheOwedItemsFollowLater) {
  notes(3);
  // Gives up well before the ten-second stall ends, so that the cycle sees a timeout instead of a
  // slow answer.
  test::ImpatientCloudClient impatient(cloud);
  cloud.fake.stall("/api/embed", 10s);
  auto runner = make_runner();
  EXPECT_EQ(runner->run_item_cycle(*db, 20, false).items_done, 3);
  // One request for three notes: the first timeout stops further calls in this cycle, so a dead
  // cloud costs one wait and not one per item.
  EXPECT_EQ(cloud.fake.requests_to("/api/embed").size(), 1u);
  // Even the note whose request timed out keeps a retry count of zero. Local extraction finished
  // for all three regardless.
  EXPECT_EQ(owed(), 3);
  cloud.fake.clear_faults();
  // The content mark has already passed the three notes, so this cycle reaches them only through
  // their debts.
  runner->run_item_cycle(*db, 20, false);
  EXPECT_EQ(owed(), 0);
  EXPECT_EQ(db.count("SELECT count(DISTINCT content_id) FROM kg_embeddings"), 3);
  // Each note sees those embedded before it: 0 + 1 + 2 rows.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_content_similarities"), 3);
}

TEST_F(RunnerCloudTest, AFailedEmbeddingIsCountedForItsRetry) {
  notes(1);
  cloud.fake.fail("/api/embed", 500, R"({"detail": "down"})");
  make_runner()->run_item_cycle(*db, 20, false);
  // Unlike a stall, an error reply is charged to the item: its debt goes from zero to one.
  EXPECT_EQ(db.count("SELECT retry_count FROM kg_embedding_debts WHERE content_id = 'n0'"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_embeddings"), 0);
}

// An item's earlier share has to be taken out before the new one is added. Otherwise a second run
// would raise strength and evidence on edges whose source has not changed.
TEST_F(RunnerTest, ProcessingAgainReplacesTheItemsContribution) {
  store.note("n1");
  store.tag("note", "n1", "Alpha");
  store.tag("note", "n1", "Beta");
  store.ai_tag("note", "n1", "gamma");
  auto runner = make_runner();
  runner->_process_item_entities(*db, "note", "n1");
  const auto once = edges();
  // Three entities give 3 * 2 / 2 = 3 pairs. The assertion stops the test here if that fails, as
  // the loop below relies on the snapshot.
  ASSERT_EQ(once.size(), 3u);
  runner->_process_item_entities(*db, "note", "n1");
  EXPECT_EQ(edges().size(), once.size());
  for (std::size_t i = 0; i < once.size(); ++i) {
    EXPECT_DOUBLE_EQ(edges()[i].first, once[i].first);
    EXPECT_EQ(edges()[i].second, once[i].second);
  }
  // The fixture's tag ids are lower case though the name was given as Beta.
  db->execute("DELETE FROM entity_tags WHERE tag_id = 'beta'");
  runner->_process_item_entities(*db, "note", "n1");
  EXPECT_EQ(links("n1"), 2);  // the detached tag's link went
  // Alpha and gamma remain, which is one pair; both edges that touched Beta lost their only
  // evidence and went.
  EXPECT_EQ(edges().size(), 1u);
}

TEST_F(RunnerTest, SelfPeopleAreCountedButNeverLinked) {
  store.person("me", "Yu Self");
  store.note("n1");
  store.interaction("note", "n1", "Yu", "me");
  store.tag("note", "n1", "Alpha");
  store.tag("note", "n1", "Beta");
  // The setting holds a JSON array as text, hence the escaped quotes.
  db->execute("INSERT INTO settings (key, value) VALUES ('kg_self_person_ids', '[\"me\"]')");
  auto runner = make_runner();
  runner->run_item_cycle(*db, 20, true);
  // Only the two tags are linked. A linked self person would make three links and three edges,
  // tying the user to everything they write about.
  EXPECT_EQ(links("n1"), 2);
  EXPECT_EQ(edges().size(), 1u);
  // The self person still gets an entity row; only its link to the item is withheld.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_entities WHERE zoral_person_id = 'me'"), 1);
}

// Two levels of rollback are told apart: a refused entity is dropped and the item goes on with the
// others, while a refused edge undoes everything written for that item.
TEST_F(RunnerTest, AFailingRawEntityRollsBackAloneAFailingEdgeTheWholeItem) {
  store.note("n1");
  for (const auto* tag : {"Good", "Bad", "Fine"}) store.tag("note", "n1", tag);
  db->exec_script(
      "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON kg_entities WHEN NEW.name = 'Bad'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto runner = make_runner();
  runner->_process_item_entities(*db, "note", "n1");
  EXPECT_EQ(links("n1"), 2);
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_entities"), 2);
  // Good and Fine are left, so one pair.
  EXPECT_EQ(edges().size(), 1u);

  store.note("n2");
  store.tag("note", "n2", "Good");
  store.tag("note", "n2", "Other");
  refuse_edge_writes();
  // Called directly, the step passes the error on to its caller. Within an item cycle the same
  // error is counted as a failed item instead.
  EXPECT_THROW(runner->_process_item_entities(*db, "note", "n2"), std::exception);
  EXPECT_EQ(links("n2"), 0);
  // Other was first created for n2, so its entity row has to vanish with the item. Good already
  // existed from n1 and is no evidence either way.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_entities WHERE name = 'Other'"), 0);
  // An open transaction left behind would keep the write lock and make the next item's begin fail.
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(RunnerTest, AFailedItemStillCountsForTheMark) {
  store.note("n1");
  store.tag("note", "n1", "A");
  store.tag("note", "n1", "B");
  refuse_edge_writes();
  auto runner = make_runner();
  const auto report = runner->run_item_cycle(*db, 20, true);
  EXPECT_EQ(report.items_failed, 1);
  // The mark moves past the failed item; if it stayed, one item that can't be processed would
  // block all newer ones.
  EXPECT_NE(get_content_hwm(*db), "");
}

// A commit syncs the disk and takes the write lock from the user's next save: a batch is one
// commit, a failing item inside it rolls back alone, and a cycle with nothing new commits nothing.
TEST_F(RunnerTest, TheItemCycleCommitsItsBatchOnceAndAnIdleCycleNotAtAll) {
  // One tag each means no pair, so n1 and n3 write no edge and the trigger leaves them alone.
  for (const auto* id : {"n1", "n2", "n3"}) {
    store.note(id);
    store.tag("note", id, "Garden");
  }
  store.tag("note", "n2", "Roses");  // n2 alone has a pair, whose edge is refused
  refuse_edge_writes();
  auto runner = make_runner();
  {
    // The block ends this counter's life before a second one is set on the same connection.
    test::CommitCounter counter(*db);
    const auto report = runner->run_item_cycle(*db, 20, true);
    EXPECT_EQ(report.items_failed, 1);
    EXPECT_EQ(counter.commits(), 1);
  }
  EXPECT_EQ(links("n1"), 1);
  EXPECT_EQ(links("n2"), 0);
  EXPECT_EQ(links("n3"), 1);
  // On battery the embeddings are only recorded as owed, and these debts are part of the same
  // single commit.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_embedding_debts WHERE content_id IN ('n1', 'n3')"), 2);
  EXPECT_NE(get_content_hwm(*db), "");

  test::CommitCounter counter(*db);
  runner->run_item_cycle(*db, 20, true);
  EXPECT_EQ(counter.commits(), 0);
}

TEST_F(RunnerTest, AnItemPairsOnlyItsFiftyStrongestEntities) {
  store.note("n1");
  // The AI tags are stored first, so a cut by insertion order would keep them; they must lose
  // their place by strength.
  for (int i = 0; i < 5; ++i) store.ai_tag("note", "n1", "ai" + std::to_string(i));
  for (int i = 0; i < 55; ++i) store.tag("note", "n1", "tag" + std::to_string(100 + i));
  auto runner = make_runner();
  runner->_process_item_entities(*db, "note", "n1");
  // The bound limits pairing only: all 60 links are written. Fifty entities then give 50 * 49 / 2
  // = 1225 edges instead of the 1770 that 60 would.
  EXPECT_EQ(links("n1"), 60);
  EXPECT_EQ(edges().size(), 1225u);
  // The join matches either end of an edge, so an AI tag on one side would be enough to be
  // counted.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_entity_relationships r JOIN kg_entities e"
                     " ON e.id IN (r.source_entity_id, r.target_entity_id) WHERE e.name LIKE 'ai%'"),
            0);
}

TEST(PowerProbe, ReadsAFakeSysfsTree) {
  struct Supply {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
  };
  // A discharging battery means battery power only while no other supply is online: online mains
  // or USB turns the answer to false, offline mains does not. A battery of scope Device powers a
  // peripheral and is ignored, and a tree without supplies counts as plugged in.
  const struct {
    std::vector<Supply> supplies;
    bool on_battery;
  } cases[] = {
      {{{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, true},
      {{{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, false},
      {{{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, false},
      {{{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, true},
      {{{"usb", {{"type", "USB"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, false},
      {{{"hid", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no supply is carried over to the next one.
    test::TempDir root;
    for (const auto& supply : c.supplies) {
      std::filesystem::create_directories(root.path() / supply.name);
      // The trailing newline is what sysfs files have too, so the reader must not compare it as
      // part of the value.
      for (const auto& [file, content] : supply.files) std::ofstream(root.path() / supply.name / file) << content << "\n";
    }
    EXPECT_EQ(on_battery_from_sysfs(root.path()), c.on_battery) << c.supplies.size();
  }
  EXPECT_FALSE(on_battery_from_sysfs("/nonexistent/power_supply"));
}

TEST_F(RunnerTest, TheLoopProcessesItemsAndReportsItsState) {
  store.note("n1");
  store.tag("note", "n1", "A");
  RunnerOptions options;
  options.plugged_interval = 20ms;
  // Uptime on a clock that stands still: a loaded machine may take over a second to the first link.
  const auto started = std::chrono::system_clock::now();
  options.clock = [started] { return started; };
  auto runner = make_runner(options);
  runtime::EventLoop loop(1);
  loop.start();
  // The runner is started on the loop's own thread, and run_sync returns only once that is done,
  // so the state read below belongs to a started runner.
  loop.run_sync([&] { runner->start(loop.context()); });
  // The worker writes through its own connection, so the link shows here only after its commit.
  EXPECT_TRUE(test::eventually([&] { return links("n1") > 0; }));
  EXPECT_EQ(links("n1"), 1);
  const auto state = runner->get_state();
  EXPECT_TRUE(state.running);
  EXPECT_TRUE(state.main_loop_active);
  EXPECT_EQ(state.uptime_seconds, 0);
  runner->stop();
  EXPECT_FALSE(runner->get_state().running);
  // A stopped runner has no uptime at all, which differs from the zero of one just started.
  EXPECT_FALSE(runner->get_state().uptime_seconds.has_value());
  loop.stop();
}

TEST_F(RunnerTest, StopDuringAStalledStepReturnsAndRollsTheItemBack) {
  store.note("n1");
  store.tag("note", "n1", "A");
  auto holder = db.connect();
  holder->exec_script("BEGIN IMMEDIATE");  // the item's write waits for this lock
  auto runner = make_runner();
  runtime::EventLoop loop(1);
  loop.start();
  loop.run_sync([&] { runner->start(loop.context()); });
  // Time for the worker to reach the lock, so that stop meets a step already waiting.
  std::this_thread::sleep_for(300ms);
  const auto stopping = std::chrono::steady_clock::now();
  runner->stop();
  // Stop must not wait for the lock, which is still held at this point.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  holder->exec_script("ROLLBACK");
  loop.stop();
  runner.reset();  // joins the worker
  // Checked only after the join, when no late write can follow. The lock was free again by then,
  // yet the item was not committed, and its unmoved mark means a later run will poll it again.
  EXPECT_EQ(links("n1"), 0);
  EXPECT_EQ(get_content_hwm(*db), "");
}

// A worker runs each iteration with the runner in hand. When the last reference outside is
// dropped meanwhile, the dropping thread must be the one that ends the runner: ended on its own
// worker, the runner would destroy the pool that thread runs in.
TEST_F(RunnerTest, TheLastReferenceDroppedDuringAnIterationEndsTheRunnerOnTheDroppingThread) {
  std::promise<void> entered, go;
  const auto released = go.get_future().share();
  std::once_flag first_probe;
  RunnerOptions options;
  options.power_probe = [&] {
    // Only the first probe blocks; later iterations pass straight through, so a second one can't
    // hang the test.
    std::call_once(first_probe, [&] {
      entered.set_value();
      released.wait();
    });
    return false;
  };
  // Built without the fixture's helper, which would replace the blocking probe.
  auto runner = std::make_shared<KGTaskRunner>([this] { return db.connect(); }, std::move(options));
  // Watches the runner without keeping it alive, so the test itself doesn't hold the last
  // reference.
  const std::weak_ptr<KGTaskRunner> watched = runner;
  runtime::EventLoop loop(1);
  loop.start();
  loop.run_sync([&] { runner->start(loop.context()); });
  entered.get_future().wait();  // an iteration is in flight, blocked in the probe

  std::atomic<bool> dropped = false;
  // The reset needs a thread of its own: if it ends the runner, it blocks until the iteration
  // finishes, and that waits for the release below. On the test's thread this would be a deadlock.
  std::thread dropper([&] {
    runner.reset();
    dropped = true;
  });
  // Either the drop ended the runner (it waits for the iteration), or the worker holds the last one.
  while (!dropped && !watched.expired()) std::this_thread::yield();
  // Released only once the drop has taken effect. The weak pointer expires as soon as the count
  // reaches zero, before the destructor has finished, so the wait above ends even while the
  // dropper is still blocked.
  go.set_value();
  dropper.join();
  loop.stop();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zoral::kg
