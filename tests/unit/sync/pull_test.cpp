// Pulling from the fake cloud: pages until no more, confirmation only of what was stored, a
// failed confirmation, a locked store, items that can never apply, and a stale device.
#include "sync/pull.hpp"

#include <gtest/gtest.h>

#include "sync/bookkeeping.hpp"
#include "sync/errors.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"
#include "support/sync_cloud.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

// A change as a device pushes it, without a delivery id or server_timestamp. Tests that script the
// pull reply themselves add the fields they need.
Json note_change(int i, const std::string& title = "From the laptop") {
  const std::string id = "note-" + std::to_string(i);
  return {{"content_id", id},
          {"content_type", "note"},
          {"operation", "upsert"},
          {"blob", {{"id", id}, {"title", title}, {"body", "<p>" + title + "</p>"}}},
          {"blob_version", 1},
          {"device_timestamp", "2026-12-16T07:00:00Z"}};
}

Json note_changes(int count) {
  Json items = Json::array();
  // Ids run from note-0 to note-(count - 1), so a count of 1 gives just note-0, the note that the
  // tests of local edits insert.
  for (int i = 0; i < count; ++i) items.push_back(note_change(i));
  return items;
}

class SyncPull : public ::testing::Test, protected SyncCloudFixture {
 protected:
  sync::PullResult pull() { return sync::pull_and_apply(*db_, sync); }
  std::size_t pulls() { return fake.requests_to("/sync/pull").size(); }
  // What the service still holds for this device. It shows a confirmation from the other side,
  // independent of the counts in the result.
  std::size_t waiting() { return fake.sync().pending_deliveries(device_id).size(); }
  std::int64_t notes() { return db_.count("SELECT count(*) FROM notes"); }

  MigratedDatabase db_;
};

TEST_F(SyncPull, PagesUntilNoMoreAreAppliedConfirmedAndNotPushedBack) {
  // Placed before the pull, so that a change handed on while applying would be seen.
  ScopedPushRecorder pushes;
  push_from_peer(note_changes(120));
  const auto result = pull();

  EXPECT_EQ(result.applied, 120);
  EXPECT_EQ(result.confirmed, 120);
  // Pages hold 50 items, so 120 changes come as 50, 50 and 20.
  EXPECT_EQ(pulls(), 3u);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(notes(), 120);
  EXPECT_TRUE(pushes->changes().empty());
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_push_queue"), 0);
  EXPECT_TRUE(sync::get_sync_state(*db_, "last_pull_at"));
  // Each page is confirmed by itself, so no confirmation may name more than the 50 items of a
  // page.
  for (const auto& request : fake.requests_to("/sync/confirm"))
    EXPECT_LE(request.json()["item_ids"].size(), 50u);
}

TEST_F(SyncPull, HasMoreWithoutItemsEndsThePull) {
  // The scripted reply repeats for each request, so a pull that trusted has_more alone would never
  // end. An empty page has to stop it.
  fake.fail("/sync/pull", 200, R"({"items": [], "has_more": true, "count": 0})");
  const auto result = pull();
  EXPECT_EQ(result.applied + result.skipped + result.failed + result.confirmed, 0);
  EXPECT_EQ(pulls(), 1u);
}

TEST_F(SyncPull, ConfirmsEveryDeliveryWithAnIdOnly) {
  Json upgrade = note_change(1);
  upgrade["id"] = "d-upgrade";
  // A later blob version is stored for an upgrade and skipped, but its delivery is confirmed
  // because the item is kept.
  upgrade["blob_version"] = 2;
  upgrade["server_timestamp"] = "2026-12-16T07:00:01Z";
  // This one has no delivery id: it is applied and then left out of the confirmation.
  Json anonymous = note_change(2);
  anonymous["server_timestamp"] = "2026-12-16T07:00:01Z";
  // The inner braces hold two objects, which the JSON library reads as an array of items.
  fake.fail("/sync/pull", 200, Json{{"items", {upgrade, anonymous}}, {"has_more", false}}.dump());
  const auto result = pull();

  EXPECT_EQ(result.skipped, 1);
  EXPECT_EQ(result.applied, 1);
  const auto confirms = fake.requests_to("/sync/confirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].json()["item_ids"], Json::array({"d-upgrade"}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM pending_upgrades WHERE content_id = 'note-1'"), 1);
}

TEST_F(SyncPull, FailedConfirmationEndsThePullAndTheNextPassResumes) {
  push_from_peer(note_changes(60));
  fake.fail("/sync/confirm", 500, R"({"detail": "down"})");
  const auto first = pull();
  // The first page of 50 is stored before its confirmation fails. Ten more changes wait, yet no
  // second page is asked for.
  EXPECT_EQ(first.applied, 50);
  EXPECT_EQ(first.confirmed, 0);
  EXPECT_EQ(pulls(), 1u);

  fake.clear_faults();
  const auto second = pull();
  // The unconfirmed page is delivered again. Its versions are already held, so all 50 are skipped
  // but now confirmed, and with the 10 new ones that makes 60.
  EXPECT_EQ(second.skipped, 50) << "the same versions again";
  EXPECT_EQ(second.applied, 10);
  EXPECT_EQ(second.confirmed, 60);
  EXPECT_EQ(waiting(), 0u);
}

