// The outgoing sync format: time values, the per-type blobs over one small store, and the push
// items around them (deletes, soft-deleted rows, rows gone, settings).
#include "sync/item_format.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "support/migrated_db.hpp"
#include "support/sync_store.hpp"
#include "sync/merge.hpp"

namespace zoral::test {
namespace {

using sync::Blob;

// A value with a zone keeps it as written, offset and fraction included, and is not converted to
// UTC. One without a zone gets a Z, a space between date and time becomes a T, a bare date stays a
// date, and blank text counts as no time at all.
TEST(SyncToIso, NormalisesEveryStoredTimeForm) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"2026-01-06T10:00:00Z", "2026-01-06T10:00:00Z"},
      {"2026-01-06 10:00:05", "2026-01-06T10:00:05Z"},
      {"2026-01-06T10:00:00", "2026-01-06T10:00:00Z"},
      {"2026-01-06T15:30:00.123456+05:30", "2026-01-06T15:30:00.123456+05:30"},
      {"2026-01-06T10:00:00-08:00", "2026-01-06T10:00:00-08:00"},
      {"2026-01-15", "2026-01-15"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"  2026-01-06 10:00:05 \n", "2026-01-06T10:00:05Z"},
  };
  for (const auto& [stored, sent] : cases) EXPECT_EQ(sync::_to_iso(stored), sent) << stored.value_or("<null>");
}

class SyncSerializers : public ::testing::Test {
 protected:
  // Each test gets its own database with the same seeded rows, so the updates and deletes in some
  // tests don't reach the others.
  void SetUp() override { seed_sync_store(*db_); }

  // The blob without the stamps of its parts, which the merge's tests cover.
  Blob blob_of(const std::string& type, const std::string& id) {
    const auto item = sync::serialize_for_push(*db_, id, type);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one; hence the explicit return below.
    EXPECT_TRUE(item) << type << " " << id;
    if (!item) return Blob();
    Blob blob = (*item)["blob"];
    // A delete carries a null blob, which has no members to erase.
    if (blob.is_object()) {
      blob.erase(sync::kFieldStampsMember);
      blob.erase(sync::kRemovedPartsMember);
    }
    return blob;
  }

  MigratedDatabase db_;
};

TEST_F(SyncSerializers, NoteCarriesItsExtrasAndTimeValues) {
  const Blob expected = {
      {"content_id", "n-main"},
      {"title", "Kick-off"},
      {"body", "<p>Hi <span class=\"mention\" data-type=\"mention\" data-id=\"p-ann\" data-label=\"Ann Lee\">@Ann Lee</span></p>"},
      {"body_format", "plaintext"},
      {"mentions", {{{"text", "@Ann Lee"}, {"person_id", "p-ann"}, {"position", nullptr}}}},
      {"references", {{{"text", "Target"}, {"target_id", "n-target"}, {"target_type", "note"}}}},
      {"folder_id", "fo-notes"},
      {"tags", {"Q1 Planning", "Ideas"}},
      {"is_pinned", true},
      {"source", "manual"},
      {"created_at", "2026-01-06T15:30:00.123456+05:30"},
      {"updated_at", "2026-01-06T10:00:05Z"},
      {"tag_refs",
       {{{"content_id", "tg-q1"}, {"name", "Q1 Planning"}, {"normalized_name", "q1-planning"}, {"color", "red"},
         {"created_at", "2026-01-01T08:00:00.000Z"}, {"updated_at", "2026-01-01T08:00:00.000Z"}},
        {{"content_id", "tg-ideas"}, {"name", "Ideas"}, {"normalized_name", "ideas"}, {"color", nullptr},
         {"created_at", "2026-01-01T08:00:00.000Z"}, {"updated_at", "2026-01-01T08:00:00.000Z"}}}}};
  // Comparing the dumped text makes the order of the members part of the format, not just their
  // values. The tags show in both forms: plain names in `tags`, full records in `tag_refs`, in the
  // same order.
  EXPECT_EQ(blob_of("note", "n-main").dump(), expected.dump());
}

