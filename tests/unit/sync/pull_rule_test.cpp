// The last-writer-wins rule over what the pull and the push flush recorded, one page of pulled
// items settled on the database alone (upgrades, failures, a waiting local change, a locked
// store), and the purge of the deleted-items log.
#include "sync/pull.hpp"

#include <gtest/gtest.h>

#include "sync/bookkeeping.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

// Nearly all cases concern this one item, so that its versions compete with each other.
constexpr auto kId = "note-1";

Json note_blob(const std::string& title) { return {{"title", title}, {"body", "<p>" + title + "</p>"}}; }

// A pull item of note-1; an empty title makes it a delete.
Json pulled(const std::string& server_timestamp, const std::string& title = "", const std::string& delivery = "d") {
  // A delete carries a null blob in place of a note.
  const bool removal = title.empty();
  return {{"id", delivery},
          {"content_id", kId},
          {"content_type", "note"},
          {"operation", removal ? "delete" : "upsert"},
          {"blob", removal ? Json() : note_blob(title)},
          {"blob_version", 1},
          {"server_timestamp", server_timestamp}};
}

// Hashes the blob as text. Versions with different titles differ here, while all deletes share the
// hash of a null blob.
std::string hash_of(const Json& item) { return utils::sha256_hex(utils::dump_spaced_ascii(item["blob"])); }

// One change that this device holds: pulled (settled by the pull) or pushed (recorded by the flush).
struct Step {
  // The two ways leave different traces in the store; hold() shows which.
  enum { pull, push } how;
  std::string time, title;
};

// An empty title stands for a delete.
Step by_pull(std::string time, std::string title = "") { return {Step::pull, std::move(time), std::move(title)}; }
Step by_push(std::string time, std::string title = "") { return {Step::push, std::move(time), std::move(title)}; }

// Brings the store to the state after one step. A push writes only the metadata row and no note,
// so a pushed delete is told from a pushed upsert by its hash. A pull runs through the real page
// code, so a step that loses to an earlier one is skipped there just as in use.
void hold(database::Connection& connection, const Step& step) {
  const Json item = pulled(step.time, step.title);
  if (step.how == Step::push) {
    sync::write_sync_metadata(connection, kId, "note", step.time, step.time, hash_of(item));
    return;
  }
  ASSERT_TRUE(sync::apply_pulled_page(connection, Json::array({item}), ""));
}

// Puts the question to the rule itself, without settling the item, so a test learns the verdict
// for one version against what the store holds.
bool applies(database::Connection& connection, const Json& item) {
  return sync::should_apply_incoming(connection, kId, item["server_timestamp"].get<std::string>(),
                                     item["operation"].get<std::string>(), hash_of(item));
}

// One second apart, so the digit gives the order of the versions.
constexpr auto T1 = "2026-03-01T10:00:01Z";
constexpr auto T2 = "2026-03-01T10:00:02Z";
constexpr auto T3 = "2026-03-01T10:00:03Z";
constexpr auto T4 = "2026-03-01T10:00:04Z";
constexpr auto T5 = "2026-03-01T10:00:05Z";

struct RuleCase {
  std::string name;
  // Settled in this order on an empty store before the incoming item is judged.
  std::vector<Step> held;
  Json incoming;
  bool applied;
};

TEST(SyncPullRule, AppliesOnlyWhatIsStrictlyNewerThanTheHeldVersion) {
  // Some cases guard against one particular shortcut. After T5, a pulled T3 is skipped; had the
  // skip written T3 as the held time, T4 would wrongly look newer. Compared as text, "05.5Z" sorts
  // before "05Z" because a dot comes before a Z, so times must be parsed to be ordered. "05.5Z"
  // and "05.500+00:00" are one instant and must count as equal. Only when times do not parse does
  // text decide: "a" is older than "b".
  const std::vector<RuleCase> cases = {
      {"new item", {}, pulled(T1, "a"), true},
      {"the same version again", {by_pull(T2, "a")}, pulled(T2, "a"), false},
      {"older", {by_pull(T2, "a")}, pulled(T1, "b"), false},
      {"newer", {by_pull(T1, "a")}, pulled(T2, "b"), true},
      {"older upsert after a delete", {by_pull(T1, "a"), by_pull(T3)}, pulled(T2, "b"), false},
      {"newer upsert after a delete", {by_pull(T1, "a"), by_pull(T3)}, pulled(T4, "b"), true},
      {"the same delete again", {by_pull(T3)}, pulled(T3), false},
      {"an older delete after a delete", {by_pull(T3)}, pulled(T2), false},
      {"a skip never lowers the time", {by_pull(T5, "a"), by_pull(T3, "b")}, pulled(T4, "c"), false},
      {"re-delete after a revival", {by_pull(T1), by_pull(T2, "a")}, pulled(T3), true},
      {"upsert between a delete and a revival", {by_pull(T1), by_pull(T3, "a")}, pulled(T2, "b"), false},
      {"a fraction after whole seconds", {by_pull("2026-03-01T10:00:05Z", "a")},
       pulled("2026-03-01T10:00:05.5Z", "b"), true},
      {"whole seconds after a fraction", {by_pull("2026-03-01T10:00:05.5Z", "a")},
       pulled("2026-03-01T10:00:05Z", "b"), false},
      {"one instant in two widths", {by_pull("2026-03-01T10:00:05.5Z", "a")},
       pulled("2026-03-01T10:00:05.500+00:00", "a"), false},
      {"a pushed version skips an older one", {by_push(T5, "a")}, pulled(T4, "b"), false},
      {"a pushed delete beats an upsert of its instant", {by_push(T3)}, pulled(T3, "b"), false},
      {"times that do not parse compare as text", {by_pull("b", "a")}, pulled("a", "b"), false},
  };
  for (const auto& c : cases) {
    // A new store for each case, because all of them use the same item id.
    MigratedDatabase db;
    for (const auto& step : c.held) hold(*db, step);
    EXPECT_EQ(applies(*db, c.incoming), c.applied) << c.name;
  }
}

