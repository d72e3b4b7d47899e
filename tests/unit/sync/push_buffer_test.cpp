// The push buffer on a clock moved by hand and an injected pusher: debounce times, the queue
// table as the flush queue, peers, rejections, failed and stalled pushes, the applying scope,
// concurrent writers and rolled-back transactions.
#include "sync/push_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "http/client.hpp"
#include "database/dump.hpp"
#include "runtime/credential_store.hpp"
#include "services/content/folders.hpp"
#include "services/content/notes.hpp"
#include "services/people/merging.hpp"
#include "services/people/people.hpp"
#include "services/content/tags.hpp"
#include "services/content/task_lists.hpp"
#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "sync/client.hpp"
#include "sync/errors.hpp"
#include "sync/local_status.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One call of the pusher: when (clock seconds) and what.
struct PushCall {
  // Read from the hand-moved clock when the call arrives, before a stall, failure or refusal takes
  // effect, so tests can compare it exactly with whole-second due times.
  double at;
  Json items;
};

// The cloud service's push, in memory: records every call, rejects the ids it is told to, fails
// the next calls it is told to fail (with the error it is given), refuses every batch that holds
// an id it is told to refuse, loses the replies of the next calls it is told to (accepting them
// only after the next call, stamped after it, as a service that outlived the sender's time-out),
// and can hold a call until released.
class FakePusher {
 public:
  // Keeps a reference, so the clock must outlive the pusher.
  explicit FakePusher(ManualClock& clock) : clock_(clock) {}

  // The order of the steps matters. The call is recorded first, so failed attempts show up in
  // calls() as well. Then come the hold, the scripted failure, the refusal and the lost reply;
  // each throw leaves latest_ as it was, and a call that fails early does not use up a lost reply.
  Json push(const Json& items) {
    std::unique_lock lock(mutex_);
    calls_.push_back({clock_.seconds(), items});
    if (stall_) {
      stalled_ = true;
      changed_.notify_all();
      // The wait gives up the mutex while it sleeps, so release(), calls() and even another push
      // can run while this call hangs.
      changed_.wait(lock, [this] { return !stall_; });
    }
    // With failures_ and successes_before_failure_ both 1, the first call takes this branch and
    // goes on, lowering the second counter to 0. The next call finds it at 0 and throws.
    if (failures_ > 0 && successes_before_failure_ > 0) {
      --successes_before_failure_;
    } else if (failures_ > 0) {
      --failures_;
      std::rethrow_exception(failure_);
    }
    // One refused id fails the whole batch before any of its items is accepted, so a sender can
    // deliver the others only in a batch without that id.
    for (const auto& item : items)
      if (refusals_.contains(item["content_id"].get<std::string>())) std::rethrow_exception(refusal_);
    if (lost_replies_ > 0) {
      --lost_replies_;
      // The items are kept aside and not accepted yet. The throw below leaves before late_ is
      // drained, so they land during a later call that gets through.
      for (const auto& item : items) late_.push_back(item);
      throw http::TransportError(http::TransportError::Kind::kTimeout, "Operation timed out");
    }
    Json rejected = Json::array();
    int accepted = 0;
    for (const auto& item : items) {
      const auto id = item["content_id"].get<std::string>();
      if (rejects_.contains(id)) {
        rejected.push_back({{"content_id", id}, {"reason", "invalid"}});
      } else {
        ++accepted;
        latest_[id] = item;
      }
    }
    // Runs after the call's own items are stored, so an old item overwrites a newer one with the
    // same id. A push that lost its reply with name "stale" thus replaces the "current" that has
    // just arrived.
    for (const auto& item : late_) latest_[item["content_id"].get<std::string>()] = item;
    late_.clear();
    // Late items are not counted in `accepted`. The timestamp is constant, so tests can look for
    // this exact text in the metadata and state tables.
    return {{"accepted", accepted}, {"server_timestamp", "2026-12-16T07:00:00.000001Z"}, {"rejected", rejected}};
  }

