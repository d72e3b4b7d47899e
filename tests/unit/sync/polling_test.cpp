// Device sync polling against the fake sync service, turn by turn with an injected clock: the
// back-off and its reset, the stale stop, the peer check, bootstrap requests (the peer check
// first, only for active devices of the account, 409, rate limits, vanished requests), the pull
// and the purge; and the timer chain on a real event loop ending after a stale answer.
#include "sync/polling.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <set>
#include <thread>

#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/sync_store.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/client.hpp"
#include "sync/push_buffer.hpp"
#include "sync/timing.hpp"
#include "utils/json.hpp"

namespace zoral::sync {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// The push callback answers with an empty object and touches no cloud, so what the buffer does
// adds nothing to the request counts that the tests compare.
PushBufferOptions quiet_buffer_options() {
  PushBufferOptions options;
  options.is_registered = [] { return true; };
  options.push = [](const Json&) { return Json::object(); };
  return options;
}

// Each test gets a fresh fixture with its own cloud, database and service. Members are built in
// the order of their declaration: credentials need store and cloud, client needs credentials, and
// polling takes factory and the result of options(), so it has to stay behind them.
class SyncV2PollingTest : public ::testing::Test {
 protected:
  // Registration comes first, because the device id is read from the credentials and value()
  // throws when there is none. The buffer goes in last, and the service finds it through the
  // global installation rather than through its options.
  void SetUp() override {
    cloud.client.ensure_registered();
    client->register_device("Desk");
    device_id = credentials.get_device_id().value();
    install_push_buffer(buffer);
  }
  // The installed buffer is global, so it is taken out again or the next test would start with
  // this one's.
  void TearDown() override { install_push_buffer(nullptr); }

  // The callbacks capture the fixture and read it at the moment of the call. This is how advance()
  // moves the time of an already built service, and how deleting the credentials in the middle of
  // a test turns its client into null.
  SyncV2PollingOptions options() {
    SyncV2PollingOptions options;
    options.clock = [this] { return now; };
    options.is_registered = [this] { return credentials.is_registered(); };
    options.client = [this] { return credentials.is_registered() ? client : nullptr; };
    return options;
  }

  // Links a new device into this device's account; it asks for a snapshot until it confirms one.
  std::string link_device(const std::string& name) {
    // The code is asked for by this device's own client, which is what ties the new device to the
    // same account.
    const std::string code = client->generate_link_code()["code"];
    return cloud.fake.sync().link_new_device(code, name).device_id;
  }
  // Counts since the start of the test, SetUp included, so most checks take a number first and
  // compare against it afterwards.
  std::size_t requests_to(std::string_view path) const { return cloud.fake.requests_to(path).size(); }
  // Moves only the injected clock and runs no pass; a test calls run_turn() to see the effect.
  void advance(double seconds) { now += sync_delay(seconds); }
  // The next count reply, as the fake would give it.
  void answer_count(const Json& requests, int pending = 0) {
    // Despite its name, fail() also scripts good replies: here a 200 with a chosen body. The reply
    // stays in force for later passes until clear_faults(). With pending left at 0, the pass has
    // nothing to pull.
    cloud.fake.fail("/sync/count", 200,
                    utils::dump_spaced_ascii(Json{{"pending_count", pending}, {"bootstrap_requests", requests}}));
  }

  test::CloudClientFixture cloud;
  test::MigratedDatabase db;
  database::ConnectionFactory factory = [this] { return db.connect(); };
  std::shared_ptr<runtime::InMemoryCredentialStore> store =
      std::make_shared<runtime::InMemoryCredentialStore>();
  SyncCredentialManager credentials{store, cloud.instance};
  std::shared_ptr<SyncV2Client> client =
      std::make_shared<SyncV2Client>(cloud.client, credentials);
  std::shared_ptr<PushBuffer> buffer = std::make_shared<PushBuffer>(factory, quiet_buffer_options());
  // A fixed start 20000 days after the clock's epoch, so expected times can be compared exactly
  // instead of within a tolerance.
  Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 20000));
  std::string device_id;
  SyncV2PollingService polling{factory, options()};
};

TEST_F(SyncV2PollingTest, AnUnregisteredDeviceSendsNothing) {
  // SetUp has already registered the device, so its requests are in the number taken next, and the
  // test asks only that the number stays the same. Missing registration is no failure either,
  // hence no counted error.
  credentials.delete_credentials();
  const std::size_t before = cloud.fake.requests().size();
  polling.run_turn();
  EXPECT_EQ(cloud.fake.requests().size(), before);
  EXPECT_EQ(polling.consecutive_errors(), 0);
  EXPECT_FALSE(buffer->has_peer_devices());
}

