// The content tools against a migrated database: reading notes, reads and finds with the rights
// of the connection, creating notes (dates, folders, mentions, titles, the write lock) and
// notes from files (paths, extensions, file kinds, encodings).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/mcp_tools.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// The note n1 gets a folder, an event, a summary and people, so each optional part of the reply
// has something to show. The exact comparison then fixes the order of the parts and the blank
// lines between them.
TEST(GetNote, AnswersDeletedUnknownAndFullNotes) {
  MigratedDatabase db;
  db->execute("INSERT INTO folders (id, name, entity_type) VALUES ('f1', 'Work', 'note')");
  db->execute("INSERT INTO people (id, name, company) VALUES ('p1', 'Ann Lee', 'Acme'), ('p2', 'Bo', NULL),"
              " ('p3', 'Gone', NULL)");
  // p3 stays linked to the note in note_people, so its absence from the reply can only come from
  // the deleted flag on the person row.
  db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'p3'");
  db->execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time)"
              " VALUES ('e1', 'g1', 'c1', 'Standup', '2026-01-05T09:00:00')");
  db->execute("INSERT INTO notes (id, title, text, date, type, summary, folder_id, linked_event_id) VALUES"
              " ('n1', 'Plan', '<p>Hello <b>there</b></p>', '2026-01-05', 'meeting', 'Short.', 'f1', 'e1')");
  db->execute("INSERT INTO note_people (note_id, person_id) VALUES ('n1', 'p1'), ('n1', 'p2'), ('n1', 'p3')");
  db->execute("INSERT INTO notes (id, text, is_deleted, deleted_at) VALUES ('n2', 'x', 1, '2026-01-02T03:04:05')");

  // Bo has no company and is listed without brackets, where Ann Lee shows "(Acme)".
  EXPECT_EQ(call_tool(*db, "get_note", {{"note_id", "n1"}}),
            "# Plan\n\n**Date**: 2026-01-05\n**Folder**: Work\n**Type**: meeting\n\n"
            "**Linked to event**: Standup (2026-01-05T09:00:00)\n\n## AI Summary\nShort.\n\n"
            "## Content\nHello **there**\n\n## People Mentioned\n"
            "- **Ann Lee** (Acme) — ID: `p1`\n- **Bo** — ID: `p2`");
  // With the right to notes alone, the people and the linked event must both disappear, since each
  // comes from another kind of content.
  const auto notes_only = call_tool(*db, "get_note", {{"note_id", " n1 "}}, mcp_rights({"note"}));
  EXPECT_FALSE(has(notes_only, "People Mentioned")) << notes_only;
  EXPECT_FALSE(has(notes_only, "Linked to event")) << notes_only;

  // A deleted note gets its own answer with the stored deletion time, while an unknown id is
  // echoed back as not found.
  EXPECT_EQ(call_tool(*db, "get_note", {{"note_id", "n2"}}), "This note was deleted on 2026-01-02T03:04:05.");
  EXPECT_EQ(call_tool(*db, "get_note", {{"note_id", "zz"}}),
            "Note not found (ID: zz). It may have been deleted or the ID is incorrect.");
  EXPECT_EQ(call_tool(*db, "get_note", {{"note_id", "  "}}), "Please provide a note_id.");

  // A linked event whose table is gone is left out, never a failed call.
  db->exec_script("DROP TABLE google_calendar_events");
  // The expected text joins the type line directly to the summary heading, so the event line and
  // its blank line must go together. The table is dropped last because the calls above need it.
  EXPECT_TRUE(has(call_tool(*db, "get_note", {{"note_id", "n1"}}), "**Type**: meeting\n\n## AI Summary"));
}