  // Returns a copy made under the lock, so a test can walk through it while another push adds to
  // the list.
  std::vector<PushCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::map<std::string, Json> latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  void reject(const std::string& id) {
    std::lock_guard lock(mutex_);
    rejects_.insert(id);
  }
  void fail_next(int calls, std::exception_ptr error = std::make_exception_ptr(
                                 std::runtime_error("Sync server error: 500"))) {
    std::lock_guard lock(mutex_);
    failures_ = calls;
    failure_ = std::move(error);
  }
  // The next call succeeds, the one after it fails with a 500.
  void fail_the_second_next() {
    // fail_next takes the same non-recursive mutex, so it has to return before the lock below is
    // taken. The two settings are therefore not made in one step: call this before a push can
    // start.
    fail_next(1);
    std::lock_guard lock(mutex_);
    successes_before_failure_ = 1;
  }
  // Until lift_refusals, every batch holding `id` fails with a 413.
  void refuse_batches_with(const std::string& id) {
    std::lock_guard lock(mutex_);
    refusals_.insert(id);
  }
  void lift_refusals() {
    std::lock_guard lock(mutex_);
    refusals_.clear();
  }
  void lose_replies_next(int calls) {
    std::lock_guard lock(mutex_);
    lost_replies_ = calls;
  }
  void stall() {
    std::lock_guard lock(mutex_);
    stall_ = true;
    // Clears the mark of an earlier hold, so that wait_until_stalled waits for a call arriving
    // after this one.
    stalled_ = false;
  }
  // Returns once a push has been recorded and is hanging. Its items are fixed by then, so an edit
  // made afterwards cannot slip into them.
  void wait_until_stalled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    stall_ = false;
    // Held pushes and wait_until_stalled share one condition variable, so all waiters are woken
    // and each checks its own condition again.
    changed_.notify_all();
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PushCall> calls_;
  std::map<std::string, Json> latest_;
  std::set<std::string> rejects_;
  std::set<std::string> refusals_;
  const std::exception_ptr refusal_ =
      std::make_exception_ptr(sync::SyncV2Error("Push failed: Request entity too large (HTTP 413)", 413));
  std::exception_ptr failure_;
  int failures_ = 0;
  int successes_before_failure_ = 0;
  int lost_replies_ = 0;
  std::vector<Json> late_;
  bool stall_ = false;
  bool stalled_ = false;
};

// Tests change data through the ordinary services, which are not handed the buffer; they reach it
// through install_push_buffer. The usual course is to edit, move the clock with advance_to, and
// then look at the pusher's calls and the queue table.
class PushBufferTest : public ::testing::Test {
 protected:
  // The body runs after the members below are initialised, so the clock, database and pusher that
  // the buffer's callbacks use already exist.
  PushBufferTest() { use_buffer([](sync::PushBufferOptions&) {}); }

  // Installs a new buffer over the fixture's store, clock and pusher, its options changed by `change`.
  void use_buffer(const std::function<void(sync::PushBufferOptions&)>& change) {
    sync::PushBufferOptions options;
    // The expected times in the tests follow from these values: a push goes 3 s after the last
    // edit, at most 10 s after the first, and failed pushes wait 30, 60, then 120 s, up to 300 s.
    options.debounce = 3s;
    options.hard_deadline = 10s;
    options.retry_initial = 30s;
    options.retry_max = 300s;
    options.resend_after_unknown = 30s;
    options.clock = clock_;
    // Asks the flag anew on each call, so a test can switch registration after the buffer has been
    // built.
    options.is_registered = [this] { return registered_.load(); };
    options.push = [this](const Json& items) { return pusher_.push(items); };
    // Runs after the defaults are set, so a test names just the options it wants different.
    change(options);
    buffer_ = std::make_shared<sync::PushBuffer>([this] { return db_.connect(); }, options);
    sync::install_push_buffer(buffer_);
  }
  // The installed buffer's callbacks capture this fixture, so it is taken out before the members
  // they use are destroyed.
  ~PushBufferTest() override { sync::install_push_buffer(nullptr); }

  std::string new_tag(const std::string& name) {
    return services::content::create_tag(*db_, {name, std::nullopt, std::nullopt}).summary.id;
  }
  void rename(const std::string& id, const std::string& name) {
    models::content::TagUpdate update;
    update.display_name = utils::Field<std::string>::of(name);
    services::content::update_tag(*db_, id, update);
  }
  // Moves the clock, then waits for the flushes it started.
  void advance_to(double seconds) {
    clock_->advance_to(seconds);
    buffer_->wait_idle();
  }
  void peers_on() {
    buffer_->set_has_peer_devices(true);
    // Turning peers on can itself start a flush of rows already waiting, so this waits for it to
    // end.
    buffer_->wait_idle();
  }
  // Pushed rows stay in the table with pushed_at set, so this count can be 0 while queue_rows() is
  // not.
  std::int64_t unpushed() { return db_.count("SELECT COUNT(*) FROM sync_push_queue WHERE pushed_at IS NULL"); }
  std::int64_t queue_rows() { return db_.count("SELECT COUNT(*) FROM sync_push_queue"); }

  MigratedDatabase db_;
  // Declared before pusher_, which binds to *clock_ during initialisation. buffer_ comes last, so
  // the fixture lets go of it before the objects its callbacks use.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FakePusher pusher_{*clock_};
  std::atomic<bool> registered_ = true;
  std::shared_ptr<sync::PushBuffer> buffer_;
};

std::vector<std::string> ids_of(const Json& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item["content_id"].get<std::string>());
  return ids;
}

// Times are seconds from the start of the case. The first edit creates the tag, the following ones
// rename it.
struct DebounceCase {
  std::string name;
  std::vector<double> edit_times;  // the last edit of a case with `ends_in_delete` deletes
  bool ends_in_delete;
  std::vector<double> push_times;
};