TEST_F(SyncV2PollingTest, FailedPassesBackOffAndASuccessReturnsToTheInterval) {
  test::LogCapture log("zoral.sync.polling");
  cloud.fake.fail("/sync/count", 500, R"({"detail": "down"})");
  // The wait starts at 30 seconds and doubles with each failure in a row: 30, 60, 120, 240, then
  // 480 is cut to the cap of 300 and stays there. The injected clock stands still, so only the
  // number of failures changes the wait.
  for (const double expected : {30.0, 60.0, 120.0, 240.0, 300.0, 300.0}) {
    polling.run_turn();
    EXPECT_EQ(polling.next_wait(), sync_delay(expected));
  }
  EXPECT_TRUE(log.contains("Sync V2 poll failed (attempt 6): Count check failed: Server error (500): down"));
  cloud.fake.clear_faults();
  polling.run_turn();
  EXPECT_EQ(polling.consecutive_errors(), 0);
  // One good pass clears the whole run of failures, and the wait is the ordinary 60 seconds again,
  // not a step back from 300.
  EXPECT_EQ(polling.next_wait(), sync_delay(60));
}

TEST_F(SyncV2PollingTest, AStaleAnswerEndsPollingAndIsRecorded) {
  cloud.fake.sync().mark_stale(device_id);
  polling.run_turn();
  EXPECT_TRUE(polling.is_stale());
  EXPECT_EQ(polling.consecutive_errors(), 0);
  // No wait at all, rather than a long one, is the sign that no further pass is to be planned. The
  // answer is final and not an error, so the back-off does not apply to it.
  EXPECT_EQ(polling.next_wait(), std::nullopt);
  EXPECT_EQ(get_sync_state(*db, "stale"), "true");
}

// A stale mark left by an earlier run (before a restart or a new registration) is cleared by the
// first count this device is answered, so the status no longer says polling has stopped.
TEST_F(SyncV2PollingTest, AnAnsweredCountClearsAStaleMarkOfAnEarlierRun) {
  // Only the row is set, not the state of the running service, just as a new process would find
  // it. The pass overwrites the row with "false" and does not delete it.
  set_sync_state(*db, "stale", "true");
  polling.run_turn();
  EXPECT_FALSE(polling.is_stale());
  EXPECT_EQ(get_sync_state(*db, "stale"), "false");
}

TEST_F(SyncV2PollingTest, OnlyActiveDevicesCountAsPeers) {
  polling.run_turn();
  EXPECT_EQ(requests_to("/sync/devices"), 1u) << "the first registered pass checks its peers";
  EXPECT_FALSE(buffer->has_peer_devices());

  // The clock has not moved since the first check, so the second check can only come from the
  // phone's bootstrap request.
  const std::string phone = link_device("Phone");
  polling.run_turn();  // its bootstrap request checks the peers at once
  EXPECT_TRUE(buffer->has_peer_devices());

  client->revoke_device(phone);
  // The 299 seconds run from the second pass, which made the last check. The 2 seconds added later
  // make 301, so the two passes close in on an interval of 300 from both sides.
  advance(299);
  polling.run_turn();
  EXPECT_TRUE(buffer->has_peer_devices()) << "the next check waits out its interval";
  advance(2);
  polling.run_turn();
  EXPECT_FALSE(buffer->has_peer_devices()) << "a revoked device is listed, but not active";
}