// Each paragraph is exactly 99 letters, so a cut inside one leaves a shorter run before the marker
// and fails the check. Only a cut at a paragraph's end passes.
TEST(GetNote, CutsLongContentWithTheMarker) {
  MigratedDatabase db;
  std::string html;
  for (int i = 0; i < 600; ++i) html += "<p>" + std::string(99, 'w') + "</p>";  // 60,000 characters of Markdown
  db->execute("INSERT INTO notes (id, title, text) VALUES ('n1', 'Long', ?)", {html});
  db->execute("INSERT INTO notes (id, title, text) VALUES ('n2', NULL, '')");

  const auto reply = call_tool(*db, "get_note", {{"note_id", "n1"}});
  EXPECT_TRUE(reply.ends_with(std::string(99, 'w') + "\n\n*[Content truncated due to size]*")) << reply.substr(reply.size() - 200);
  // The bound is well below the 59,400 letters stored, so a reply that carried the marker but kept
  // the whole text would fail.
  EXPECT_LT(reply.size(), 50200u);
  // A missing title and an empty text get placeholders, but the date line stays even with nothing
  // to show.
  EXPECT_TRUE(call_tool(*db, "get_note", {{"note_id", "n2"}}).ends_with("# Untitled Note\n\n**Date**: \n\n## Content\n*(No content)*"));
}

// The two creation times are written differently, one with a "T" and one with a space, and both
// must come out as the bare date.
TEST(GetReadAndFind, ShowTheirFieldsAndTags) {
  MigratedDatabase db;
  db->execute("INSERT INTO folders (id, name, entity_type) VALUES ('f1', 'Later', 'read')");
  db->execute("INSERT INTO reads (id, url, title, source_domain, summary, notes, folder_id, created_at) VALUES"
              " ('r1', 'https://a.example/x', 'Deep Work', 'a.example', 'Focus.', '<p>My <em>take</em></p>', 'f1',"
              " '2026-01-03T10:00:00')");
  db->execute("INSERT INTO reads (id, url, is_deleted) VALUES ('r2', 'https://b.example', 1)");
  db->execute("INSERT INTO finds (id, name, url, description, why_interesting, created_at) VALUES"
              " ('d1', 'Lamp', 'https://l.example', 'A lamp.', 'Warm light.', '2026-01-04 08:00:00')");
  db->execute("INSERT INTO tags (id, name, display_name) VALUES ('t1', 'focus', 'Focus'), ('t2', 'books', 'Books')");
  // Focus is inserted before Books, yet the reply lists "Books, Focus", so the tags are sorted and
  // not shown in insertion order.
  db->execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id) VALUES ('t1', 'read', 'r1'), ('t2', 'read', 'r1')");

  EXPECT_EQ(call_tool(*db, "get_read", {{"read_id", "r1"}}),
            "# Deep Work\n\n**Source**: a.example\n**URL**: https://a.example/x\n**Saved**: 2026-01-03\n"
            "**Folder**: Later\n\n## Summary\nFocus.\n\n## Your Notes\nMy *take*\n\n**Tags**: Books, Focus");
  EXPECT_EQ(call_tool(*db, "get_read", {{"read_id", "r2"}}), "This read was deleted.");
  // This find has no folder and no tags, so the exact text also proves that those lines are left
  // out when empty.
  EXPECT_EQ(call_tool(*db, "get_find", {{"find_id", "d1"}}),
            "# Lamp\n\n**URL**: https://l.example\n**Saved**: 2026-01-04\n\n## Description\nA lamp.\n\n"
            "## Why It's Interesting\nWarm light.");
  EXPECT_EQ(call_tool(*db, "get_find", {{"find_id", "nope"}}),
            "Find not found (ID: nope). It may have been deleted or the ID is incorrect.");
}

// GoogleTest builds a new fixture object for each test, so each starts with its own empty database
// and the row counts below need no allowance for other tests.
class CreateNote : public ::testing::Test {
 protected:
  std::string create(const json& arguments) { return call_tool(*db, "create_note", arguments); }
  // The marker is 11 characters long, so the id starts at that offset and runs for 21 characters.
  // A reply without the marker, such as a refusal, gives an empty string.
  std::string id_in(const std::string& reply) {
    const auto at = reply.find("- **ID**: `");
    return at == std::string::npos ? "" : reply.substr(at + 11, 21);
  }
  // The column name is joined into the SQL because a placeholder can only stand for a value, so
  // pass literals only. The row must exist, as the result is used unchecked; a NULL column comes
  // back as an empty optional.
  std::optional<std::string> stored(const std::string& id, const std::string& column) {
    return db->query_one("SELECT " + column + " AS v FROM notes WHERE id = ?", {id})->text("v");
  }