// Edits at 0, 1 and 2 s restart the 3 s debounce, giving 2 + 3 = 5. Edits every 2 s never leave it
// 3 quiet seconds, so the 10 s deadline pushes; the edits at 10 and 12 s then open a new window
// ending at 12 + 3 = 15. A delete at 1 s goes out at 4 s as a single item.
TEST_F(PushBufferTest, EditTimesGivePushTimes) {
  const std::vector<DebounceCase> cases = {
      {"three edits 1 s apart", {0, 1, 2}, false, {5}},
      {"an edit every 2 s", {0, 2, 4, 6, 8, 10, 12}, false, {10, 15}},
      {"upsert then delete", {0, 1}, true, {4}},
  };
  peers_on();
  double start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto calls_before = pusher_.calls().size();
    std::string id;
    for (double t = 0; t <= 40; ++t) {
      // The clock moves before the edit of the same second is made. At 10 s the deadline push
      // therefore leaves first, and the edit at 10 s belongs to the next window.
      advance_to(start + t);
      // Comparing doubles for equality is exact here, since both sides are small whole numbers.
      const auto edit = std::find(c.edit_times.begin(), c.edit_times.end(), t);
      if (edit == c.edit_times.end()) continue;
      if (id.empty()) {
        id = new_tag(c.name);
      } else if (c.ends_in_delete && edit + 1 == c.edit_times.end()) {
        services::content::delete_tag(*db_, id);
      } else {
        rename(id, c.name + " " + std::to_string(t));
      }
    }
    const auto calls = pusher_.calls();
    std::vector<double> push_times;
    for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(calls_before); call != calls.end(); ++call) {
      push_times.push_back(call->at - start);
      EXPECT_EQ(ids_of(call->items), std::vector<std::string>{id});
    }
    EXPECT_EQ(push_times, c.push_times);
    if (c.ends_in_delete) {
      EXPECT_EQ(calls.back().items[0]["operation"], "delete");
    }
    // A case ends at 40 s, well after its last push, so the next one begins with no debounce
    // running.
    start += 100;
  }
  EXPECT_EQ(unpushed(), 0);
}

TEST_F(PushBufferTest, UnregisteredDeviceWritesNothingAndStartsNoTimer) {
  registered_ = false;
  new_tag("quiet");
  EXPECT_EQ(queue_rows(), 0);
  EXPECT_EQ(clock_->live_timers(), 0u);
}

TEST_F(PushBufferTest, RolledBackTransactionLeavesNoQueueRowAndNoTimer) {
  {
    // Leaving the block without a commit rolls back the tag together with its queue row. The timer
    // count shows that a debounce must not start on the inner commit.
    database::Transaction outer(*db_);
    new_tag("undone");  // commits only into the outer transaction, which never commits
  }
  EXPECT_EQ(queue_rows(), 0);
  EXPECT_EQ(clock_->live_timers(), 0u);
}

TEST_F(PushBufferTest, ReloadedRowsWaitForPeersThenAllGoOldestFirstInBatches) {
  // Creating the tags while unregistered queues nothing, so the rows inserted below are the whole
  // queue. The flag stays false to the end, and the waiting rows are still expected to go once
  // there are peers.
  registered_ = false;
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(new_tag("tag " + std::to_string(i)));
  // What a run that ended before pushing left behind, oldest first.
  for (int i = 0; i < 120; ++i)
    db_->execute(
        "INSERT INTO sync_push_queue (content_id, content_type, operation, queued_at, change_seq) "
        "VALUES (?, 'tag', 'upsert', datetime('2026-12-01 00:00:00', ? || ' seconds'), 1)",
        {ids[static_cast<std::size_t>(i)], std::to_string(i)});
  buffer_->load_unpushed();
  buffer_->wait_idle();
  EXPECT_TRUE(pusher_.calls().empty()) << "no peers: nothing is sent";

  peers_on();
  const auto calls = pusher_.calls();
  // 120 rows in batches of 50 give 50, 50 and 20. With queued_at rising by one second per tag, the
  // first and last ids show that the order holds across batches.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].items.size(), 50u);
  EXPECT_EQ(calls[1].items.size(), 50u);
  EXPECT_EQ(calls[2].items.size(), 20u);
  EXPECT_EQ(ids_of(calls[0].items).front(), ids.front());
  EXPECT_EQ(ids_of(calls[2].items).back(), ids.back());
  EXPECT_EQ(unpushed(), 0);
}

// Queues an upsert of `id` as a run that ended before pushing would have left it.
void queue_row(MigratedDatabase& db, const std::string& id, const std::string& type, const std::string& queued_at) {
  // Writes the row directly, without telling the buffer. It goes out when a flush reads the table,
  // which load_unpushed() or turning peers on can start.
  db->execute(
      "INSERT INTO sync_push_queue (content_id, content_type, operation, queued_at, change_seq) "
      "VALUES (?, ?, 'upsert', ?, 1)",
      {id, type, queued_at});
}

