// The Google Docs import: the duplicate actions and the revival as one table, empty names, the
// fetch from the fake Drive with the items it could not fetch counted as failed, and the size cap.
#include "services/imports/google_docs.hpp"

#include <gtest/gtest.h>

#include "support/fake_drive.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using models::integrations::GoogleDocImport;
using services::imports::import_google_docs;

// Set by position like the Apple note, with the source link last. The two dates have different
// offsets on purpose, so a test can see that each is kept as given.
GoogleDocImport doc(std::string id, std::string name = "Plan", std::string content = "<p>new text</p>") {
  return {std::move(id), std::move(name), std::move(content), "2026-01-10T09:00:00Z", "2026-01-15T10:30:00-05:00",
          "https://docs.example/document/d/x/edit"};
}

// The cases below fill this by position, so a new or moved field has to be matched in each of
// them.
struct DuplicateCase {
  const char* name;
  const char* action;
  const char* document_id;  // "live": imported before; "gone": imported, then deleted
  const char* status;
  std::int64_t live_notes;    // live notes of the id afterwards
  bool keeps_note_id;         // the result names the earlier note
  const char* text_of_first;  // text of the id's first note afterwards
};

// GoogleTest finds this by argument lookup and prints the case name for a failure instead of the
// raw bytes of the struct.
void PrintTo(const DuplicateCase& c, std::ostream* out) { *out << c.name; }

class GoogleDocsDuplicates : public testing::TestWithParam<DuplicateCase> {
 protected:
  void SetUp() override {
    // Both note ids are "note-" plus the source id, which lets the test work out the earlier
    // note's id from the case. The two rows differ in is_deleted, which separates an update from a
    // revival.
    db->exec_script(
        "INSERT INTO notes (id, text, title, source, source_id, created_at) VALUES"
        " ('note-live', '<p>old</p>', 'Old', 'google_docs', 'live', '2025-01-01T00:00:00');"
        "INSERT INTO notes (id, text, title, source, source_id, is_deleted, deleted_at) VALUES"
        " ('note-gone', '<p>old</p>', 'Old', 'google_docs', 'gone', 1, '2025-06-01T00:00:00');");
  }
  MigratedDatabase db;
};

TEST_P(GoogleDocsDuplicates, ActAsAsked) {
  const auto& c = GetParam();
  const auto response = import_google_docs(*db, {doc(c.document_id)}, c.action);
  ASSERT_EQ(response.results.size(), 1u);
  EXPECT_EQ(response.results[0].status, c.status);
  // Deleted rows are left out, so a revived note counts as 1 only when its is_deleted flag was
  // cleared.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE source_id = ? AND is_deleted = 0", {c.document_id}), c.live_notes);
  const std::string earlier = std::string("note-") + c.document_id;
  // Checked only where the earlier note is reused. The other cases say nothing about the id in the
  // result.
  if (c.keeps_note_id) {
    EXPECT_EQ(response.results[0].note_id, earlier);
  }
  // The lowest rowid is the seeded note. With create_new it must still hold the old text, because
  // the new text went into a second row.
  const auto first = db->query_one("SELECT * FROM notes WHERE source_id = ? ORDER BY rowid LIMIT 1", {c.document_id});
  EXPECT_EQ(first->text("text"), c.text_of_first);
  const bool imported = std::string(c.status) == "imported";
  // "new" occurs only in the incoming content, so one hit shows that the written note was indexed
  // with its new text, and a skip gives none.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'new'"), imported ? 1 : 0);
}