  MigratedDatabase db;
};

// 2026-02-30 has the right shape but is not a day in the calendar, and 2026-1-5 is a real day
// without the zero padding. Both must be refused, so neither a pattern nor a lenient parser would
// be enough.
TEST_F(CreateNote, RefusesBadDatesAndEmptyTextStoringNothing) {
  for (const char* date : {"2026-02-30", "2026-13-01", "5 May", "2026-1-5"}) {
    EXPECT_EQ(create({{"text", "Hi"}, {"date", date}}), "Invalid date format: " + std::string(date) + ". Please use YYYY-MM-DD.");
  }
  EXPECT_EQ(create({{"text", " \n "}}), "Please provide text content for the note.");
  // One count at the end covers all the refused calls above: had any of them stored a note, it
  // would not be zero.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(CreateNote, StoresTheNoteWithFolderSourceAndIndexRow) {
  // The two folders differ only in case and kind. Storing f1 for "WORK" therefore needs a match
  // that ignores case and also looks at the entity type.
  db->execute("INSERT INTO folders (id, name, entity_type) VALUES ('f1', 'Work', 'note'), ('f2', 'work', 'read')");
  const auto reply = create({{"text", "Quarterly zebra review\nSecond line"}, {"folder", "WORK"}, {"date", "2026-03-01"}});
  const auto id = id_in(reply);
  // The folder is shown as the caller typed it, "WORK", not as stored, "Work". With no title
  // given, the first line of the text becomes the title.
  EXPECT_EQ(reply, "**Note created successfully**\n\n- **Title**: Quarterly zebra review\n- **Date**: 2026-03-01\n"
                   "- **ID**: `" + id + "`\n- **Folder**: WORK\n\nView in Zoral: **Notes → 2026-03-01**");
  EXPECT_EQ(stored(id, "folder_id"), "f1");
  EXPECT_EQ(stored(id, "source"), "mcp:tester");
  // Each line of plain text becomes a paragraph of its own.
  EXPECT_EQ(stored(id, "text"), "<p>Quarterly zebra review</p>\n<p>Second line</p>");
  EXPECT_EQ(stored(id, "date"), "2026-03-01");
  EXPECT_TRUE(stored(id, "updated_at").has_value());  // the schema's trigger, which graph polling reads
  // Both columns must hold the same moment, so two separate readings of the clock could make this
  // fail.
  EXPECT_EQ(stored(id, "timestamp"), stored(id, "created_at"));

  // Nothing syncs the index between the two calls, so the note must already be searchable when
  // create_note returns.
  const auto found = call_tool(*db, "search", {{"query", "zebra"}});
  EXPECT_TRUE(has(found, "`" + id + "`")) << found;

  // An unknown folder does not stop the note: it is saved with a NULL folder_id, and the reply
  // says so.
  const auto unknown = create({{"text", "x"}, {"folder", "Nope"}});
  EXPECT_TRUE(has(unknown, "- **Folder**: _Nope_ (not found, saved without folder)")) << unknown;
  EXPECT_FALSE(stored(id_in(unknown), "folder_id").has_value());
}