// By age alone the sixty notes would fill the first batch. The expected order instead puts
// folders, tag, task list and person ahead of them, and the parent folder ahead of its child
// although it was queued one second later.
TEST_F(PushBufferTest, EveryItemTravelsAfterTheItemsItNamesAcrossBatches) {
  registered_ = false;
  const std::string tag = new_tag("travel");
  // Sixty notes queued first fill more than one batch; what they name was queued after them,
  // the child folder before its parent.
  for (int i = 0; i < 60; ++i) {
    // The numbers run from 100 to 159, so the ids have equal width and sort as text in the order
    // they were made.
    const std::string id = "n-" + std::to_string(100 + i);
    db_->execute("INSERT INTO notes (id, text) VALUES (?, '<p>Trip</p>')", {id});
    queue_row(db_, id, "note", "2026-12-01 00:00:00");
  }
  db_->execute("INSERT INTO people (id, name) VALUES ('p-1', 'Ada')");
  db_->execute("INSERT INTO task_lists (id, name, color) VALUES ('l-1', 'Errands', 'teal')");
  db_->execute("INSERT INTO folders (id, name, entity_type) VALUES ('f-parent', 'Trips', 'note')");
  db_->execute("INSERT INTO folders (id, name, entity_type, parent_id) VALUES ('f-child', 'Rome', 'note', 'f-parent')");
  queue_row(db_, "p-1", "person", "2026-12-01 00:00:01");
  queue_row(db_, tag, "tag", "2026-12-01 00:00:02");
  queue_row(db_, "l-1", "task_list", "2026-12-01 00:00:03");
  queue_row(db_, "f-child", "folder", "2026-12-01 00:00:04");
  queue_row(db_, "f-parent", "folder", "2026-12-01 00:00:05");
  peers_on();
  buffer_->load_unpushed();
  buffer_->wait_idle();
  std::vector<std::string> sent;
  for (const auto& call : pusher_.calls())
    for (const auto& id : ids_of(call.items)) sent.push_back(id);
  // 60 notes and 5 other items make 65, so nothing was sent twice although both peers_on() and
  // load_unpushed() can start a flush. The assertion also guards the indexing below.
  ASSERT_EQ(sent.size(), 65u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 5),
            (std::vector<std::string>{"f-parent", "f-child", tag, "l-1", "p-1"}));
  EXPECT_EQ(sent[5], "n-100") << "notes keep their queue order";
}

TEST_F(PushBufferTest, BatchesAcceptedBeforeAFailedBatchOfTheSameFlushStayPushed) {
  registered_ = false;
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(new_tag("tag " + std::to_string(i)));
  // Ten tags share each second, from 10 for i = 0 to 21 for i = 119. Starting at 10 keeps the
  // seconds two digits wide, so the timestamps sort correctly as text.
  for (int i = 0; i < 120; ++i)
    queue_row(db_, ids[static_cast<std::size_t>(i)], "tag", "2026-12-01 00:00:" + std::to_string(10 + i / 10));
  // Must be set before peers_on(), which sends the waiting rows at once.
  pusher_.fail_the_second_next();
  peers_on();

  const auto calls = pusher_.calls();
  ASSERT_EQ(calls.size(), 2u) << "the flush ends at the failed batch";
  // The first 50 of the 120 were accepted, which leaves 70: the 50 of the failed batch and the 20
  // never tried. Results are thus stored batch by batch, not at the end of the flush.
  EXPECT_EQ(unpushed(), 70);
  const auto first_batch = ids_of(calls[0].items);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_metadata"), 50);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_push_queue WHERE pushed_at IS NOT NULL AND content_id IN "
                      "(SELECT value FROM json_each(?))",
                      {Json(first_batch).dump()}),
            50);
}

TEST_F(PushBufferTest, RejectedItemIsMarkedButGetsNoMetadata) {
  peers_on();
  const auto a = new_tag("a"), b = new_tag("b");
  new_tag("c");
  // The rejection comes in a normal reply, unlike a refusal, which fails the call. Tag b counts as
  // settled and is not sent again, but having no accepted version it gets no metadata row; a and c
  // make the 2 rows.
  pusher_.reject(b);
  advance_to(3);
  EXPECT_EQ(unpushed(), 0);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_metadata"), 2);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_metadata WHERE content_id = ?", {b}), 0);
  const auto row = db_->query_one("SELECT * FROM sync_metadata WHERE content_id = ?", {a});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("last_synced_at"), "2026-12-16T07:00:00.000001Z");
  EXPECT_EQ(row->text("last_pushed_at"), "2026-12-16T07:00:00.000001Z");
  // The hash covers the blob as it was sent, in the spaced ASCII form of the JSON. Another spacing
  // or escaping of the same data would give a different hash.
  EXPECT_EQ(row->text("blob_hash"), utils::sha256_hex(utils::dump_spaced_ascii(pusher_.latest()[a]["blob"])));
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_state WHERE key = 'last_push_at' AND value = ?",
                      {"2026-12-16T07:00:00.000001Z"}),
            1);
}

