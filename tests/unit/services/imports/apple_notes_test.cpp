// The Apple Notes import and the shared import steps against the shipped schema: skips on a
// second import, duplicates in one request, titles, folders, a failing note rolled back, the
// size cap, the enrichment hand-off, the counts handed on per batch, the source-time rules and
// the note's day under two zones, and the already-imported test.
#include "services/imports/apple_notes.hpp"
#include "services/imports/imported_notes.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/recording_enrichment.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/stored_time.hpp"
#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

using models::integrations::AppleNoteImport;
using models::integrations::ImportRequest;
using services::imports::import_apple_notes;
using std::chrono::seconds;

// The fields are set by position. The two dates are the creation time and then the modification
// time, which end up in created_at and timestamp. "Home" is the folder in the source app, which
// comes back only as original_folder in import_history.
AppleNoteImport note(std::string id, std::string name = "Groceries", std::string body = "<div>Milk</div>") {
  return {std::move(id), std::move(name), std::move(body), "2026-01-10T08:00:00Z", "2026-01-15T10:30:00Z", "Home"};
}

class AppleNotesImport : public ::testing::Test {
 protected:
  // Counts every row of the id, deleted or not, so 2 shows a duplicate that went in and 0 shows a
  // rollback that left nothing.
  std::int64_t notes_of(const std::string& source_id) {
    return db.count("SELECT count(*) FROM notes WHERE source = 'apple_notes' AND source_id = ?", {source_id});
  }
  // The id must name a stored note, because the query result is dereferenced without a check.
  database::Row note_row(const std::string& note_id) {
    return *db->query_one("SELECT * FROM notes WHERE id = ?", {note_id});
  }

  // GoogleTest builds a new fixture object for each test, so each one gets its own database. The
  // absolute counts below rely on that.
  MigratedDatabase db;
};

TEST_F(AppleNotesImport, TheSameThreeNotesTwiceAreImportedThenSkipped) {
  const ImportRequest request{{note("a"), note("b"), note("c")}};
  const auto first = import_apple_notes(*db, request);
  EXPECT_EQ(first.imported, 3);
  // The same request again: every id now has a stored note under source apple_notes, so nothing is
  // written.
  const auto second = import_apple_notes(*db, request);
  EXPECT_EQ(second.imported, 0);
  EXPECT_EQ(second.skipped, 3);
  ASSERT_EQ(second.results.size(), 3u);
  EXPECT_EQ(second.results[0].status, "skipped");
  // A skipped result still carries the title from the request, so the caller can show which note
  // was passed over.
  EXPECT_EQ(second.results[0].title, "Groceries");
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(notes_of(id), 1) << id;

  // Results stand in request order, so results[0] belongs to note "a".
  const auto row = note_row(*first.results[0].note_id);
  EXPECT_EQ(row.text("text"), "<div>Milk</div>");
  EXPECT_EQ(row.text("type"), "work");
  // The modification date becomes timestamp and the creation date becomes created_at. The source's
  // Z is written back as +00:00.
  EXPECT_EQ(row.text("timestamp"), "2026-01-15T10:30:00+00:00");
  EXPECT_EQ(row.text("created_at"), "2026-01-10T08:00:00+00:00");
  EXPECT_EQ(db.count("SELECT count(*) FROM folders WHERE id = ? AND name = 'Apple Notes'", {*row.text("folder_id")}), 1);
  // Two runs of three notes leave three success rows, so the skipped run records no further
  // success.
  EXPECT_EQ(db.count("SELECT count(*) FROM import_history WHERE source = 'apple_notes' AND status = 'success'"
                     " AND original_folder = 'Home'"),
            3);
  // Each body holds "Milk", so three hits mean each note was indexed once and the skipped run
  // added no entries.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'milk'"), 3);
}