// Cy Gone is in the people table but deleted, so a mention of him must be treated like one of a
// stranger.
TEST_F(CreateNote, LinksKnownMentionsOnly) {
  db->execute("INSERT INTO people (id, name) VALUES ('p1', 'Ann Lee'), ('p2', 'Cy Gone')");
  db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'p2'");
  struct MentionCase {
    const char* text;
    const char* line;
    std::int64_t links;
  };
  // In the first case Bob Stone is unknown, but the reply names only Ann Lee: unlinked mentions
  // are reported only when nobody could be linked, as in the second case. Ann Lee also gets one
  // link, not two, although her name appears twice after an "@".
  const MentionCase cases[] = {
      {"Met @ann lee? no: @Ann Lee and @Bob Stone", "- **People linked**: Ann Lee", 1},
      {"Call @Bob Stone\nand @Cy Gone", "- **Mentions not linked**: Bob Stone, Cy Gone (people not found)", 0},
      {"Lunch with @Ann\nLee today", "- **People linked**: Ann Lee", 1},  // the name runs across the line break
  };
  for (const auto& c : cases) {
    const auto reply = create({{"text", c.text}});
    // Adding the blank line and "View" makes the expected line the last one before the closing
    // text, so an extra name or a second mentions line would fail.
    EXPECT_TRUE(has(reply, std::string(c.line) + "\n\nView")) << c.text << "\n" << reply;
    EXPECT_FALSE(has(reply, "People linked") && has(reply, "Mentions not linked")) << reply;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM note_people WHERE note_id = ?", {id_in(reply)}), c.links) << c.text;
  }
}

// The third title keeps 53 characters and adds three dots, 56 in all; with " sixty" it would be
// 62, past sixty. The fourth has no space to go back to and is cut inside the word. Lines holding
// nothing but markup leave no title, so the last case uses the fallback.
TEST_F(CreateNote, GeneratesTitles) {
  const std::pair<const char*, const char*> cases[] = {
      {"# Launch plan\n\nDetails", "Launch plan"},
      {"**Bold** start <b>x</b>\nmore", "Bold start x"},
      {"A very long first line that keeps going well past the sixty character mark",
       "A very long first line that keeps going well past the..."},
      {"Averyveryveryveryveryveryveryveryveryveryveryveryveryveryverylongword", "Averyveryveryveryveryveryveryveryveryveryveryveryveryvery..."},
      {"###\n**", "Note from Claude"},
  };
  for (const auto& [text, title] : cases) {
    // The line break after the title makes the check exact at its end, so a title that ran on
    // would not match.
    EXPECT_TRUE(has(create({{"text", text}}), std::string("- **Title**: ") + title + "\n")) << text;
  }
  EXPECT_TRUE(has(create({{"text", "x"}, {"title", "  Given  "}}), "- **Title**: Given\n"));
}

// BEGIN IMMEDIATE takes SQLite's write lock at once, before any write, so the second connection
// blocks create_note without changing a row itself.
TEST_F(CreateNote, FailsWholeWhenTheWriteLockIsHeld) {
  auto other = db.connect();
  other->execute("BEGIN IMMEDIATE");
  // The short timeout, in milliseconds, makes the blocked call give up quickly instead of waiting
  // for a lock that this same thread releases only afterwards.
  db->raw().setBusyTimeout(50);
  const auto reply = create({{"text", "Blocked"}});
  other->execute("ROLLBACK");
  EXPECT_TRUE(reply.starts_with("Failed to create note: ")) << reply;
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes"), 0);
  // The index is checked as well as the table, since a failed call must not leave a search row for
  // a note that does not exist.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes_fts"), 0);
}

// HOME points to a temporary directory during each test, so "~/" paths lead to files the test
// wrote. The variable belongs to the whole process, so the destructor has to put it back for later
// tests.
class CreateNoteFromFile : public ::testing::Test {
 protected:
  // The old value is copied into a string before the constructor body runs, because setenv may
  // invalidate the pointer that getenv returned.
  CreateNoteFromFile() : saved_home_(std::getenv("HOME") ? std::getenv("HOME") : "") { setenv("HOME", home.path().c_str(), 1); }
  ~CreateNoteFromFile() override { setenv("HOME", saved_home_.c_str(), 1); }

  // Binary mode keeps the bytes as given, which the line ending and encoding tests need. The
  // temporary stream closes at the end of its statement, so the content is written before the path
  // is returned.
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = home / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string import(const std::string& path) { return call_tool(*db, "create_note_from_file", {{"file_path", path}}); }