TEST_F(PushBufferTest, FailedPushIsRetriedAfterGrowingWaitsAndLaterChangesJoinTheRetry) {
  peers_on();
  const auto first = new_tag("first");
  pusher_.fail_next(3);
  // Moving one second at a time and waiting after each step lets a failed flush set its retry
  // timer before the clock has passed the due time.
  for (double t = 1; t <= 200; ++t) advance_to(t);
  std::vector<double> attempts;
  for (const auto& call : pusher_.calls()) attempts.push_back(call.at);
  // Due at 3 s, then 30 and 60 s after the first two failures; the third waits 120 s.
  EXPECT_EQ(attempts, (std::vector<double>{3, 33, 93}));
  EXPECT_EQ(unpushed(), 1);

  // Another change made while that wait runs starts no push of its own: the retry, due at 213 s,
  // takes both.
  const auto second = new_tag("second");
  // The second tag is made at 200 s, so its own debounce would end at 203 s. Still having three
  // calls at 212 s shows that the running retry wait holds it back.
  advance_to(212);
  EXPECT_EQ(pusher_.calls().size(), 3u);
  advance_to(213);
  const auto last = pusher_.calls().back();
  EXPECT_EQ(last.at, 213);
  // Both lists are sorted because the test does not fix the order of the two tags within the
  // batch.
  auto sent = ids_of(last.items);
  std::sort(sent.begin(), sent.end());
  auto expected = std::vector<std::string>{first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(unpushed(), 0);
}

TEST_F(PushBufferTest, ARateLimitedPushIsRetriedAfterTheWaitItsReplyAskedFor) {
  peers_on();
  new_tag("limited");
  // The reply asks for 100 s, so the retry is due at 3 + 100 = 103 s.
  pusher_.fail_next(1, std::make_exception_ptr(sync::SyncV2RateLimitError("Push failed: slow down", 429, 100s)));
  for (double t = 1; t <= 110; ++t) advance_to(t);
  std::vector<double> attempts;
  for (const auto& call : pusher_.calls()) attempts.push_back(call.at);
  EXPECT_EQ(attempts, (std::vector<double>{3, 103}));  // not the schedule's 33
  EXPECT_EQ(unpushed(), 0);
}

TEST_F(PushBufferTest, ARefusedItemIsParkedWhileEveryOtherChangeTravels) {
  peers_on();
  const auto a = new_tag("a"), big = new_tag("big"), c = new_tag("c");
  pusher_.refuse_batches_with(big);
  advance_to(3);
  auto latest = pusher_.latest();
  EXPECT_TRUE(latest.contains(a) && latest.contains(c)) << "the refusal held back the items sent with it";
  EXPECT_FALSE(latest.contains(big));
  const auto status = sync::read_local_sync_status(*db_);
  // A parked item counts as failed and no longer as pending, though its row stays unpushed; that
  // is how load_unpushed() finds it later.
  EXPECT_EQ(status.failed_push, 1);
  EXPECT_EQ(status.pending_push, 0);

  // An hour of later changes: each travels on its own debounce, the refused one is not tried again.
  std::vector<std::string> later;
  // Minutes 1, 5 and so on up to 57 give 15 tags. Each is created before the clock moves, and the
  // shortest step, from 3 s to 60 s, already covers its 3 s debounce.
  for (int minute = 1; minute <= 60; minute += 4) {
    later.push_back(new_tag("later " + std::to_string(minute)));
    advance_to(minute * 60.0);
  }
  latest = pusher_.latest();
  for (const auto& id : later) EXPECT_TRUE(latest.contains(id)) << id;
  const auto calls = pusher_.calls();
  const auto tried_again = std::count_if(calls.begin(), calls.end(), [&](const PushCall& call) {
    const auto ids = ids_of(call.items);
    // Calls at 3 s are left out, since separating the refused item from the two sent with it takes
    // more than one call.
    return call.at > 3 && std::find(ids.begin(), ids.end(), big) != ids.end();
  });
  EXPECT_EQ(tried_again, 0) << "the refused item went out again within the run";

  // The next start tries it again.
  pusher_.lift_refusals();
  buffer_->load_unpushed();
  buffer_->wait_idle();
  EXPECT_TRUE(pusher_.latest().contains(big));
  EXPECT_EQ(unpushed(), 0);
}

TEST_F(PushBufferTest, ANewerChangeOfARefusedItemTravels) {
  peers_on();
  const auto id = new_tag("too big");
  pusher_.refuse_batches_with(id);
  advance_to(3);
  EXPECT_EQ(sync::read_local_sync_status(*db_).failed_push, 1);
  pusher_.lift_refusals();
  // The new change ends the parking without a reload. Made at 3 s, it is pushed at 6 s like any
  // other edit, and the failed count returns to 0.
  rename(id, "smaller");
  advance_to(6);
  EXPECT_EQ(pusher_.latest()[id]["blob"]["name"], "smaller");
  EXPECT_EQ(sync::read_local_sync_status(*db_).failed_push, 0);
}

struct FailureCase {
  std::string name;
  std::exception_ptr error;
  bool parked;  // else backed off and sent again after the first retry wait
};

// The request errors 400, 413 and 422 park the item, since sending the same content again would be
// refused again. 408, 429, 401, the 5xx replies and a lost connection can pass, so those items
// stay queued for a retry.
TEST_F(PushBufferTest, OnlyALastingRefusalParksTransientFailuresBackOff) {
  const auto status_error = [](int status) {
    return std::make_exception_ptr(sync::SyncV2Error("Push failed: no (HTTP " + std::to_string(status) + ")", status));
  };
  const std::vector<FailureCase> cases = {
      {"413", status_error(413), true},
      {"400", status_error(400), true},
      {"422", std::make_exception_ptr(sync::SyncV2ValidationError("Push failed: bad", 422)), true},
      {"500", status_error(500), false},
      {"503", status_error(503), false},
      {"408", status_error(408), false},
      {"429", std::make_exception_ptr(sync::SyncV2RateLimitError("Push failed: slow down", 429)), false},
      {"401", std::make_exception_ptr(sync::SyncV2AuthError("Push failed: who", 401)), false},
      {"connection refused", std::make_exception_ptr(sync::SyncV2ConnectionError("Cannot reach sync server")), false},
  };
  peers_on();
  double now = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = new_tag("case " + c.name);
    pusher_.fail_next(1, c.error);
    advance_to(now + 3);
    EXPECT_EQ(sync::read_local_sync_status(*db_).failed_push, c.parked ? 1 : 0);
    // The push failed at 3 s, so a retry after 30 s is due at 33 s and has happened by 40 s. A
    // parked item has still not arrived.
    advance_to(now + 40);
    EXPECT_EQ(pusher_.latest().contains(id), !c.parked);
    buffer_->load_unpushed();  // a restart: what was parked goes now
    buffer_->wait_idle();
    EXPECT_TRUE(pusher_.latest().contains(id));
    // 400 s exceeds the longest retry wait of 300 s, so no timer of this case can fall into the
    // next.
    now += 400;  // past any retry wait
    advance_to(now);
  }
}