TEST(SyncPullRule, SkippedVersionKeepsTheLaterTime) {
  MigratedDatabase db;
  hold(*db, by_pull(T5, "a"));
  // The older version arrives second. Both the note and the noted time must stay with T5, or a
  // later T4 would get in.
  hold(*db, by_pull(T3, "b"));
  EXPECT_EQ(db.count("SELECT count(*) FROM sync_metadata WHERE content_id = ? AND last_synced_at = ?", {kId, T5}), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE id = ? AND title = 'a'", {kId}), 1);
}

// Two devices each holding one of two versions of one instant end with the same one.
TEST(SyncPullRule, VersionsOfOneInstantHaveOneWinnerInEitherOrder) {
  // Both versions of a pair carry the same instant, so time cannot decide between them.
  struct Pair {
    std::string name;
    Json first, second;
  };
  const std::vector<Pair> pairs = {
      {"two upserts", pulled(T2, "a"), pulled(T2, "b")},
      {"two upserts, one instant in two widths", pulled("2026-03-01T10:00:02Z", "a"),
       pulled("2026-03-01T10:00:02.000Z", "b")},
      {"an upsert and a delete", pulled(T2, "a"), pulled(T2)},
  };
  for (const auto& pair : pairs) {
    // Each store starts with one version and is then offered the other.
    MigratedDatabase one, other;
    ASSERT_TRUE(sync::apply_pulled_page(*one, Json::array({pair.first}), ""));
    ASSERT_TRUE(sync::apply_pulled_page(*other, Json::array({pair.second}), ""));
    // Exactly one store may accept. If both did, they would swap versions, and if both refused,
    // each would keep its own; either way the devices would stay different.
    EXPECT_NE(applies(*one, pair.second), applies(*other, pair.first)) << pair.name;
  }
  MigratedDatabase held_upsert;
  hold(*held_upsert, by_pull(T2, "a"));
  // The pair check above would also pass if the upsert won, so the direction is fixed here.
  EXPECT_TRUE(applies(*held_upsert, pulled(T2))) << "a delete beats an upsert of its instant";
}

class SyncPullPage : public ::testing::Test {
 protected:
  // An empty result means that the page could not be stored at all. That is reported as a failure,
  // and the default page lets the test go on without reading an empty optional.
  sync::AppliedPage apply(const Json& items, const std::string& server_time = "") {
    auto page = sync::apply_pulled_page(*db_, items, server_time);
    EXPECT_TRUE(page);
    return page.value_or(sync::AppliedPage{});
  }

  MigratedDatabase db_;
};

TEST_F(SyncPullPage, SettlesEachItemAndListsTheDeliveriesToConfirm) {
  Json upgrade = pulled(T1, "from a later version", "d-upgrade");
  // A blob version above the one in use is set aside in pending_upgrades. It counts as skipped,
  // yet it is confirmed, since the item is kept here.
  upgrade["blob_version"] = 2;
  Json anonymous = pulled(T1, "no delivery id");
  anonymous["content_id"] = "note-2";
  // Without a delivery id there is nothing to confirm, but the item itself is still applied.
  anonymous.erase("id");
  const auto page = apply(Json::array({pulled(T1, "a", "d-1"), upgrade, anonymous}), "2026-03-01T10:00:09Z");

  // The two applied are d-1 and the one without an id; the upgrade is the one skipped.
  EXPECT_EQ(page.counts.applied, 2);
  EXPECT_EQ(page.counts.skipped, 1);
  EXPECT_EQ(page.confirm_ids, (std::vector<std::string>{"d-1", "d-upgrade"}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM pending_upgrades WHERE content_id = ? AND blob_version = 2", {kId}), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes WHERE id IN ('note-1', 'note-2')"), 2);
  // The time comes from the service's reply, passed in by the test, and not from this machine's
  // clock.
  EXPECT_EQ(sync::get_sync_state(*db_, "last_pull_at"), "2026-03-01T10:00:09Z");
}

TEST_F(SyncPullPage, ItemThatCanNeverApplyIsRecordedAndConfirmedWithNothingHalfWritten) {
  db_->execute("INSERT INTO tags (id, name, display_name) VALUES ('tag-1', 'work', 'Work')");
  // The name meets an existing tag and the color is a number; the error recorded below names the
  // color. The item has no blob_version, and that alone does not make it an upgrade.
  const Json clash = {{"id", "d-clash"},         {"content_id", "tag-2"},
                      {"content_type", "tag"},   {"operation", "upsert"},
                      {"blob", {{"name", "Work"}, {"color", 7}}}, {"server_timestamp", T1}};
  Json wrong_kind = pulled(T1, "a", "d-kind");
  wrong_kind["blob"]["title"] = 7;
  const auto page = apply(Json::array({clash, wrong_kind}));

  // Failed items are confirmed all the same: sending them again would end the same way, and the
  // failure table keeps what came.
  EXPECT_EQ(page.counts.failed, 2);
  EXPECT_EQ(page.confirm_ids, (std::vector<std::string>{"d-clash", "d-kind"}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes"), 0);
  // No metadata may remain, or the rule would treat a version that was never stored as held.
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_metadata"), 0);
  // The row keeps the blob and the reason.
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_failed_items WHERE content_id = 'tag-2' AND blob LIKE '%Work%'"
                      " AND error LIKE '%color%'"),
            1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_failed_items WHERE content_id = ?", {kId}), 1);
}

TEST_F(SyncPullPage, WaitingLocalEditHoldsOffANewerVersion) {
  hold(*db_, by_pull(T1, "mine"));
  // The waiting change is queued by hand, because a version settled by the pull puts nothing in
  // the queue.
  db_->execute("INSERT INTO sync_push_queue (content_id, content_type, operation) VALUES (?, 'note', 'upsert')", {kId});
  const auto page = apply(Json::array({pulled(T2, "theirs", "d-2")}));

  // T2 is newer than T1 and would win by time alone; the queued edit is what holds it off.
  EXPECT_EQ(page.counts.skipped, 1);
  EXPECT_EQ(page.confirm_ids, (std::vector<std::string>{"d-2"}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes WHERE id = ? AND title = 'mine'", {kId}), 1);
  // The time still moves on to T2 although the text stays, so the store remembers having seen that
  // version.
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_metadata WHERE content_id = ? AND last_synced_at = ?", {kId, T2}), 1);
}

TEST_F(SyncPullPage, AppliedItemsAreNotHandedToThePushBuffer) {
  // The recorder has to be in place before the page is applied. An applied item that reached it
  // would be sent straight back to the service.
  ScopedPushRecorder pushes;
  apply(Json::array({pulled(T1, "a")}));
  EXPECT_TRUE(pushes->changes().empty());
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_push_queue"), 0);
}

TEST_F(SyncPullPage, LockedStoreLeavesThePageWhole) {
  // The lock must be held by another connection than the one that writes, hence a second one.
  auto connection = db_.connect();
  // A short wait of 50 ms lets the blocked write give up quickly instead of slowing the test.
  connection->raw().exec("PRAGMA busy_timeout = 50");
  // Takes SQLite's write lock at once, before any statement needs it.
  db_->exec_script("BEGIN IMMEDIATE");
  EXPECT_FALSE(sync::apply_pulled_page(*connection, Json::array({pulled(T1, "a")}), T1));
  db_->exec_script("ROLLBACK");
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes"), 0);
  // The server time T1 was passed in, but a page that was not stored must not move last_pull_at
  // either.
  EXPECT_EQ(db_.count("SELECT count(*) FROM sync_state"), 0);
}

TEST(SyncPullPurge, RemovesOnlyExpiredDeletionRecords) {
  MigratedDatabase db;
  // The expiry times are set around the real present, since the purge is given no clock. Both rows
  // share the bound ?1 as their deletion time, so only the expiry tells them apart.
  db->execute(
      "INSERT INTO deleted_items_log (content_id, content_type, deleted_at, expires_at) VALUES"
      " ('gone', 'note', ?1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour')),"
      " ('kept', 'note', ?1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 hour'))",
      {T1});
  EXPECT_EQ(sync::cleanup_expired_deletions(*db), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM deleted_items_log WHERE content_id = 'kept'"), 1);
}

}  // namespace
}  // namespace zoral::test