TEST_F(AppleNotesImport, DuplicatesInOneRequestEmptyNamesAndNoFolder) {
  // Ids are compared with the notes stored before the request, not with each other. Both copies of
  // "dup" therefore go in, and with the nameless note that makes 3 imported.
  ImportRequest request{{note("dup"), note("dup"), note("nameless", "")}, /*create_folder=*/false};
  const auto response = import_apple_notes(*db, request);
  EXPECT_EQ(response.imported, 3);
  EXPECT_EQ(notes_of("dup"), 2);
  // The result repeats the empty name as it was sent, while the stored note gets "Untitled".
  EXPECT_EQ(response.results[2].title, "");
  const auto nameless = note_row(*response.results[2].note_id);
  EXPECT_EQ(nameless.text("title"), "Untitled");
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE folder_id IS NOT NULL"), 0);
}

TEST_F(AppleNotesImport, AHugeTitleIsCutWhereverItIsKept) {
  const std::string huge(1024 * 1024, 'T');
  const auto response = import_apple_notes(*db, ImportRequest{{note("long", huge)}});
  ASSERT_EQ(response.imported, 1);
  // Built from the constant, so the test follows a changed limit. The title is made of one-byte
  // letters, so its length is the same in bytes and in characters.
  const std::string cut(services::imports::kMaxImportedTitleLength, 'T');
  EXPECT_EQ(response.results[0].title, cut);
  EXPECT_EQ(note_row(*response.results[0].note_id).text("title"), cut);
  EXPECT_EQ(db.count("SELECT count(*) FROM import_history WHERE source_id = 'long' AND original_title = ?", {cut}), 1);
}

TEST_F(AppleNotesImport, AnEmptyListTouchesNothing) {
  const auto response = import_apple_notes(*db, ImportRequest{});
  // Counts cannot be negative, so a zero sum means that each of the three is zero.
  EXPECT_EQ(response.imported + response.skipped + response.failed, 0);
  // The request leaves create_folder at its default, under which the first test got a folder, so
  // it is the empty list that keeps the folder from being made.
  EXPECT_EQ(db.count("SELECT count(*) FROM folders"), 0);
}

// A note whose later step fails leaves no note behind: its writes are one savepoint.
TEST_F(AppleNotesImport, AFailingNoteIsRolledBackAndRecordedAsAnError) {
  // The trigger refuses only the success row of "bad". The error row for the same id can still be
  // inserted, which the check on import_history below depends on.
  db->exec_script(
      "CREATE TRIGGER fail_history BEFORE INSERT ON import_history"
      " WHEN NEW.source_id = 'bad' AND NEW.status = 'success' BEGIN SELECT RAISE(ABORT, 'history is full'); END;");
  // One byte over the limit already; with the "<p>" put in front, the body is four bytes over.
  const std::string too_large(services::imports::kMaxImportedHtmlBytes + 1, 'x');
  const auto response =
      import_apple_notes(*db, ImportRequest{{note("good"), note("bad"), note("huge", "Huge", "<p>" + too_large)}});
  EXPECT_EQ(response.imported, 1);
  EXPECT_EQ(response.failed, 2);
  // The note row had to be undone with the refused history row, since ABORT by itself undoes only
  // the statement that failed.
  EXPECT_EQ(notes_of("bad"), 0);
  EXPECT_EQ(notes_of("huge"), 0);
  EXPECT_EQ(response.results[1].status, "error");
  EXPECT_NE(response.results[1].error->find("history is full"), std::string::npos);
  EXPECT_EQ(response.results[2].error, "Note is larger than 10 MB");
  // The error row has no note_id because the note it would name was rolled back. It keeps the
  // database's message so the cause can be read later.
  EXPECT_EQ(db.count("SELECT count(*) FROM import_history WHERE source_id = 'bad' AND status = 'error'"
                     " AND note_id IS NULL AND error_message LIKE '%history is full%'"),
            1);
  // Only "good" is left in the search index, so the rollback covers the index entry as well.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes_fts"), 1);
}