// The first push leaves at 3 s and gets no reply. The retry at 3 + 5 = 8 s carries "current", but
// the service then applies the delayed "stale" over it. A successful retry is therefore not
// enough: the current state has to go once more, 30 s after the unanswered push, which the move to
// 40 s covers.
TEST_F(PushBufferTest, APushWithoutAnAnswerIsFollowedByTheCurrentStateOnceTheTimeOutHasPassed) {
  // A retry due before the resend: the newer change goes in it, ahead of the lost push's landing.
  use_buffer([](sync::PushBufferOptions& options) { options.retry_initial = 5s; });
  peers_on();
  const auto id = new_tag("stale");
  pusher_.lose_replies_next(1);
  advance_to(3);  // sent, no answer: the service takes it later than what follows
  rename(id, "current");  // its debounce ends at 6 s and joins the retry at 8 s
  advance_to(10);
  EXPECT_EQ(pusher_.latest()[id]["blob"]["name"], "stale") << "the lost push landed after the newer one";
  advance_to(40);
  EXPECT_EQ(pusher_.latest()[id]["blob"]["name"], "current");
  EXPECT_EQ(unpushed(), 0);
}

TEST_F(PushBufferTest, EditDuringStalledPushGoesNextAndOnlyTheSentChangeIsMarked) {
  peers_on();
  const auto id = new_tag("before");
  pusher_.stall();
  // Moves the clock directly and from another thread. The fixture's advance_to() would wait for
  // the buffer to become idle, which cannot happen until the held push is released.
  std::thread timers([this] { clock_->advance_to(3); });
  pusher_.wait_until_stalled();
  rename(id, "after");
  clock_->advance_to(6);  // the edit's debounce ends while the first push still hangs
  pusher_.release();
  timers.join();
  // The edit's debounce ended while the first push was hanging, so its own push follows the
  // release. Waiting for idle lets both finish before the calls are counted.
  buffer_->wait_idle();
  const auto calls = pusher_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].items[0]["blob"]["name"], "before");
  EXPECT_EQ(calls[1].items[0]["blob"]["name"], "after");
  EXPECT_EQ(unpushed(), 0);
  // The rename raised change_seq from 1 to 2 in the same row. The reply to the first push covers
  // change 1, so it must not mark the row as pushed; otherwise "after" would never be sent.
  EXPECT_EQ(db_.count("SELECT change_seq FROM sync_push_queue WHERE content_id = ?", {id}), 2);
}

TEST_F(PushBufferTest, UpsertOfAGoneItemIsSettledAndLogged) {
  peers_on();
  // Must exist before the flush starts, or the message would be missed.
  LogCapture log("zoral.sync.push");
  db_->execute(
      "INSERT INTO sync_push_queue (content_id, content_type, operation, change_seq) VALUES ('gone', 'tag', 'upsert', 1)");
  buffer_->load_unpushed();
  buffer_->wait_idle();
  EXPECT_TRUE(pusher_.calls().empty());
  EXPECT_EQ(unpushed(), 0);
  EXPECT_TRUE(log.contains("Nothing to push for tag gone"));
}

struct ContainerDeleteCase {
  std::string name;
  std::string container_sql;  // creates container 'box'
  std::string item_type, item_table, link_column;
  std::function<bool(database::Connection&)> remove;
};