TEST_F(SyncV2PollingTest, ABootstrapRequestChecksThePeersThenUploadsTheWholeStore) {
  test::seed_sync_store(*db);
  // A soft-deleted note stays in its table but must not travel in the snapshot, which is why
  // n-target is not in the expected list below.
  db->execute("UPDATE notes SET is_deleted = 1, deleted_at = '2026-01-20T00:00:00Z' WHERE id = 'n-target'");
  // This pass uses up the ordinary first peer check before the phone exists. With the clock left
  // alone, the one extra check counted below belongs to the bootstrap request.
  polling.run_turn();
  const std::string phone = link_device("Phone");
  const std::size_t checks_before = requests_to("/sync/devices");
  polling.run_turn();

  const auto requests = cloud.fake.requests();
  std::vector<std::string> order;
  for (const auto& request : requests)
    if (request.path == "/sync/devices" || request.path == "/sync/bootstrap") order.push_back(request.path);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(requests_to("/sync/devices"), checks_before + 1);
  // If the uploads are the last entries, the one just before them must be a peer check. With two
  // checks and three uploads the index is 5 - 3 - 1 = 1, the second check. A check made only after
  // the uploads would shift an upload into that place.
  EXPECT_EQ(order[order.size() - requests_to("/sync/bootstrap") - 1], "/sync/devices");
  EXPECT_TRUE(polling.bootstrap_uploads().contains(phone));

  // What the fake holds for the phone decodes to every live item, each once.
  std::multiset<std::string> received;
  for (const auto& [index, chunk] : cloud.fake.sync().bootstrap_chunks(phone))
    for (const auto& [key, items] : chunk["blob"].items())
      if (key != "settings")
        for (const auto& item : items) received.insert(key + "/" + item["content_id"].get<std::string>());
  const std::multiset<std::string> live = {
      "events/e-bad",     "events/e-meet",  "events/e-ok",   "finds/f-1",     "folders/fo-notes",
      "folders/fo-reads", "folders/fo-sub", "notes/n-main",  "notes/n-meet",  "persons/p-ann",
      "persons/p-bob",    "persons/p-cy",   "reads/r-1",     "tags/tg-ideas", "tags/tg-q1",
      "task_lists/tl-home", "tasks/t-done", "tasks/t-later", "tasks/t-now"};
  EXPECT_EQ(received, live);
}

TEST_F(SyncV2PollingTest, AConflictCountsAsUploadedForHalfAnHour) {
  const std::string phone = link_device("Phone");
  cloud.fake.fail("/sync/bootstrap", 409, R"({"detail": "A bootstrap snapshot already waits"})");
  polling.run_turn();
  // The 409 says that a snapshot already waits, so the time is noted as if this device had
  // uploaded it, and no back-off is started.
  EXPECT_EQ(polling.bootstrap_uploads().at(phone), now);
  EXPECT_FALSE(polling.bootstrap_backoffs().contains(phone));
  cloud.fake.clear_faults();

  const std::size_t attempts = requests_to("/sync/bootstrap");
  // 1799 seconds are just inside the half hour, and the 2 added below make 1801. The fault is
  // already cleared, so nothing but the noted upload holds the request back.
  advance(1799);
  polling.run_turn();
  EXPECT_EQ(requests_to("/sync/bootstrap"), attempts);
  advance(2);
  polling.run_turn();
  EXPECT_GT(requests_to("/sync/bootstrap"), attempts) << "an older upload is retried";
}

TEST_F(SyncV2PollingTest, RateLimitedUploadsBackOffDoubling) {
  const std::string phone = link_device("Phone");
  cloud.fake.fail("/sync/bootstrap", 429, R"({"detail": "slow down"})");
  const auto start = now;
  polling.run_turn();
  EXPECT_EQ(polling.bootstrap_backoffs().at(phone).failures, 1);
  // The first refusal costs 60 seconds and the second in a row 120.
  EXPECT_EQ(polling.bootstrap_backoffs().at(phone).next_attempt, start + sync_delay(60));

  const std::size_t attempts = requests_to("/sync/bootstrap");
  advance(59);
  polling.run_turn();
  EXPECT_EQ(requests_to("/sync/bootstrap"), attempts) << "still backing off";
  advance(2);
  polling.run_turn();
  // Exactly one more, because a refused request ends the upload for that pass.
  EXPECT_EQ(requests_to("/sync/bootstrap"), attempts + 1);
  EXPECT_EQ(polling.bootstrap_backoffs().at(phone).failures, 2);
  // The new wait counts from the second refusal, not from the slot planned before: 61 seconds
  // after the start plus 120 gives 181.
  EXPECT_EQ(polling.bootstrap_backoffs().at(phone).next_attempt, now + sync_delay(120));
}

TEST_F(SyncV2PollingTest, AVanishedRequestIsForgottenAndServedAtOnceWhenItReturns) {
  const std::string phone = link_device("Phone");
  polling.run_turn();
  ASSERT_TRUE(polling.bootstrap_uploads().contains(phone));

  // The scripted count lists no requests, so the phone's vanishes and its noted upload has to go
  // with it.
  answer_count(Json::array());
  polling.run_turn();
  EXPECT_TRUE(polling.bootstrap_uploads().empty());
  cloud.fake.clear_faults();

  const std::size_t attempts = requests_to("/sync/bootstrap");
  // The clock never moved, so a record left over from the first upload would still block this one
  // for half an hour.
  polling.run_turn();
  EXPECT_GT(requests_to("/sync/bootstrap"), attempts) << "a new request is not held by the old upload";
}

