// Applying items from other devices: round trips per type, updates in place, tags, mentions and
// references, deleters, bad blobs and the savepoint per item.
#include "sync/apply.hpp"

#include <gtest/gtest.h>

#include "services/index/fts.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"
#include "support/scoped_timezone.hpp"
#include "support/sync_store.hpp"

namespace zoral::test {
namespace {

using sync::Blob;

// Feeds items, as another device would send them, to sync::apply_item and checks the resulting
// rows, search index entries and recorded pushes. item() and removal() build the envelope of id,
// type, operation and blob; many tests get a realistic blob by serialising a seeded store,
// changing a field and applying it again. The fixture holds the receiving database, and a second
// database plays the sender where a full round trip is needed. Several tests depend on the order
// of arrival, because links to people, notes or events can be made only once those exist here.
Blob item(const std::string& type, const std::string& id, Blob blob, std::string_view operation = sync::OP_UPSERT) {
  return {{"content_id", id}, {"content_type", type}, {"operation", operation}, {"blob", std::move(blob)}};
}

// A delete carries a null blob and still takes effect, whereas an upsert with a null blob is
// skipped.
Blob removal(const std::string& type, const std::string& id) { return item(type, id, nullptr, sync::OP_DELETE); }

// What stays on each device: the Google contact link and the settings blob's own time.
Blob without_local_keys(Blob blob) {
  blob.erase("external_ids");
  // The presence of preferences marks the settings blob; for other types updated_at stays in and
  // is compared.
  if (blob.contains("preferences")) blob.erase("updated_at");
  return blob;
}

// Each test gets its own receiving database in db_. The helpers read it back either as a blob,
// through the same serialiser that prepares pushes, or as a single column value.
class SyncApply : public ::testing::Test {
 protected:
  // Serialises on `from` and applies to the store under test.
  void copy(database::Connection& from, const std::string& type, const std::string& id) {
    const auto pushed = sync::serialize_for_push(from, id, type);
    ASSERT_TRUE(pushed) << type << " " << id;
    EXPECT_EQ(sync::apply_item(*db_, *pushed), sync::ApplyResult::applied);
  }

  // Gives a null blob when the serialiser returns nothing for the item, so a comparison fails
  // instead of dereferencing an empty result.
  Blob blob_of(const std::string& type, const std::string& id) {
    const auto pushed = sync::serialize_for_push(*db_, id, type);
    return pushed ? (*pushed)["blob"] : Blob();
  }

  // Returns the first column of the first row. A missing row and a NULL value both give "<null>",
  // so a test that must tell them apart has to count rows as well.
  std::string text(const std::string& sql, const database::Params& params = {}) {
    const auto row = db_->query_one(sql, params);
    if (!row || row->begin()->second.is_null()) return "<null>";
    return row->begin()->second.as_text();
  }