// Two facts about a task fold into one status: completed wins, otherwise a current task is pending
// and the rest are deferred.
TEST_F(SyncSerializers, TaskStatusFollowsCompletedThenCurrent) {
  EXPECT_EQ(blob_of("task", "t-done")["status"], "completed");
  EXPECT_EQ(blob_of("task", "t-now")["status"], "pending");
  EXPECT_EQ(blob_of("task", "t-later")["status"], "deferred");
}

TEST_F(SyncSerializers, TaskCarriesItsSubtasksInSortOrder) {
  const Blob task = blob_of("task", "t-now");
  // Array order counts in the comparison, so the subtask with sort_order 1 has to come before the
  // one with 2. Dates that aren't set travel as null instead of being left out.
  const Blob expected = {{{"id", "s-1"}, {"text", "First"}, {"due_date", "2026-01-07"}, {"is_completed", false},
                          {"completed_at", nullptr}, {"sort_order", 1}, {"created_at", "2026-01-06T10:00:00.000Z"},
                          {"updated_at", "2026-01-06T10:00:00.000Z"}},
                         {{"id", "s-2"}, {"text", "Second"}, {"due_date", nullptr}, {"is_completed", true},
                          {"completed_at", "2026-01-07T09:00:00.000Z"}, {"sort_order", 2},
                          {"created_at", "2026-01-06T10:00:00.000Z"}, {"updated_at", "2026-01-06T10:00:00.000Z"}}};
  EXPECT_EQ(task["subtasks"], expected);
  EXPECT_EQ(task["related_note_id"], "n-main");
  EXPECT_EQ(task["list_id"], "tl-home");
  EXPECT_EQ(task["tags"], Blob({"Q1 Planning"}));
}

TEST_F(SyncSerializers, PersonSendsThePrimaryContactAndTheLinkedGoogleContact) {
  const Blob ann = blob_of("person", "p-ann");
  EXPECT_EQ(ann["email"], "b@x.test");  // a, b (primary), c
  EXPECT_EQ(ann["phone"], "+1 555 0100");
  EXPECT_EQ(ann["external_ids"], Blob({{"google_contacts", "people/c123"}}));
  const Blob bob = blob_of("person", "p-bob");
  EXPECT_EQ(bob["email"], "a@x.test");  // none primary: the first
  // Without a linked contact the member is an empty object, not null.
  EXPECT_EQ(bob["external_ids"], Blob::object());
  const Blob cy = blob_of("person", "p-cy");
  // A person with no address or number sends empty strings, again not null.
  EXPECT_EQ(cy["email"], "");
  EXPECT_EQ(cy["phone"], "");
}

TEST_F(SyncSerializers, ReadAndFindFallBackToTheOtherSummary) {
  const Blob read = blob_of("read", "r-1");
  // A read and a find each have one summary to send, under different members: `summary` for the
  // read, whose `description` holds the user's note, and `description` for the find. When the
  // preferred text is lacking, the other one fills in.
  EXPECT_EQ(read["summary"], "Long summary");
  EXPECT_EQ(read["description"], "My note");
  EXPECT_EQ(read["is_read"], true);
  // The saved content itself stays out of the blob.
  EXPECT_FALSE(read.contains("content"));
  EXPECT_EQ(blob_of("find", "f-1")["description"], "Short summary");
}

TEST_F(SyncSerializers, EventWithInvalidAttendeesSendsAnEmptyList) {
  const Blob event = blob_of("event", "e-bad");
  // Attendees that can't be used cost only their own member: the list goes out empty and the rest
  // of the event is still sent.
  EXPECT_EQ(event["attendees"], Blob::array());
  EXPECT_EQ(event["start_at"], "2026-01-15");
  EXPECT_EQ(event["calendar_source"], "google");
  EXPECT_EQ(event["source"], "google_calendar");
  EXPECT_EQ(event["related_note_id"], nullptr);
}