TEST_F(SyncV2PollingTest, ASnapshotGoesOnlyToAnActiveDeviceOfThisAccount) {
  test::LogCapture log("zoral.sync.polling");
  const std::string phone = link_device("Phone");
  client->revoke_device(phone);
  // The reply is scripted so that both requests are sure to arrive: one from a device the account
  // has revoked, one from a device it does not list. Neither may receive data, whatever the count
  // reply says.
  answer_count(Json::array({{{"device_id", phone}, {"device_name", "Phone"}},
                            {{"device_id", "device-elsewhere"}, {"device_name", "Stranger"}}}));
  polling.run_turn();
  EXPECT_EQ(requests_to("/sync/bootstrap"), 0u);
  // A request that is turned down leaves no record of an upload.
  EXPECT_TRUE(polling.bootstrap_uploads().empty());
  EXPECT_TRUE(log.contains("Bootstrap request for Stranger left"));
  EXPECT_TRUE(log.contains("Bootstrap request for Phone left"));
}

TEST_F(SyncV2PollingTest, PendingItemsArePulledOnlyWithAPushBuffer) {
  test::LogCapture log("zoral.sync.polling");
  // The count claims two waiting items although none were pushed, which is enough to make the pass
  // try a pull.
  answer_count(Json::array(), 2);
  install_push_buffer(nullptr);
  polling.run_turn();
  EXPECT_TRUE(log.contains("[SyncV2] No push buffer — cannot pull"));
  EXPECT_EQ(requests_to("/sync/pull"), 0u);

  install_push_buffer(buffer);
  polling.run_turn();
  EXPECT_GE(requests_to("/sync/pull"), 1u);
  // The scripted count stays in force beside this new fault, so the next pass pulls again and now
  // fails.
  cloud.fake.fail("/sync/pull", 500, R"({"detail": "down"})");
  polling.run_turn();
  EXPECT_EQ(polling.consecutive_errors(), 1) << "a failed pull fails the pass";
}

TEST_F(SyncV2PollingTest, TheDeletionLogIsPurgedFirstAndThenHourly) {
  // The row expired in January 2020, and REPLACE lets the test put it back after each purge.
  const auto expired = [&] {
    db->execute(
        "INSERT OR REPLACE INTO deleted_items_log (content_id, content_type, deleted_at, expires_at)"
        " VALUES ('n-old', 'note', '2020-01-01T00:00:00Z', '2020-01-31T00:00:00Z')");
  };
  expired();
  polling.run_turn();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM deleted_items_log"), 0);
  expired();
  // 3599 seconds after the first purge the row survives; at 3601 it goes.
  advance(3599);
  polling.run_turn();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM deleted_items_log"), 1);
  advance(2);
  polling.run_turn();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM deleted_items_log"), 0);
}

TEST_F(SyncV2PollingTest, OnTheEventLoopAStaleAnswerEndsTheTimerChain) {
  // Only the delays change. The clock is still the fixture's now, read on the loop's thread here,
  // so this test must not call advance().
  SyncV2PollingOptions fast = options();
  fast.initial_poll_delay_seconds = 0.01;
  fast.count_poll_interval_seconds = 0.01;
  auto service = std::make_shared<SyncV2PollingService>(factory, fast);
  asio::io_context loop;
  // Without the guard, run() could return before start() has given the loop any work.
  auto work = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });

  service->start(loop);
  // A second count proves that a finished pass arms the next timer; one alone would only prove the
  // first.
  ASSERT_TRUE(cloud.fake.wait_for_requests("/sync/count", 2)) << "passes follow one another";
  cloud.fake.sync().mark_stale(device_id);
  // Waits for the flag in steps of 10 ms, at most 5 seconds, since the pass runs on the other
  // thread.
  for (int waited = 0; !service->is_stale() && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(service->is_stale());
  const std::size_t counts = requests_to("/sync/count");
  // Time for about twenty further passes at an interval of 10 ms, had the chain gone on.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests_to("/sync/count"), counts) << "no request after the stale answer";

  service->stop();
  // The guard has to be released before join(), or run() would keep waiting for work and the join
  // would never end.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace zoral::sync