// The "gone" rows show that a deleted note is revived even under "skip": skipping protects live
// notes only. The lambda gives each test its name, which GoogleTest allows to hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleDocsDuplicates,
    testing::Values(DuplicateCase{"skip_leaves_the_note", "skip", "live", "skipped", 1, false, "<p>old</p>"},
                    DuplicateCase{"update_rewrites_the_live_note", "update", "live", "imported", 1, true, "<p>new text</p>"},
                    DuplicateCase{"create_new_adds_a_second_note", "create_new", "live", "imported", 2, false, "<p>old</p>"},
                    DuplicateCase{"a_deleted_note_is_revived", "skip", "gone", "imported", 1, true, "<p>new text</p>"},
                    DuplicateCase{"update_of_a_deleted_note_revives_it", "update", "gone", "imported", 1, true,
                                  "<p>new text</p>"}),
    [](const testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

class GoogleDocsImport : public ::testing::Test {
 protected:
  // Takes one row without an order, so it suits ids that have a single note.
  database::Row note_of(const std::string& source_id) {
    return *db->query_one("SELECT * FROM notes WHERE source = 'google_docs' AND source_id = ?", {source_id});
  }
  MigratedDatabase db;
};

TEST_F(GoogleDocsImport, NewAndRevivedNotesGoToTheFolderWithTheirTimes) {
  db->execute("INSERT INTO notes (id, text, source, source_id, is_deleted) VALUES ('old', 'x', 'google_docs', 'gone', 1)");
  // The revived document comes without a name, so one call covers both the new note and the title
  // fallback.
  const auto response = import_google_docs(*db, {doc("fresh"), doc("gone", "")});
  EXPECT_EQ(response.imported, 2);
  const auto fresh = note_of("fresh"), revived = note_of("gone");
  EXPECT_EQ(fresh.text("folder_id"), revived.text("folder_id"));
  EXPECT_EQ(db.count("SELECT count(*) FROM folders WHERE id = ? AND name = 'Google Docs'", {*fresh.text("folder_id")}), 1);
  EXPECT_EQ(fresh.text("timestamp"), "2026-01-15T10:30:00-05:00");
  EXPECT_EQ(fresh.text("created_at"), "2026-01-10T09:00:00+00:00");
  EXPECT_EQ(fresh.text("source_url"), "https://docs.example/document/d/x/edit");
  // Google Docs notes get no type, unlike Apple Notes and Granola notes, which are stored as
  // "work".
  EXPECT_FALSE(fresh.text("type"));
  EXPECT_EQ(revived.text("title"), "Untitled");
  // The revival writes into the deleted row and keeps its id, so whatever refers to that id still
  // finds the note.
  EXPECT_EQ(revived.text("id"), "old");
  EXPECT_EQ(db.count("SELECT count(*) FROM import_history WHERE source = 'google_docs' AND status = 'success'"), 2);
}

TEST_F(GoogleDocsImport, AnUpdateWritesTheNameAsItComes) {
  import_google_docs(*db, {doc("d1")});
  import_google_docs(*db, {doc("d1", "", "<p>second</p>")}, "update");
  // An update stores the empty name, while a new or revived note would get "Untitled".
  EXPECT_EQ(note_of("d1").text("title"), "");
  EXPECT_EQ(note_of("d1").text("text"), "<p>second</p>");
}

TEST_F(GoogleDocsImport, FetchedDocumentsAreImportedAndTheOthersCountAsFailed) {
  FakeDrive fake;
  fake.google.add_drive_file({.id = "doc1", .name = "Minutes", .paragraphs = {"Agreed on the plan."}});
  // The text alone is exactly at the limit. The paragraph tags around it push the content over, so
  // the size is measured on the HTML.
  fake.google.add_drive_file(
      {.id = "big", .name = "Big", .paragraphs = {std::string(services::imports::kMaxImportedHtmlBytes, 'x')}});
  const auto fetched = services::imports::fetch_documents_for_import(fake.drive_token, {"doc1", "missing", "big"});
  ASSERT_EQ(fetched.documents.size(), 1u);
  EXPECT_EQ(fetched.documents[0].name, "Minutes");
  // The fetched content starts with the document's name as a paragraph. The import drops it again,
  // since the name is already the title, as the stored text below shows.
  EXPECT_EQ(fetched.documents[0].content, "<p>Minutes</p><p>Agreed on the plan.</p>");
  ASSERT_EQ(fetched.failures.size(), 2u);
  // Failures follow the order of the ids: "missing" comes first and "big" second.
  EXPECT_NE(fetched.failures[1].error->find("larger than 10 MB"), std::string::npos) << *fetched.failures[1].error;

  const auto response =
      services::imports::import_google_docs_by_id(*db, fake.drive_token, {"doc1", "missing", "big"});
  // Each id is accounted for: one imported and the two failed fetches make up the three asked for.
  EXPECT_EQ(response.imported, 1);
  EXPECT_EQ(response.failed, 2);
  EXPECT_EQ(note_of("doc1").text("text"), "<p>Agreed on the plan.</p>");

  // A token that Drive refuses does not throw out of the import; both ids come back as failed.
  const auto nothing = services::imports::import_google_docs_by_id(*db, "bad-token", {"doc1", "doc2"});
  EXPECT_EQ(nothing.failed, 2);
  EXPECT_EQ(nothing.imported + nothing.skipped, 0);
}

}  // namespace
}  // namespace zoral::test