TEST_F(AppleNotesImport, ImportedNotesAreEnrichedFiveSecondsApart) {
  ScopedEnrichmentRecorder recorder;
  // A stored note with the id "seen" makes the middle note of the request a skip.
  db->execute("INSERT INTO notes (id, text, source, source_id) VALUES ('old', 'x', 'apple_notes', 'seen')");
  const auto response = import_apple_notes(*db, ImportRequest{{note("one"), note("seen"), note("two")}});
  // The delay grows with each imported note, not with the place in the request: "two" stands third
  // but waits 10 seconds, not 15, because the skipped note takes no slot.
  const std::vector<EnrichmentRequest> expected = {{*response.results[0].note_id, "note", seconds(5)},
                                                   {*response.results[2].note_id, "note", seconds(10)}};
  EXPECT_EQ(recorder->requests(), expected);
}

TEST_F(AppleNotesImport, TheCountsAreHandedOnAtEveryBatch) {
  ImportRequest request;
  for (int i = 0; i < 120; ++i) request.notes.push_back(note("n" + std::to_string(i)));
  std::vector<std::int64_t> imported_at_commit;
  // The callback gets the running totals, not the size of each batch, so the last value must equal
  // the whole import.
  const auto response = import_apple_notes(*db, request, [&](database::Connection&, const auto& counts) {
    imported_at_commit.push_back(counts.imported);
  });
  // With at most 50 notes in a batch, 120 notes need at least three calls, for example at 50, 100
  // and 120.
  ASSERT_GE(imported_at_commit.size(), 3u);
  EXPECT_LE(imported_at_commit.front(), 50);
  EXPECT_EQ(imported_at_commit.back(), 120);
  EXPECT_EQ(response.imported, 120);
}

TEST(ParseImportDate, KeepsTheSourceOffsetAndFallsBackToNow) {
  using services::imports::parse_import_date;
  EXPECT_EQ(utils::format_iso(parse_import_date("2026-01-15T10:30:00Z")), "2026-01-15T10:30:00+00:00");
  // The offset and the fraction of a second survive. Turning the time into UTC here would lose the
  // offset the source gave.
  EXPECT_EQ(utils::format_iso(parse_import_date("2026-01-15T10:30:00.250000-05:00")),
            "2026-01-15T10:30:00.250000-05:00");
  // A bare date becomes midnight without an offset, so it is not tied to UTC.
  EXPECT_EQ(utils::format_iso(parse_import_date("2026-01-15")), "2026-01-15T00:00:00");
  // "2026-13-45" has the shape of a date but names no real month or day, so it must fall back like
  // the plain words do.
  for (const char* unreadable : {"", "yesterday", "2026-13-45"}) {
    const auto parsed = parse_import_date(unreadable);
    EXPECT_FALSE(parsed.utc_offset) << unreadable;
    // The fallback carries no offset, so it is compared with the local clock reading. Five seconds
    // leave room for a slow run.
    const auto now = utils::now_with_timezone().local;
    EXPECT_LT(std::chrono::abs(now - parsed.local), seconds(5)) << unreadable;
  }
}

// Written at 19:00 on the 15th in New York and stamped 00:00Z on the 16th: filed under the 15th
// there, under the 16th in Tokyo; a time without offset is filed as written.
TEST(NoteDate, IsTheLocalDayOfATimeWithAnOffset) {
  using services::imports::note_date;
  using services::imports::parse_import_date;
  ScopedTimezone zone("America/New_York");
  EXPECT_EQ(note_date(parse_import_date("2026-01-16T00:00:00Z")), "2026-01-15");
  EXPECT_EQ(note_date(parse_import_date("2026-01-15T23:30:00")), "2026-01-15");
  // Tokyo is nine hours ahead of UTC, so 00:00Z on the 16th is 09:00 there on the same day.
  zone.use("Asia/Tokyo");
  EXPECT_EQ(note_date(parse_import_date("2026-01-16T00:00:00Z")), "2026-01-16");
  // Read as UTC, 23:30 would be 08:30 on the 16th in Tokyo. The 15th shows that a time without an
  // offset is not shifted.
  EXPECT_EQ(note_date(parse_import_date("2026-01-15T23:30:00")), "2026-01-15");
}