// The event reaches its note through a meeting: the meeting names the event, and the note names
// the meeting. Both links have to be live.
TEST_F(SyncSerializers, EventNamesTheNoteOfItsLiveMeeting) {
  // Two meetings share the event, and the deleted one is inserted first, so a lookup that ignored
  // is_deleted could pick m-old, which has no note.
  db_->exec_script(R"sql(
    INSERT INTO meetings (id, calendar_event_id, title, started_at, processing_status, is_deleted) VALUES
      ('m-old', 'e-meet', 'Planning', '2026-01-16T09:00:00Z', 'completed', 1),
      ('m-1', 'e-meet', 'Planning', '2026-01-16T09:00:00Z', 'completed', 0);
    UPDATE notes SET meeting_id = 'm-1' WHERE id = 'n-meet';
  )sql");
  EXPECT_EQ(blob_of("event", "e-meet")["related_note_id"], "n-meet");
  // The meeting is still live here; deleting the note alone is enough to drop the link.
  db_->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n-meet'");
  EXPECT_EQ(blob_of("event", "e-meet")["related_note_id"], nullptr);
}

TEST_F(SyncSerializers, SettingsTravelWithoutTheDeviceLocalKeys) {
  // Settings are one item for the whole store, so the id passed in plays no part: "ignored" here
  // and "x" below both come out as "user-settings".
  const auto upsert = sync::serialize_for_push(*db_, "ignored", "settings");
  ASSERT_TRUE(upsert);
  EXPECT_EQ((*upsert)["content_id"], "user-settings");
  const Blob& preferences = (*upsert)["blob"]["preferences"];
  // Preference values are JSON text themselves, so the string keeps its own quotes inside the
  // blob.
  EXPECT_EQ(preferences["theme"], "\"dark\"");
  EXPECT_EQ(preferences["display_name"], "\"User\"");
  for (const char* local : {"lock_password_hash", "lock_enabled", "person_interactions_populated", "mcp_enabled"})
    EXPECT_FALSE(preferences.contains(local)) << local;
  // The time comes from the clock, so only its form can be checked: whole seconds in UTC, with no
  // fraction.
  EXPECT_TRUE(RE2::FullMatch((*upsert)["blob"]["updated_at"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));

  const auto removal = sync::serialize_for_push(*db_, "x", "settings", sync::OP_DELETE);
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)["content_id"], "user-settings");
  EXPECT_EQ((*removal)["blob"], nullptr);
}

TEST_F(SyncSerializers, PushItemHasTheSixKeysInOrder) {
  const auto item = sync::serialize_for_push(*db_, "tl-home", "task_list");
  ASSERT_TRUE(item);
  std::vector<std::string> keys;
  // Walking the item yields the keys in the order they were added, which is the order being
  // checked.
  for (const auto& entry : item->items()) keys.push_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content_id", "content_type", "operation", "blob", "blob_version",
                                            "device_timestamp"}));
  EXPECT_EQ((*item)["operation"], "upsert");
  EXPECT_EQ((*item)["blob_version"], 1);
  EXPECT_TRUE(RE2::FullMatch((*item)["device_timestamp"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ((*item)["blob"]["color"], "orange");
}

TEST_F(SyncSerializers, DeletesReadNothingAndGoneRowsGiveNothing) {
  // A delete is built from the queue entry alone, also for an id the store never had.
  const auto removal = sync::serialize_for_push(*db_, "n-never", "note", sync::OP_DELETE);
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)["operation"], "delete");
  EXPECT_EQ((*removal)["blob"], nullptr);

  // The row is really removed, not marked deleted. With no row to read and no delete asked for,
  // there is nothing to push.
  db_->execute("DELETE FROM tags WHERE id = 'tg-ideas'");
  EXPECT_FALSE(sync::serialize_for_push(*db_, "tg-ideas", "tag"));
  // The id exists, but "mood" is no known type, so this gives nothing instead of failing.
  EXPECT_FALSE(sync::serialize_for_push(*db_, "n-main", "mood"));
}

// The call asks for an upsert by default, and the row's is_deleted mark overrides that. So an edit
// queued before the deletion can't send the note out as if it were alive.
TEST_F(SyncSerializers, SoftDeletedRowQueuedForUpsertTravelsAsADelete) {
  db_->execute("UPDATE notes SET is_deleted = 1, deleted_at = CURRENT_TIMESTAMP WHERE id = 'n-main'");
  const auto item = sync::serialize_for_push(*db_, "n-main", "note");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["operation"], "delete");
  EXPECT_EQ((*item)["blob"], nullptr);
}

}  // namespace
}  // namespace zoral::test