// Deleting the container also empties the link column of the items in it. Those items changed
// without being edited themselves, so each needs a push of its own besides the container's delete.
TEST_F(PushBufferTest, DeletingAFolderOrATaskListPushesEveryItemItClears) {
  const std::vector<ContainerDeleteCase> cases = {
      {"folder of notes", "INSERT INTO folders (id, name, entity_type) VALUES ('box', 'Trips', 'note')", "note", "notes",
       "folder_id", [](database::Connection& c) { return services::content::delete_folder(c, "box"); }},
      {"task list", "INSERT INTO task_lists (id, name, color) VALUES ('box', 'Errands', 'teal')", "task", "tasks", "list_id",
       [](database::Connection& c) { return services::content::delete_task_list(c, "box"); }},
  };
  peers_on();
  double now = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->execute(c.container_sql);
    for (const std::string id : {"in-1", "in-2"})
      db_->execute("INSERT INTO " + c.item_table + " (id, text, " + c.link_column + ") VALUES (?, 'x', 'box')", {id});
    ASSERT_TRUE(c.remove(*db_));
    advance_to(now += 3);
    const auto latest = pusher_.latest();
    for (const std::string id : {"in-1", "in-2"}) {
      ASSERT_TRUE(latest.contains(id)) << id << " changed here and was never pushed";
      const std::string key = c.item_type == "note" ? "folder_id" : "list_id";
      // The cleared link must travel as an explicit null, so that the receiver learns that the
      // item has left its container.
      EXPECT_TRUE(latest.at(id)["blob"][key].is_null()) << id;
      // Frees the ids in-1 and in-2 in the database before the next case.
      db_->execute("DELETE FROM " + c.item_table + " WHERE id = ?", {id});
    }
    EXPECT_EQ(latest.at("box")["operation"], "delete");
    EXPECT_EQ(unpushed(), 0);
    now += 10;
    advance_to(now);
  }
}

// Turns the whole database into text, so one comparison covers every table a change might have
// touched. A repeated name is written again, which lets the cases share "after.sql".
std::string dump_of(database::Connection& connection, const TempDir& folder, const std::string& name) {
  const auto path = folder.path() / name;
  database::write_dump(connection, path);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct UnqueuedChangeCase {
  std::string name;
  std::function<void(database::Connection&)> change;
};

// A change whose queue row cannot be written would never reach the other devices: it is undone whole.
TEST_F(PushBufferTest, AChangeWhoseQueueRowCannotBeWrittenIsUndoneWhole) {
  // The data is created before the triggers exist, since these writes need their queue rows. The
  // note mentions the person to be merged away, so the merge has a reference to deal with too.
  const auto tag = new_tag("Work");
  const auto keep = services::people::create_person(*db_, {.name = "Ada"}).person.base.id;
  const auto merged = services::people::create_person(*db_, {.name = "Ada L."}).person.base.id;
  models::content::NoteCreate mention;
  mention.text = "<p><span class=\"mention\" data-id=\"" + merged + "\" data-label=\"Ada L.\">@Ada L.</span></p>";
  services::content::create_note(*db_, mention);
  // Both triggers are needed: a new item inserts a queue row, while a further change of an already
  // queued item, such as the tag, can update the one it has.
  db_->exec_script(
      "CREATE TRIGGER queue_refuses_inserts BEFORE INSERT ON sync_push_queue BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
      "CREATE TRIGGER queue_refuses_updates BEFORE UPDATE ON sync_push_queue BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  const std::vector<UnqueuedChangeCase> cases = {
      {"note create", [](database::Connection& c) { services::content::create_note(c, {.text = "<p>lost?</p>"}); }},
      {"tag rename",
       [&](database::Connection& c) {
         models::content::TagUpdate update;
         update.display_name = utils::Field<std::string>::of("Job");
         services::content::update_tag(c, tag, update);
       }},
      {"person merge", [&](database::Connection& c) { services::people::merge_people(c, keep, merged); }},
  };
  TempDir dumps;
  const std::string before = dump_of(*db_, dumps, "before.sql");
  // The setup's own changes may have left a debounce running, so the count is compared with this
  // value and not with 0.
  const auto timers_before = clock_->live_timers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.change(*db_), sync::PushQueueError);
    EXPECT_EQ(dump_of(*db_, dumps, "after.sql"), before) << "something of the change was stored";
  }
  EXPECT_EQ(clock_->live_timers(), timers_before) << "a debounce started for a change that never committed";
}

TEST_F(PushBufferTest, ApplyingScopeDropsChangesOfItsOwnThreadOnly) {
  std::string other;
  {
    sync::ApplyingSyncScope applying;
    new_tag("applied");
    // The second thread uses its own connection and is joined inside the block, so its write
    // happens while the scope is active on the first thread. It is still queued, which shows that
    // the scope is bound to its thread and not to the whole process.
    std::thread([&] {
      auto connection = db_.connect();
      other = services::content::create_tag(*connection, {"local", std::nullopt, std::nullopt}).summary.id;
    }).join();
  }
  EXPECT_EQ(queue_rows(), 1);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_push_queue WHERE content_id = ?", {other}), 1);
}