  MigratedDatabase db_;
};

TEST_F(SyncApply, EveryTypeRoundTripsToTheSameBlobAndPushesNothing) {
  MigratedDatabase source;
  seed_sync_store(*source);
  // Events update only rows this device already has, so the calendar must be in place before the
  // event items are copied.
  seed_sync_calendar(*db_);
  ScopedPushRecorder pushes;
  for (const auto& [type, id] : sync_store_items()) copy(*source, type, id);
  // Applying what another device sent must not be pushed on as a local change, or devices would
  // keep sending the same item to each other.
  EXPECT_TRUE(pushes->changes().empty());
  // A second pass is needed because a later item can complete an earlier one, as when a mentioned
  // person arrives after the note.
  for (const auto& [type, id] : sync_store_items()) {
    const auto sent = sync::serialize_for_push(*source, id, type);
    // Comparing the dumped text is stricter than comparing values: 1 and 1.0 are equal as JSON
    // numbers but print differently.
    EXPECT_EQ(without_local_keys(blob_of(type, id)).dump(), without_local_keys((*sent)["blob"]).dump())
        << type << " " << id;
  }
}

TEST_F(SyncApply, ReadIsUpdatedInPlaceKeepingItsArticleRowidAndIndexRow) {
  seed_sync_store(*db_);
  // A locally made summary, set to show that the update leaves it alone.
  db_->execute("UPDATE reads SET ai_summary_short = 'AI short' WHERE id = 'r-1'");
  services::index::sync_read_fts(*db_, "r-1");
  // The search index refers to a read by its rowid. Replacing the row instead of updating it could
  // change that number and cut the link to the index entry.
  const auto rowid = sync::_get_rowid(*db_, "reads", "r-1");
  Blob blob = blob_of("read", "r-1");
  blob["title"] = "Renamed";
  sync::apply_item(*db_, item("read", "r-1", blob));

  const auto row = db_->query_one("SELECT * FROM reads WHERE id = 'r-1'");
  EXPECT_EQ(row->text("title"), "Renamed");
  // The blob was serialised from this very row with a new title, so no other column here may
  // change, whether or not the blob carries it.
  EXPECT_EQ(row->text("content"), "<p>Article</p>");
  EXPECT_EQ(row->text("excerpt"), "Excerpt");
  EXPECT_EQ(row->text("extraction_status"), "success");
  EXPECT_EQ(row->text("ai_summary_short"), "AI short");
  EXPECT_EQ(sync::_get_rowid(*db_, "reads", "r-1"), rowid);
  EXPECT_EQ(db_.count("SELECT count(*) FROM reads_fts WHERE rowid = ? AND title = 'Renamed'", {*rowid}), 1);
}

TEST_F(SyncApply, UpsertRevivesASoftDeletedNoteAndKeepsItsDayAndTime) {
  seed_sync_store(*db_);
  // Taken before the removal, while the note is still live, so that it can be sent again
  // afterwards.
  const Blob blob = blob_of("note", "n-main");
  sync::apply_item(*db_, removal("note", "n-main"));
  EXPECT_EQ(db_.count("SELECT is_deleted FROM notes WHERE id = 'n-main'"), 1);
  Blob later = blob;
  // A different creation time is sent to show that the day and time already stored are not worked
  // out again for an existing note.
  later["created_at"] = "2026-02-01T10:00:00Z";
  sync::apply_item(*db_, item("note", "n-main", later));
  const auto row = db_->query_one("SELECT * FROM notes WHERE id = 'n-main'");
  EXPECT_EQ((*row)["is_deleted"].as_int(), 0);
  EXPECT_TRUE((*row)["deleted_at"].is_null());
  EXPECT_EQ(row->text("date"), "2026-01-06");
  EXPECT_EQ(row->text("timestamp"), "2026-01-06T15:30:00.123456+05:30");
  // Removing the note took it out of the search index, so reviving it has to put it back.
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes_fts WHERE rowid = (SELECT rowid FROM notes WHERE id = 'n-main')"), 1);
}

// Another device's edit made in the same second as the stored one: the row's touch trigger must
// not stamp this device's clock over the blob's time.
TEST_F(SyncApply, AnEditWithTheStoredUpdateTimeKeepsThatTime) {
  seed_sync_store(*db_);
  // The last column is the field to edit, because task lists have a name where the other types
  // have a title.
  const std::vector<std::tuple<const char*, const char*, const char*, const char*>> rows = {
      {"note", "n-main", "notes", "title"}, {"read", "r-1", "reads", "title"},
      {"task", "t-now", "tasks", "title"},  {"task_list", "tl-home", "task_lists", "name"}};
  for (const auto& [type, id, table, key] : rows) {
    const std::string stored = "2026-03-01T09:00:00Z";
    // The stored time is set to the very value the blob will carry, so the update leaves
    // updated_at the same while another column changes.
    db_->execute(std::string("UPDATE ") + table + " SET updated_at = ? WHERE id = ?", {stored, id});
    Blob blob = blob_of(type, id);
    blob[key] = "Edited elsewhere";
    blob["updated_at"] = stored;
    sync::apply_item(*db_, item(type, id, blob));
    EXPECT_EQ(text(std::string("SELECT updated_at FROM ") + table + " WHERE id = ?", {id}), stored) << type;
  }
}

TEST_F(SyncApply, NewNoteTakesTheLocalDayOfItsCreationTime) {
  // 01:30 at +05:30 is 20:00 UTC on the day before, so the same instant falls on 6 January in
  // Kolkata and on 5 January in UTC.
  const std::vector<std::pair<const char*, const char*>> zones = {{"Asia/Kolkata", "2026-01-06"}, {"UTC", "2026-01-05"}};
  for (const auto& [zone, day] : zones) {
    ScopedTimezone timezone(zone);
    const std::string id = std::string("n-") + zone;
    sync::apply_item(*db_, item("note", id, {{"title", "Early"}, {"created_at", "2026-01-06T01:30:00+05:30"}}));
    EXPECT_EQ(text("SELECT date FROM notes WHERE id = ?", {id}), day) << zone;
    // Only the day depends on this device's zone; the timestamp keeps the sender's text and
    // offset.
    EXPECT_EQ(text("SELECT timestamp FROM notes WHERE id = ?", {id}), "2026-01-06T01:30:00+05:30");
  }
}

TEST_F(SyncApply, TagNamesResolveByTheirNormalForm) {
  // The first two names share one normal form and give one tag and one link, with the first
  // spelling as display name. The third name yields no tag here, as the count of 1 shows.
  sync::apply_item(*db_, item("note", "n-1", {{"tags", {"Q1 Planning", "q1-planning", "Задачи"}}}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(text("SELECT display_name FROM tags WHERE name = 'q1-planning'"), "Q1 Planning");
  EXPECT_EQ(db_.count("SELECT count(*) FROM entity_tags WHERE entity_id = 'n-1' AND entity_type = 'note'"), 1);
  // An empty list is an instruction to remove the note's tag links.
  sync::apply_item(*db_, item("note", "n-1", {{"tags", Blob::array()}}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM entity_tags WHERE entity_id = 'n-1'"), 0);
}

// One clash between an incoming tag and the local tg-q1 of the same name. kept_id is the id that
// must survive, and pushed lists the expected pushes in order.
struct TagClashCase {
  std::string name;
  std::string incoming_id;
  bool incoming_is_known;  // this device already holds the incoming id under another name
  std::string kept_id;
  std::vector<PushedChange> pushed;
};

// Two devices that made a tag of one name apart settle on the smaller id, whichever side holds it.
TEST_F(SyncApply, TagWithANameHeldLocallyBecomesOneTagUnderTheSmallerId) {
  // The ids compare as text: tg-a, then tg-q1, then tg-z. When tg-a arrives it wins and the local
  // tg-q1 is deleted. When tg-z arrives tg-q1 stays and is pushed so that other devices learn of
  // it; if tg-z was already held here, its deletion is pushed first.
  const std::vector<TagClashCase> cases = {
      {"incoming id smaller", "tg-a", false, "tg-a", {{"tg-q1", "tag", "delete"}}},
      {"incoming id larger", "tg-z", false, "tg-q1", {{"tg-q1", "tag", "upsert"}}},
      {"incoming larger and known", "tg-z", true, "tg-q1", {{"tg-z", "tag", "delete"}, {"tg-q1", "tag", "upsert"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedDatabase db;
    seed_sync_store(*db);
    if (c.incoming_is_known)
      db->exec_script(
          "INSERT INTO tags (id, name, display_name) VALUES ('tg-z', 'later', 'Later');"
          "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES ('et-z', 'tg-z', 'read', 'r-1');");
    // Installed after the seeding, so the list holds only what applying the tag pushes.
    ScopedPushRecorder pushes;
    {
      const sync::ApplyingSyncScope applying;  // what the tag settling pushes travels all the same
      sync::apply_item(*db, item("tag", c.incoming_id, {{"name", "Q1 planning"}, {"color", "green"}}));
    }
    EXPECT_EQ(db.count("SELECT count(*) FROM tags WHERE name = 'q1-planning' AND id = ?", {c.kept_id}), 1);
    EXPECT_EQ(db.count("SELECT count(*) FROM tags WHERE id IN ('tg-a', 'tg-z', 'tg-q1')"), 1);
    // The seeded tag has two links. In the known case tg-z brings its own link to r-1, which must
    // move to the surviving tag and make three.
    const std::int64_t links = c.incoming_is_known ? 3 : 2;
    EXPECT_EQ(db.count("SELECT count(*) FROM entity_tags WHERE tag_id = ?", {c.kept_id}), links);
    EXPECT_EQ(pushes->changes(), c.pushed);
  }
}

TEST_F(SyncApply, MentionsAndReferencesLinkOnlyWhatHasArrived) {
  // Neither p-dee nor n-other exists yet. The note must still be accepted, with no link rows
  // pointing at missing targets.
  const Blob note = {{"title", "Links"},
                     {"mentions", {{{"text", "@Dee"}, {"person_id", "p-dee"}}}},
                     {"references", {{{"text", "Other"}, {"target_id", "n-other"}, {"target_type", "note"}}}}};
  sync::apply_item(*db_, item("note", "n-1", note));
  EXPECT_EQ(db_.count("SELECT count(*) FROM note_people"), 0);
  EXPECT_EQ(db_.count("SELECT count(*) FROM note_links"), 0);

  sync::apply_item(*db_, item("person", "p-dee", {{"name", "Dee"}}));
  sync::apply_item(*db_, item("note", "n-other", {{"title", "Other"}}));
  sync::apply_item(*db_, item("note", "n-1", note));
  EXPECT_EQ(text("SELECT mention_text FROM note_people WHERE note_id = 'n-1' AND person_id = 'p-dee'"), "@Dee");
  EXPECT_EQ(text("SELECT mention_text FROM note_links WHERE source_note_id = 'n-1' AND target_note_id = 'n-other'"),
            "Other");

  // This blob has an empty list of mentions and no references key at all. Both kinds of link go,
  // so a missing references key means none and not unchanged.
  sync::apply_item(*db_, item("note", "n-1", {{"title", "Links"}, {"mentions", Blob::array()}}));
  EXPECT_EQ(db_.count("SELECT count(*) FROM note_people"), 0);
  EXPECT_EQ(db_.count("SELECT count(*) FROM note_links"), 0);
}

TEST_F(SyncApply, AMentionOfAPersonNotHereYetIsLinkedWithItsPositionWhenThePersonArrives) {
  struct Case {
    std::string what;
    Blob note_meanwhile;  // a later version of the note, applied before the person arrives; null for none
    bool deleted_meanwhile;
    std::int64_t linked;
  };
  const Blob mention = {{"text", "@Dee"}, {"person_id", "p-dee"}, {"position", 7}};
  // Only the unchanged note may gain the link. The other two cases check that a waiting mention is
  // dropped when a newer version lacks it or the note is deleted.
  const std::vector<Case> cases = {
      {"the note unchanged", nullptr, false, 1},
      {"a later version of the note without the mention", {{"title", "Links"}, {"mentions", Blob::array()}}, false, 0},
      {"the note deleted", nullptr, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MigratedDatabase db;
    sync::apply_item(*db, item("note", "n-1", {{"title", "Links"}, {"mentions", {mention}}}));
    EXPECT_EQ(db.count("SELECT count(*) FROM note_people"), 0);
    // Sent on meanwhile, the note keeps the mention it could not link yet.
    EXPECT_EQ(sync::serialize_for_push(*db, "n-1", "note").value()["blob"]["mentions"], Blob({mention}));
    // Both steps must run before the person arrives, since that arrival is what turns a waiting
    // mention into a link.
    if (!c.note_meanwhile.is_null()) sync::apply_item(*db, item("note", "n-1", c.note_meanwhile));
    if (c.deleted_meanwhile) sync::apply_item(*db, removal("note", "n-1"));

    sync::apply_item(*db, item("person", "p-dee", {{"name", "Dee"}}));
    EXPECT_EQ(db.count("SELECT count(*) FROM note_people WHERE note_id = 'n-1' AND person_id = 'p-dee'"
                       " AND mention_text = '@Dee' AND position = 7"),
              c.linked);
    // Nothing may stay waiting in any of the cases: the entry was either used, replaced by the
    // later version or dropped with the note.
    EXPECT_EQ(db.count("SELECT count(*) FROM sync_pending_mentions"), 0);
  }
}

TEST_F(SyncApply, PersonEmailBecomesThePrimaryWithoutDroppingOthers) {
  seed_sync_store(*db_);
  // Joins all primary addresses into one text, so a second primary left behind would appear after
  // a comma and fail the comparison.
  const auto primaries = [&] {
    return text("SELECT group_concat(contact_value) FROM people_contacts WHERE person_id = 'p-ann'"
                " AND contact_type = 'email' AND is_primary = 1");
  };
  // An empty email does not clear or replace the primary that is already stored.
  sync::apply_item(*db_, item("person", "p-ann", {{"name", "Ann Lee"}, {"email", ""}}));
  EXPECT_EQ(primaries(), "b@x.test");
  // This address is already among the person's contacts, so it is promoted and the count stays at
  // 3. The next one is unknown and is added, which makes 4.
  sync::apply_item(*db_, item("person", "p-ann", {{"name", "Ann Lee"}, {"email", "c@x.test"}}));
  EXPECT_EQ(primaries(), "c@x.test");
  EXPECT_EQ(db_.count("SELECT count(*) FROM people_contacts WHERE person_id = 'p-ann' AND contact_type = 'email'"), 3);
  sync::apply_item(*db_, item("person", "p-ann", {{"name", "Ann Lee"}, {"email", "new@x.test"}}));
  EXPECT_EQ(primaries(), "new@x.test");
  EXPECT_EQ(db_.count("SELECT count(*) FROM people_contacts WHERE person_id = 'p-ann' AND contact_type = 'email'"), 4);
}

TEST_F(SyncApply, TaskStatusSubtasksAndMissingTimes) {
  // The second subtask has no id of its own and must still be stored.
  sync::apply_item(*db_, item("task", "t-1",
                              {{"title", "Plan"},
                               {"status", "deferred"},
                               {"subtasks", {{{"id", "s-a"}, {"text", "A"}}, {{"text", "B"}, {"sort_order", 1}}}}}));
  // The sum is 0 only if a deferred task is neither completed nor current.
  EXPECT_EQ(db_.count("SELECT is_completed + is_current FROM tasks WHERE id = 't-1'"), 0);
  EXPECT_NE(text("SELECT created_at FROM tasks WHERE id = 't-1'"), "<null>");  // the schema's default
  EXPECT_EQ(db_.count("SELECT count(*) FROM subtasks WHERE task_id = 't-1'"), 2);
  // An unknown status does not make the item fail. The list of subtasks replaces the stored one,
  // so s-a stays and B goes.
  sync::apply_item(*db_, item("task", "t-1", {{"title", "Plan"}, {"status", "odd"}, {"subtasks", {{{"id", "s-a"}}}}}));
  EXPECT_EQ(text("SELECT group_concat(id) FROM subtasks WHERE task_id = 't-1'"), "s-a");
  // A completed task stays listed (current) unless the sender says it is not.
  sync::apply_item(*db_, item("task", "t-1", {{"title", "Plan"}, {"status", "completed"}}));
  // The blob before this left subtasks out, and that removes them just as an empty list would.
  EXPECT_EQ(db_.count("SELECT count(*) FROM subtasks WHERE task_id = 't-1'"), 0);
  // Packs two flags into one number: 11 is completed and current, 10 is completed but not current.
  EXPECT_EQ(db_.count("SELECT is_completed * 10 + is_current FROM tasks WHERE id = 't-1'"), 11);
  sync::apply_item(*db_, item("task", "t-1", {{"title", "Plan"}, {"status", "completed"}, {"is_current", false}}));
  EXPECT_EQ(db_.count("SELECT is_completed * 10 + is_current FROM tasks WHERE id = 't-1'"), 10);
}

TEST_F(SyncApply, EventUpdatesOnlyAnEventThisDeviceHasAndKeepsMissingTimes) {
  seed_sync_calendar(*db_);
  // A null or empty time leaves the stored one in place, while the title is replaced. The blob's
  // start_at and end_at correspond to the columns start_time and end_time.
  sync::apply_item(*db_, item("event", "e-ok", {{"title", "Moved"}, {"start_at", nullptr}, {"end_at", ""}}));
  const auto row = db_->query_one("SELECT * FROM google_calendar_events WHERE id = 'e-ok'");
  EXPECT_EQ(row->text("title"), "Moved");
  EXPECT_EQ(row->text("start_time"), "2026-01-15T09:00:00+01:00");
  EXPECT_EQ(row->text("end_time"), "2026-01-15T10:00:00+01:00");
  EXPECT_EQ(row->text("attendees"), "[]");
  EXPECT_EQ(db_.count("SELECT count(*) FROM events_fts WHERE title = 'Moved'"), 1);

  // An event this device does not have counts as applied, although no row is made for it.
  EXPECT_EQ(sync::apply_item(*db_, item("event", "e-elsewhere", {{"title", "X"}})), sync::ApplyResult::applied);
  EXPECT_EQ(db_.count("SELECT count(*) FROM google_calendar_events WHERE id = 'e-elsewhere'"), 0);
}

TEST_F(SyncApply, SettingsAddKeysButNeverDeviceLocalOnesOrBadValues) {
  // Each value must be text that itself holds JSON. So "broken" is dropped because it does not
  // parse, and "raw" because it is a number and not text.
  const Blob preferences = {{"theme", "\"light\""},
                            {"new_key", "[1, 2]"},
                            {"lock_enabled", "false"},
                            {"lock_password_hash", "null"},
                            {"mcp_enabled", "true"},
                            {"broken", "{not json"},
                            {"raw", 5}};
  // Set to the opposite of the incoming value, so that an overwrite would show.
  db_->execute("UPDATE settings SET value = 'true' WHERE key = 'lock_enabled'");
  const auto before = db_.count("SELECT count(*) FROM settings");
  sync::apply_item(*db_, item("settings", "user-settings", {{"preferences", preferences}}));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'theme'"), "\"light\"");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'new_key'"), "[1, 2]");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'lock_enabled'"), "true");
  EXPECT_EQ(db_.count("SELECT count(*) FROM settings WHERE key IN ('mcp_enabled', 'broken', 'raw')"), 0);
  // The two new rows are theme and new_key; the total also catches a rejected key stored under
  // some other name.
  EXPECT_EQ(db_.count("SELECT count(*) FROM settings"), before + 2);
  // A delete for the settings item leaves the table as it was.
  sync::apply_item(*db_, removal("settings", "user-settings"));
  EXPECT_EQ(db_.count("SELECT count(*) FROM settings"), before + 2);
}

TEST_F(SyncApply, DeletersOfEveryType) {
  seed_sync_store(*db_);
  // check is a query giving one number, run straight after the delete, and expected is that
  // number.
  struct Case {
    std::string type, id, check;
    std::int64_t expected;
  };
  // The cases share one database and run in order. For the task, 3 is the deleted flag plus two
  // subtasks that stay. For the list, 1 is the flag plus no task still pointing at a list. The
  // last case deletes an unknown note, so the count of deleted notes stays at the one from the
  // first case.
  const std::vector<Case> cases = {
      {"note", "n-main", "SELECT is_deleted FROM notes WHERE id = 'n-main' AND deleted_at IS NOT NULL"
                         " AND NOT EXISTS (SELECT 1 FROM notes_fts WHERE rowid = notes.rowid)", 1},
      {"read", "r-1", "SELECT is_deleted FROM reads WHERE id = 'r-1'", 1},
      {"find", "f-1", "SELECT is_deleted FROM finds WHERE id = 'f-1'", 1},
      {"task", "t-now", "SELECT is_deleted + (SELECT count(*) FROM subtasks WHERE task_id = 't-now') FROM tasks"
                        " WHERE id = 't-now'", 3},
      {"task_list", "tl-home", "SELECT is_deleted + (SELECT count(*) FROM tasks WHERE list_id IS NOT NULL)"
                               " FROM task_lists WHERE id = 'tl-home'", 1},
      {"event", "e-ok", "SELECT count(*) FROM google_calendar_events WHERE id = 'e-ok'", 0},
      {"person", "p-bob", "SELECT is_deleted FROM people WHERE id = 'p-bob'", 1},
      {"folder", "fo-reads", "SELECT count(*) FROM reads WHERE folder_id IS NOT NULL", 0},
      {"tag", "tg-ideas", "SELECT count(*) FROM entity_tags WHERE tag_id = 'tg-ideas'", 0},
      {"note", "n-missing", "SELECT count(*) FROM notes WHERE is_deleted = 1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync::apply_item(*db_, removal(c.type, c.id)), sync::ApplyResult::applied) << c.type;
    EXPECT_EQ(db_.count(c.check), c.expected) << c.type << " " << c.id;
  }
  EXPECT_EQ(db_.count("SELECT count(*) FROM folders WHERE id = 'fo-reads'"), 0);
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes WHERE folder_id = 'fo-notes'"), 1);  // notes stay in theirs
  // The deleted event has also left the search index, where two entries remain.
  EXPECT_EQ(db_.count("SELECT count(*) FROM events_fts"), 2);
}

TEST_F(SyncApply, BadBlobsFailNamingTheKeyWithNothingWritten) {
  // Each blob is paired with the text its error must contain. A bad list entry is named with its
  // index, as in mentions[0], and 1e300 fails because it does not fit an integer.
  const std::vector<std::pair<Blob, std::string>> cases = {
      {item("note", "n-1", {{"title", "A"}, {"is_pinned", "yes"}}), "is_pinned"},
      {item("note", "n-1", {{"title", 5}}), "title"},
      {item("note", "n-1", {{"tags", "a"}}), "tags"},
      {item("note", "n-1", {{"mentions", {1}}}), "mentions[0]"},
      {item("task", "t-1", {{"title", "A"}, {"subtasks", Blob::object()}}), "subtasks"},
      {item("task", "t-1", {{"subtasks", {{{"id", "s-1"}, {"is_completed", "no"}}}}}), "is_completed"},
      {item("task_list", "tl-1", {{"sort_order", 1e300}}), "sort_order"},
      {item("note", "n-1", Blob::array({1})), "blob"},
  };
  for (const auto& [bad, key] : cases) {
    // Caught by hand because the message is checked too. An exception of another type is not
    // caught here and fails the test.
    try {
      sync::apply_item(*db_, bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const sync::InvalidSyncItem& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  // Some of these blobs hold a valid title beside the bad value, so zero rows shows that no valid
  // part was stored before the error.
  EXPECT_EQ(db_.count("SELECT (SELECT count(*) FROM notes) + (SELECT count(*) FROM tasks) + (SELECT count(*) FROM tags)"),
            0);
}

TEST_F(SyncApply, AFailingItemLeavesNoneOfItsWritesInsideThePage) {
  // Makes the database itself refuse one particular subtask, so the item fails while it is being
  // written and not when its blob is checked.
  db_->exec_script(
      "CREATE TRIGGER refuse_subtask BEFORE INSERT ON subtasks WHEN NEW.text = 'boom'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The items share an outer transaction, so undoing the failed one must not undo the note applied
  // before it.
  database::Transaction page(*db_);
  sync::apply_item(*db_, item("note", "n-1", {{"title", "Kept"}}));
  EXPECT_ANY_THROW(sync::apply_item(
      *db_, item("task", "t-1", {{"title", "Half"}, {"tags", {"work"}}, {"subtasks", {{{"text", "ok"}}, {{"text", "boom"}}}}})));
  // The outer transaction must still be usable after the failure, or the good note would be lost
  // as well.
  page.commit();
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes WHERE id = 'n-1'"), 1);
  // The task, its first subtask and its tag were acceptable in themselves, but must go together
  // with the refused subtask.
  EXPECT_EQ(db_.count("SELECT (SELECT count(*) FROM tasks) + (SELECT count(*) FROM subtasks) + (SELECT count(*) FROM tags)"),
            0);
}

TEST_F(SyncApply, TheItemsIdWinsAndHostileNoteHtmlIsStoredClean) {
  // Mention markup has to come through unchanged, attributes included, because the expected text
  // below contains it whole.
  const std::string mention =
      "<span class=\"mention\" data-type=\"mention\" data-id=\"p-1\" data-label=\"Ann\">@Ann</span>";
  // The id inside the blob disagrees with the item's own id; the row must be stored under the
  // item's.
  const Blob blob = {{"content_id", "n-other"},
                     {"body", "<p onclick=\"steal()\">Hi " + mention +
                                  " <a href=\"javascript:alert(1)\">x</a><script>alert(2)</script></p>"
                                  "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\">"
                                  "<input type=\"checkbox\" checked><input type=\"text\" value=\"x\">Done</li></ul>"}};
  sync::apply_item(*db_, item("note", "n-1", blob));
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes WHERE id = 'n-other'"), 0);
  // The click handler and the script link are removed but their elements stay, while the script
  // goes together with its content. The checkbox is kept with checked written as an empty
  // attribute, and the text input is dropped.
  EXPECT_EQ(text("SELECT text FROM notes WHERE id = 'n-1'"),
            "<p>Hi " + mention +
                " <a>x</a></p><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\">"
                "<input type=\"checkbox\" checked=\"\">Done</li></ul>");
  // Text without markup is stored as it came, so the ampersand is not turned into an entity.
  sync::apply_item(*db_, item("note", "n-2", {{"body", "Tom & Jerry @Ann"}}));
  EXPECT_EQ(text("SELECT text FROM notes WHERE id = 'n-2'"), "Tom & Jerry @Ann");
}

TEST_F(SyncApply, ItemsWithoutABlobOrOfUnknownKindsAreSkipped) {
  // Skipped is a result and not an error, so one item this device cannot use does not stop the
  // others. A null blob, an empty object, an unknown type and an unknown operation all end this
  // way.
  EXPECT_EQ(sync::apply_item(*db_, item("note", "n-1", nullptr)), sync::ApplyResult::skipped);
  EXPECT_EQ(sync::apply_item(*db_, item("note", "n-1", Blob::object())), sync::ApplyResult::skipped);
  EXPECT_EQ(sync::apply_item(*db_, item("mood", "m-1", {{"title", "x"}})), sync::ApplyResult::skipped);
  EXPECT_EQ(sync::apply_item(*db_, item("note", "n-1", {{"title", "x"}}, "merge")), sync::ApplyResult::skipped);
  EXPECT_EQ(db_.count("SELECT count(*) FROM notes"), 0);
}

}  // namespace
}  // namespace zoral::test