// The clock holds 1677 to 2262; a note written outside those years is filed under the day written
// in its time, as its timestamp says, never under the clock's first or last day.
TEST(NoteDate, OutsideTheClocksRangeIsTheDayWritten) {
  using services::imports::note_times;
  // Tokyo is chosen because a conversion would change the day: 23:30-05:00 is 13:30 on the next
  // day there, and the last value would move into the year 10000.
  ScopedTimezone zone("Asia/Tokyo");
  for (const char* given : {"1600-06-01T12:00:00Z", "1600-06-01T23:30:00-05:00", "9999-12-31T23:30:00Z"}) {
    const auto times = note_times(given, given);
    EXPECT_EQ(times.date, std::string_view(given).substr(0, 10));
    EXPECT_EQ(times.date, times.timestamp.substr(0, 10));
  }
}

// An imported note's day and the instant its stored created_at names under the stored-time
// reader agree, for every form a source gives, under zones on both sides of UTC (one across the
// date line).
TEST(NoteDate, IsTheLocalDayOfTheInstantTheStoredTimeNames) {
  // The Etc names carry the opposite sign to the usual one: Etc/GMT+8 is eight hours behind UTC
  // and Etc/GMT-13 is thirteen hours ahead.
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    ScopedTimezone scoped(zone);
    // For example, 23:30-05:00 is 04:30Z on the 16th. That is the 15th at 20:30 in the zone behind
    // UTC, and the 16th at 17:30 in the zone ahead.
    for (const char* given : {"2026-01-15T23:30:00Z", "2026-01-15T23:30:00-05:00", "2026-01-15T23:30:00", "2026-01-15"}) {
      const auto times = services::imports::note_times(given, given);
      // Offsetless::local reads a stored time without an offset as local time. This must match how
      // note_times files such a time, or the two days would drift apart.
      const auto instant = utils::stored_instant(times.created_at, utils::Offsetless::local);
      ASSERT_TRUE(instant) << given;
      EXPECT_EQ(times.date, utils::format_iso(utils::local_at(*instant)).substr(0, 10)) << given;
    }
  }
}

TEST_F(AppleNotesImport, TheNoteIsFiledUnderTheLocalDay) {
  ScopedTimezone zone("America/New_York");
  auto late = note("late");
  // Only the modification date moves; the creation date stays on the 10th. The expected 15th
  // therefore shows that the day comes from the modification time, which is 19:00 on the 15th in
  // New York.
  late.modification_date = "2026-01-16T00:00:00Z";
  const auto response = import_apple_notes(*db, ImportRequest{{late}});
  const auto row = note_row(*response.results[0].note_id);
  EXPECT_EQ(row.text("date"), "2026-01-15");
  EXPECT_EQ(row.text("timestamp"), "2026-01-16T00:00:00+00:00");
}

TEST_F(AppleNotesImport, CheckImportedNotesCountsLiveNotesOnly) {
  using services::imports::check_imported_notes;
  db->exec_script(
      "INSERT INTO notes (id, text, source, source_id) VALUES ('n1', 'x', 'google_docs', 'twice'),"
      " ('n2', 'x', 'google_docs', 'twice');"
      "INSERT INTO notes (id, text, source, source_id, is_deleted) VALUES ('n4', 'x', 'google_docs', 'gone', 1);");
  // The answer has one entry per live note, not per id, so "twice" is listed two times. The
  // deleted "gone" and the unknown "never" are left out.
  EXPECT_EQ(check_imported_notes(*db, "google_docs", {"twice", "gone", "never"}),
            (std::vector<std::string>{"twice", "twice"}));
  // The source is part of the match: the same id under another source does not count as imported.
  EXPECT_TRUE(check_imported_notes(*db, "notion", {"twice"}).empty());
  EXPECT_TRUE(check_imported_notes(*db, "google_docs", {}).empty());
}

}  // namespace
}  // namespace zoral::test