// A count of 1e10 was read into an int, and the running total could pass int's range: a count
// that is no int is none, and a page confirms at most the items it sent.
TEST_F(SyncPull, ConfirmedCountsAreHeldWithinWhatWasSent) {
  // The reply's count on the left, the accepted one on the right, for three items sent. 3000000000
  // is above the largest 32-bit int and counts as 0, as do a negative number and a string; 7 is
  // cut to the 3 that were sent.
  const std::pair<const char*, int> cases[] = {
      {"1e10", 0}, {"1e300", 0}, {"3000000000", 0}, {"2", 2}, {"7", 3}, {"-3", 0}, {"\"many\"", 0}};
  for (const auto& [count, confirmed] : cases) {
    SCOPED_TRACE(count);
    Json items = Json::array();
    for (int i = 0; i < 3; ++i) {
      Json item = note_change(i);
      item["id"] = "d-" + std::to_string(i);
      items.push_back(item);
    }
    fake.fail("/sync/pull", 200, Json{{"items", items}, {"has_more", false}}.dump());
    // The count is pasted in as raw text, so that 1e10 reaches the parser as written.
    fake.fail("/sync/confirm", 200, std::string(R"({"confirmed": )") + count + "}");
    EXPECT_EQ(pull().confirmed, confirmed);
  }
}

TEST_F(SyncPull, LockedStoreLeavesThePageUnconfirmedForTheNextPass) {
  push_from_peer(note_changes(3));
  auto pulling = db_.connect();
  // Makes the blocked connection give up after 50 ms.
  pulling->raw().exec("PRAGMA busy_timeout = 50");
  db_->exec_script("BEGIN IMMEDIATE");
  const auto locked = sync::pull_and_apply(*pulling, sync);
  db_->exec_script("ROLLBACK");
  // The three items count as failed although nothing is wrong with them. They must not be
  // confirmed, since the service would then drop changes that were never stored.
  EXPECT_EQ(locked.failed, 3);
  EXPECT_EQ(locked.confirmed, 0);
  EXPECT_EQ(waiting(), 3u);

  // The same connection works again once the lock is gone, and the service delivers the same three
  // items.
  const auto next = sync::pull_and_apply(*pulling, sync);
  EXPECT_EQ(next.applied, 3);
  EXPECT_EQ(next.confirmed, 3);
  EXPECT_EQ(notes(), 3);
}

TEST_F(SyncPull, ItemThatCanNeverApplyIsConfirmedAndKept) {
  db_->execute("INSERT INTO tags (id, name, display_name) VALUES ('tag-1', 'work', 'Work')");
  push_from_peer(Json::array({{{"content_id", "tag-2"},
                               {"content_type", "tag"},
                               {"operation", "upsert"},
                               {"blob", {{"id", "tag-2"}, {"name", "Work"}, {"color", 7}}},
                               {"blob_version", 1},
                               {"device_timestamp", "2026-12-16T07:00:00Z"}}}));
  const auto result = pull();
  EXPECT_EQ(result.failed, 1);
  // Unlike a page that met a locked store, this item would fail each time, so it is confirmed and
  // kept in sync_failed_items.
  EXPECT_EQ(result.confirmed, 1);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_failed_items WHERE content_id = 'tag-2'"), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM tags"), 1);
}

TEST_F(SyncPull, ItemHeldOffByAWaitingLocalEditIsConfirmedNotApplied) {
  // The note is inserted without a metadata row, so no held time speaks against the incoming
  // version; only the queue row does.
  db_->execute("INSERT INTO notes (id, title, text) VALUES ('note-0', 'Mine', '<p>Mine</p>')");
  db_->execute("INSERT INTO sync_push_queue (content_id, content_type, operation) VALUES ('note-0', 'note', 'upsert')");
  push_from_peer(note_changes(1));
  const auto result = pull();
  EXPECT_EQ(result.skipped, 1);
  EXPECT_EQ(result.confirmed, 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes WHERE id = 'note-0' AND title = 'Mine'"), 1);
}

// A change the service refused never reaches the other devices: their newer version wins here
// too, and the refused change is settled instead of going back at the next start.
TEST_F(SyncPull, ALocalChangeTheServiceRefusedHoldsNothingOff) {
  db_->execute("INSERT INTO notes (id, title, text) VALUES ('note-0', 'Mine', '<p>Mine</p>')");
  // The queue row and the refusal carry the same change_seq of 1, which marks this very change as
  // the refused one.
  db_->execute(
      "INSERT INTO sync_push_queue (content_id, content_type, operation, change_seq) VALUES ('note-0', 'note', 'upsert', 1)");
  db_->execute(
      "INSERT INTO sync_push_refusals (content_id, content_type, change_seq, error) VALUES ('note-0', 'note', 1, '413')");
  push_from_peer(note_changes(1));
  const auto result = pull();
  EXPECT_EQ(result.applied, 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes WHERE id = 'note-0' AND title = 'From the laptop'"), 1);
  // The refused change is no longer open in the queue, and its refusal is gone with it.
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_push_queue WHERE pushed_at IS NULL"), 0);
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_push_refusals"), 0);
}

TEST_F(SyncPull, StaleDeviceIsRaised) {
  fake.sync().mark_stale(device_id);
  // The error leaves the pull as an exception instead of becoming a count in the result, so the
  // caller can tell a stale device from a failed page.
  EXPECT_THROW(pull(), sync::SyncV2StaleDeviceError);
}

}  // namespace
}  // namespace zoral::test