  TempDir home;
  MigratedDatabase db;

 private:
  std::string saved_home_;
};

// The title comes from the file name with "-" and "_" turned into spaces, even though the file has
// a heading of its own, "Goals". The 16 bytes are 7 for the heading line, 2 line breaks and 7 for
// "Ship it".
TEST_F(CreateNoteFromFile, ImportsAllowedFiles) {
  write("plans/launch-plan_final.md", "# Goals\n\nShip it");
  const auto reply = import("~/plans/launch-plan_final.md");
  EXPECT_TRUE(has(reply, "- **Title**: launch plan final\n")) << reply;
  EXPECT_TRUE(reply.ends_with("- **Source file**: `launch-plan_final.md` (16 bytes)")) << reply;

  // The extension is compared without regard to case.
  write("UPPER.MD", "x");
  EXPECT_TRUE(import((home / "UPPER.MD").string()).starts_with("**Note created successfully**"));

  write("big.txt", std::string(12345, 'a'));
  EXPECT_TRUE(import((home / "big.txt").string()).ends_with("(12,345 bytes)"));

  // A Windows line ending and a lone carriage return must each count as one line break, giving
  // three paragraphs with no empty one between them.
  write("crlf.txt", "one\r\ntwo\rthree");
  const auto crlf = import((home / "crlf.txt").string());
  // The first backtick in the reply opens the id; the one around the source file name comes later.
  const auto id = crlf.substr(crlf.find("`") + 1, 21);
  EXPECT_EQ(db->query_one("SELECT text FROM notes WHERE id = ?", {id})->text("text"),
            "<p>one</p>\n<p>two</p>\n<p>three</p>");
}

TEST_F(CreateNoteFromFile, RefusesWhatItMustNotRead) {
  write("report.pdf", "%PDF");
  write("blank.md", "\n  \n\t\n");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The space after them also ends the hex
  // escape, which would otherwise take in the "b" of "bytes".
  write("broken.md", "ok \xff\xfe bytes");
  write("id_rsa.key", "secret");
  // The link has an allowed extension but its target does not. The expected message names ".key",
  // so the extension must be taken from the resolved path.
  std::filesystem::create_symlink(home / "id_rsa.key", home / "notes.md");
  // Opening a pipe for reading normally blocks until a writer appears, so it has to be refused
  // before it is opened, or the test would hang.
  ASSERT_EQ(mkfifo((home / "pipe.md").c_str(), 0600), 0);
  const auto large = write("large.md", "");
  // 32 MiB is 33,554,432 bytes, so this file is one byte over the limit, the smallest size that
  // must be refused.
  std::filesystem::resize_file(large, 32 * 1024 * 1024 + 1);  // sparse: nothing is written

  const std::string supported = ". Supported: .htm, .html, .markdown, .md, .txt";
  // README is never created, yet the answer is about its type, so the extension is checked before
  // the file is looked for. The pipe is reported by its canonical path, which differs from the
  // given one if the temporary directory lies behind a link.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Please provide a file_path."},
      {(home / "report.pdf").string(), "Unsupported file type: .pdf" + supported},
      {(home / "README").string(), "Unsupported file type: " + supported},
      {(home / "blank.md").string(), "File is empty."},
      {(home / "notes.md").string(), "Unsupported file type: .key" + supported},
      {"notes.md", "Please provide an absolute file_path."},
      {"~other/notes.md", "Please provide an absolute file_path."},
      {(home / "missing.md").string(), "File not found: " + (home / "missing.md").string()},
      {(home / "pipe.md").string(), "File not found: " + std::filesystem::canonical(home / "pipe.md").string()},
      {(home / "large.md").string(), "File is too large: 33,554,433 bytes (the limit is 32 MiB)."},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(import(path), expected) << path;
  EXPECT_TRUE(import((home / "broken.md").string()).starts_with("Failed to read file: ")) << import((home / "broken.md").string());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes"), 0);
}

}  // namespace
}  // namespace zoral::test