TEST_F(PushBufferTest, ConcurrentWritersOnSharedIdsAgreeWithTheStore) {
  // Creating the tags while unregistered keeps them out of the queue, so a queue row later means
  // that a writer renamed that tag.
  registered_ = false;
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(new_tag("shared " + std::to_string(i)));
  registered_ = true;
  peers_on();
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      auto connection = db_.connect();
      for (int round = 0; round < 50; ++round) {
        // 11 and 100 share no factor, so one writer's 50 rounds touch 50 different tags, while
        // different writers meet on the same ones. Writer 0 in round 3 and writer 1 in round 36
        // (37 + 396 = 433) both rename tag 33.
        const auto& id = ids[static_cast<std::size_t>((w * 37 + round * 11) % 100)];
        models::content::TagUpdate update;
        update.display_name = utils::Field<std::string>::of("w" + std::to_string(w) + " r" + std::to_string(round));
        services::content::update_tag(*connection, id, update);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // The clock stood still while the threads wrote, so one move to 20 s passes both the 3 s
  // debounce and the 10 s deadline.
  advance_to(20);
  EXPECT_EQ(unpushed(), 0);
  const auto latest = pusher_.latest();
  for (const auto& row : db_->query("SELECT id, display_name FROM tags")) {
    const auto id = row["id"].as_text();
    SCOPED_TRACE(id);
    const auto pushed = latest.find(id);
    // A tag that no writer picked has no queue row and was never pushed, so there is nothing to
    // compare.
    if (db_.count("SELECT COUNT(*) FROM sync_push_queue WHERE content_id = ?", {id}) == 0) continue;
    ASSERT_NE(pushed, latest.end());
    // Whichever writer committed last, the last pushed name must be the stored one. A blob read
    // too early and then marked as the newest change would fail here.
    EXPECT_EQ(pushed->second["blob"]["name"], row["display_name"].as_text());
  }
}

// The same buffer pushing through the device sync client to the fake cloud service.
class PushBufferAgainstFakeService : public ::testing::Test {
 protected:
  PushBufferAgainstFakeService() {
    // The instance has to be registered with the cloud before the device can be. The buffer is
    // built after both, so its is_registered callback finds credentials.
    cloud_.client.ensure_registered();
    device_id_ = client_.register_device("Desk")["device_id"].get<std::string>();
    sync::PushBufferOptions options;
    // Debounce and retry times keep their defaults here; the test relies on a push within 3 s and
    // a retry within a further 30 s.
    options.clock = clock_;
    options.is_registered = [this] { return credentials_.is_registered(); };
    options.push = [this](const Json& items) { return client_.push(items); };
    buffer_ = std::make_shared<sync::PushBuffer>([this] { return db_.connect(); }, options);
    sync::install_push_buffer(buffer_);
    buffer_->set_has_peer_devices(true);
    buffer_->wait_idle();
  }
  ~PushBufferAgainstFakeService() override { sync::install_push_buffer(nullptr); }

  void advance_to(double seconds) {
    clock_->advance_to(seconds);
    buffer_->wait_idle();
  }
  std::size_t pushes_received() { return cloud_.fake.sync().pushes_from(device_id_).size(); }

  CloudClientFixture cloud_;
  std::shared_ptr<runtime::InMemoryCredentialStore> store_ =
      std::make_shared<runtime::InMemoryCredentialStore>();
  sync::SyncCredentialManager credentials_{store_, cloud_.instance};
  // The 300 ms limit runs in real time, unlike the buffer's clock. It is well below the 2 s stall
  // of the time-out case, so that push fails quickly. The client uses cloud_ and credentials_,
  // which must be declared before it.
  sync::SyncV2Client client_{cloud_.client, credentials_, {.request = 300ms}};
  std::string device_id_;
  MigratedDatabase db_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<sync::PushBuffer> buffer_;
};

struct FaultCase {
  std::string name;
  std::function<void(FakeCloud&)> inject, lift;
};

TEST_F(PushBufferAgainstFakeService, FailedPushIsResentWithoutARestart) {
  const std::vector<FaultCase> cases = {
      {"a 500", [](FakeCloud& fake) { fake.fail("/sync/push", 500, R"({"detail": "boom"})"); },
       [](FakeCloud& fake) { fake.clear_faults(); }},
      {"a refused connection", [](FakeCloud& fake) { fake.refuse_connections(); },
       [](FakeCloud& fake) { fake.accept_connections(); }},
      {"a stall past the time-out", [](FakeCloud& fake) { fake.stall("/sync/push", 2s); },
       [](FakeCloud& fake) { fake.clear_faults(); }},
  };
  double now = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = services::content::create_tag(*db_, {c.name, std::nullopt, std::nullopt}).summary.id;
    c.inject(cloud_.fake);
    advance_to(now += 3);
    // The fault is lifted after the first attempt has failed and before the clock reaches the
    // retry, so the second attempt meets a working service.
    c.lift(cloud_.fake);
    EXPECT_FALSE(cloud_.fake.sync().latest_versions(device_id_).contains(id));
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_push_queue WHERE pushed_at IS NULL"), 1);
    // The tag arrives with no new edit and no load_unpushed(), so the retry timer alone must have
    // sent it.
    advance_to(now += 30);
    EXPECT_TRUE(cloud_.fake.sync().latest_versions(device_id_).contains(id));
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM sync_push_queue WHERE pushed_at IS NULL"), 0);
    now += 300;  // past any retry wait, so every case starts afresh
    advance_to(now);
  }
}

}  // namespace
}  // namespace zoral::test
