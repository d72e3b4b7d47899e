// The content writes that keep a full-text index, each as one durable commit: the change and its
// index row commit together, and a broken index still lets the change commit. Touches the
// test's own database only.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "services/content/finds.hpp"
#include "services/content/notes.hpp"
#include "services/content/reads.hpp"
#include "services/people/people.hpp"
#include "support/commit_counter.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using database::Connection;
namespace content = services::content;

// One write that leaves the word "quokka" in an indexed row. `prepare` stores the row an edit
// changes (nothing for a creation); `write` answers the id of the row it wrote.
struct IndexedWrite {
  // Becomes part of the test's name once spaces are turned into underscores, so it must be unique
  // within the table.
  std::string name;
  std::string table;
  std::string column;  // where the word is stored
  // The full-text table that covers the column. The second test renames it to break indexing.
  std::string index;
  std::function<std::string(Connection&)> prepare;
  std::function<std::string(Connection&, const std::string&)> write;
};

// Creations have no earlier row. They ignore the empty id this returns.
std::string no_row(Connection&) { return {}; }

// The stored text lacks the word searched for, so a later hit can only come from the edit. The
// same holds for the other stored rows.
std::string stored_note(Connection& c) {
  models::content::NoteCreate note;
  note.text = "first words";
  return content::create_note(c, note).note.id;
}

std::string stored_find(Connection& c) {
  return content::create_find(c, models::content::FindCreate::parse({{"name", "first"}})).id;
}

std::string stored_person(Connection& c) {
  return services::people::create_person(c, models::people::PersonCreate::parse({{"name", "First"}})).person.base.id;
}

// Inserted by plain SQL with a fixed id, which cannot clash because every test has its own
// database.
std::string stored_read(Connection& c) {
  c.execute("INSERT INTO reads (id, url, title) VALUES ('read-1', 'https://example.test/a', 'first')");
  return "read-1";
}

const IndexedWrite kWrites[] = {
    {"note created", "notes", "text", "notes_fts", no_row,
     [](Connection& c, const std::string&) {
       // The mention of a person gives the service more to do than store a text, and that must
       // still fit into the same commit.
       models::content::NoteCreate note;
       note.text = "a quokka at lunch with @Alice";
       return content::create_note(c, note).note.id;
     }},
    {"note text edited", "notes", "text", "notes_fts", stored_note,
     [](Connection& c, const std::string& id) {
       models::content::NoteUpdate update;
       update.text = utils::Field<std::string>::of("the quokka again");
       return content::update_note(c, id, update)->note.id;
     }},
    {"find created", "finds", "name", "finds_fts", no_row,
     [](Connection& c, const std::string&) {
       return content::create_find(c, models::content::FindCreate::parse({{"name", "quokka tracker"}})).id;
     }},
    {"find renamed", "finds", "name", "finds_fts", stored_find,
     [](Connection& c, const std::string& id) {
       return content::update_find(c, id, content::FindChanges::from_update(models::content::FindUpdate::parse({{"name", "quokka"}})))->id;
     }},
    {"read retitled", "reads", "title", "reads_fts", stored_read,
     [](Connection& c, const std::string& id) {
       return content::update_read(
           c, id, content::ReadChanges::from_update(models::content::ReadUpdate::parse({{"title", "quokka facts"}})))->id;
     }},
    {"person created", "people", "name", "people_fts", no_row,
     [](Connection& c, const std::string&) {
       return services::people::create_person(c, models::people::PersonCreate::parse({{"name", "Quokka Fan"}}))
           .person.base.id;
     }},
    {"person renamed", "people", "company", "people_fts", stored_person,
     [](Connection& c, const std::string& id) {
       // Despite the case's name it is the company that changes, so this also covers an indexed
       // column other than the name.
       return services::people::update_person(c, id, models::people::PersonUpdate::parse({{"company", "Quokka Ltd"}}))
           ->person.base.id;
     }},
};

// Runs both tests for each entry of kWrites. The write goes through write_counting_commits, which
// keeps the number of commits for the checks that follow.
class IndexedWrites : public ::testing::TestWithParam<IndexedWrite> {
 protected:
  MigratedDatabase db;
  int commits = 0;

  // Runs the case's write on the row `prepared` names, with the database's commits counted.
  std::string write_counting_commits(const std::string& prepared) {
    // Counting starts here, after the row was prepared, so the commits of the preparation do not
    // add to the result.
    CommitCounter counter(*db);
    auto id = GetParam().write(*db, prepared);
    commits = counter.commits();
    return id;
  }
  // With the table's own name on the left of MATCH, SQLite searches all indexed columns. The name
  // is joined into the SQL because an identifier cannot be a parameter.
  std::int64_t index_hits() {
    return db.count("SELECT count(*) FROM " + GetParam().index + " WHERE " + GetParam().index + " MATCH 'quokka'");
  }
};

TEST_P(IndexedWrites, TheChangeAndItsIndexRowAreOneCommit) {
  write_counting_commits(GetParam().prepare(*db));
  // Two commits would mean that a crash between them could leave the row and its index apart.
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(index_hits(), 1);
}

TEST_P(IndexedWrites, ABrokenIndexLeavesTheChangeCommitted) {
  const auto& index = GetParam().index;
  // Must come before the rename, because storing the row writes to the index as well.
  const auto prepared_before_the_break = GetParam().prepare(*db);
  // The index is no longer found under its name, so writing to it fails while the content table
  // stays intact.
  db->exec_script("ALTER TABLE " + index + " RENAME TO " + index + "_away");
  const auto id = write_counting_commits(prepared_before_the_break);

  // The failed index write must neither undo the change nor split it into several commits.
  EXPECT_EQ(commits, 1);
  // Looks in the content table, as the index cannot be searched now. Lower case lets "Quokka Ltd"
  // match the pattern.
  EXPECT_EQ(db.count("SELECT count(*) FROM " + GetParam().table + " WHERE id = ? AND lower(" + GetParam().column +
                         ") LIKE '%quokka%'",
                     {id}),
            1);
}

INSTANTIATE_TEST_SUITE_P(ContentWrites, IndexedWrites, ::testing::ValuesIn(kWrites),
                         [](const auto& info) {
                           // GoogleTest does not accept spaces in parameter names, so "note text
                           // edited" becomes "note_text_edited".
                           std::string name = info.param.name;
                           for (char& c : name) if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zoral::test
