// The store that the device sync benchmarks generate: notes with tags and mentions, tasks with
// subtasks, people with contacts and reads, and the same rows written by plain INSERTs in one
// transaction as the baseline that applying them is measured against. Bench programs only.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_store.hpp"
#include "config/resources.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "sync/item_format.hpp"

namespace zoral::bench {

using SyncItems = std::vector<std::pair<std::string, std::string>>;  // (type, id) in dependency order

// fill_source, seed_tags and direct_inserts all create tag-0 to tag-29 from this count, so a tag
// linked in one store exists in the others.
inline constexpr int kTags = 30;

// Opens the database at path and brings its schema up to date from the project's migrations
// folder; the caller owns the connection.
inline std::unique_ptr<zoral::database::Connection> migrated(const std::filesystem::path& path) {
  auto connection = zoral::database::open_connection(path);
  zoral::database::run_migrations(*connection, zoral::config::project_root() / "migrations");
  return connection;
}

// Row names depend only on prefix and index, id("note-", 7) being note-7, so child rows can refer
// to parents by arithmetic and separate stores get matching keys.
inline std::string id(const char* prefix, int i) { return prefix + std::to_string(i); }

// How many items of each kind fill_source writes, settable from the command line.
struct StoreSizes {
  // The defaults add up to 10,000 items; contacts, mentions, subtasks and tag links come on top,
  // as fixed multiples of these counts.
  int notes = 4000, tasks = 3000, people = 2000, reads = 1000;

  // The options write straight into these fields, so the object has to live until the command line
  // is parsed.
  void add_options(CLI::App& app) {
    app.add_option("--notes", notes);
    app.add_option("--tasks", tasks);
    app.add_option("--people", people);
    app.add_option("--reads", reads);
  }
};

// Fills a migrated, empty store with fully determined rows and returns the keys of its items; tags
// are left out of that list. people must be above zero when notes is, because mentions take the
// note number modulo people.
inline SyncItems fill_source(zoral::database::Connection& connection, const StoreSizes& sizes) {
  // Bound by position to the fields of StoreSizes, all int, so reordering those fields would swap
  // counts without a compile error.
  const auto [notes, tasks, people, reads] = sizes;
  SQLite::Database& db = connection.raw();
  // One transaction spares a commit per row; an exception before the commit rolls all of it back.
  SQLite::Transaction transaction(db);
  const char* stamp = "2026-01-06T10:00:00.000Z";
  insert_rows(db, "INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)", kTags, [](auto& s, int i) {
    s.bind(1, id("tag-", i));
    s.bind(2, id("topic-", i));
    s.bind(3, id("Topic ", i));
  });
  insert_rows(db, "INSERT INTO people (id, name, company, role, notes, created_at, updated_at) VALUES (?, ?, 'Acme', 'Engineer', 'Met at work', ?, ?)",
              people, [&](auto& s, int i) {
                s.bind(1, id("person-", i));
                s.bind(2, id("Person ", i));
                s.bind(3, stamp);
                s.bind(4, stamp);
              });
  insert_rows(db, "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary) VALUES (?, ?, ?, ?, ?)",
              people * 2, [](auto& s, int i) {
                s.bind(1, id("contact-", i));
                // Two contacts per person: rows 6 and 7 both go to person-3, the even one as email
                // person@6, the odd one as phone +1 555 7.
                s.bind(2, id("person-", i / 2));
                s.bind(3, i % 2 ? "phone" : "email");
                s.bind(4, (i % 2 ? "+1 555 " : "person@") + std::to_string(i));
                s.bind(5, 1);
              });
  insert_rows(db, "INSERT INTO notes (id, title, text, source, created_at, updated_at) VALUES (?, ?, ?, 'manual', ?, ?)",
              notes, [&](auto& s, int i) {
                s.bind(1, id("note-", i));
                s.bind(2, id("Meeting notes ", i));
                // The markup names person i % people, the same person that the first note_people
                // row of this note gets below.
                s.bind(3, "<p>Talked with <span class=\"mention\" data-type=\"mention\" data-id=\"person-" +
                              std::to_string(i % people) + "\" data-label=\"Person\">@Person</span> about the plan " +
                              std::to_string(i) + " and what comes next for the team.</p>");
                s.bind(4, stamp);
                s.bind(5, stamp);
              });
  insert_rows(db, "INSERT INTO note_people (id, note_id, person_id, mention_text) VALUES (?, ?, ?, '@Person')",
              notes * 2, [&](auto& s, int i) {
                s.bind(1, id("mention-", i));
                s.bind(2, id("note-", i / 2));
                // Row 2k links note k to the person named in its text, row 2k + 1 to the one seven
                // further on, wrapping at people. Row 9 gives note-4 and, with 2,000 people, (4 +
                // 7) % 2000 = 11, so person-11.
                s.bind(3, id("person-", (i / 2 + i % 2 * 7) % people));
              });
  insert_rows(db, "INSERT INTO tasks (id, text, description, priority, created_at, updated_at) VALUES (?, ?, 'Details', 'high', ?, ?)",
              tasks, [&](auto& s, int i) {
                s.bind(1, id("task-", i));
                s.bind(2, id("Follow up ", i));
                s.bind(3, stamp);
                s.bind(4, stamp);
              });
  insert_rows(db, "INSERT INTO subtasks (id, task_id, text, sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
              tasks * 4, [&](auto& s, int i) {
                s.bind(1, id("subtask-", i));
                // Four subtasks per task, numbered 0 to 3: row 14 is Step 2 of task-3.
                s.bind(2, id("task-", i / 4));
                s.bind(3, id("Step ", i % 4));
                s.bind(4, i % 4);
                s.bind(5, stamp);
                s.bind(6, stamp);
              });
  insert_rows(db, "INSERT INTO reads (id, url, title, source_domain, notes, summary, read_status, created_at, updated_at) VALUES (?, ?, ?, 'example.test', 'Worth it', 'A summary', 'unread', ?, ?)",
              reads, [&](auto& s, int i) {
                s.bind(1, id("read-", i));
                s.bind(2, "https://example.test/" + std::to_string(i));
                s.bind(3, id("Article ", i));
                s.bind(4, stamp);
                s.bind(5, stamp);
              });
  insert_rows(db, "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES (?, ?, 'note', ?)", notes * 3,
              [](auto& s, int i) {
                s.bind(1, id("link-", i));
                // Three tags per note at offsets 0, 11 and 22, which stay distinct modulo 30. Row
                // 59 is the third tag of note-19: (19 + 22) % 30 = 11, so tag-11.
                s.bind(2, id("tag-", (i / 3 + i % 3 * 11) % kTags));
                s.bind(3, id("note-", i / 3));
              });
  transaction.commit();

  // People come before notes because the notes mention them, so applying in this order has each
  // mentioned person written first.
  SyncItems items;
  for (int i = 0; i < people; ++i) items.emplace_back("person", id("person-", i));
  for (int i = 0; i < notes; ++i) items.emplace_back("note", id("note-", i));
  for (int i = 0; i < reads; ++i) items.emplace_back("read", id("read-", i));
  for (int i = 0; i < tasks; ++i) items.emplace_back("task", id("task-", i));
  return items;
}

// The tags of fill_source, which a store that items are applied to holds already.
inline void seed_tags(zoral::database::Connection& connection) {
  // Grouped into one commit; ids and names have to stay equal to those in fill_source, or tag
  // names carried by the items would not match these rows.
  zoral::database::Transaction tags(connection);
  for (int i = 0; i < kTags; ++i)
    connection.execute("INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)",
                       {id("tag-", i), id("topic-", i), id("Topic ", i)});
  tags.commit();
}

// The same rows written by plain INSERTs, prepared once, in one transaction.
inline double direct_inserts(zoral::database::Connection& target, const std::vector<zoral::sync::Blob>& blobs) {
  // Returns the elapsed milliseconds. The target must be migrated but not seeded, since the tags
  // are inserted here too.
  SQLite::Database& db = target.raw();
  // The clock covers preparing the statements and the final commit as well as the inserts.
  const auto start = std::chrono::steady_clock::now();
  SQLite::Transaction transaction(db);
  SQLite::Statement tag(db, "INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)");
  for (int i = 0; i < kTags; ++i) {
    tag.bind(1, id("tag-", i));
    tag.bind(2, id("topic-", i));
    tag.bind(3, id("Topic ", i));
    tag.exec();
    tag.reset();
  }
  SQLite::Statement person(db, "INSERT INTO people (id, name, company, role, notes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement contact(db, "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary) VALUES (?, ?, ?, ?, 1)");
  SQLite::Statement note(db, "INSERT INTO notes (id, title, text, source, is_pinned, created_at, updated_at, date, timestamp) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?)");
  // The tag is looked up by name for each link, since the loop below has only names to bind; an
  // unknown name would make tag_id NULL.
  SQLite::Statement link(db, "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES (?, (SELECT id FROM tags WHERE name = ?), ?, ?)");
  SQLite::Statement mention(db, "INSERT INTO note_people (id, note_id, person_id, mention_text) VALUES (?, ?, ?, ?)");
  SQLite::Statement task(db, "INSERT INTO tasks (id, text, description, priority, is_completed, is_current, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 1, ?, ?)");
  SQLite::Statement subtask(db, "INSERT INTO subtasks (id, task_id, text, sort_order, is_completed, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)");
  SQLite::Statement read(db, "INSERT INTO reads (id, url, title, source_domain, notes, summary, read_status, created_at, updated_at, date_added) VALUES (?, ?, ?, ?, ?, ?, 'unread', ?, ?, ?)");
  // last_insert_rowid() is the row of the connection's latest INSERT, so each of these three has
  // to run directly after its own parent row, before any contact, mention or link is written.
  SQLite::Statement note_fts(db, "INSERT INTO notes_fts (rowid, title, text) VALUES (last_insert_rowid(), ?, ?)");
  SQLite::Statement read_fts(db, "INSERT INTO reads_fts (rowid, title, summary, notes) VALUES (last_insert_rowid(), ?, ?, ?)");
  SQLite::Statement person_fts(db, "INSERT INTO people_fts (rowid, name, company, role, notes) VALUES (last_insert_rowid(), ?, ?, ?, ?)");
  // One counter serves contacts, mentions and links; it does not restart per blob, so ids stay
  // unique within each table.
  int n = 0;
  // A statement that has been stepped must be reset before it accepts new bindings. Reset keeps
  // the old values, so each use binds all its parameters again.
  const auto once = [](SQLite::Statement& s) {
    s.exec();
    s.reset();
  };
  for (const zoral::sync::Blob& blob : blobs) {
    const std::string key = blob["content_id"];
    const std::string created = blob["created_at"], updated = blob["updated_at"];
    // The kind is told by the keys present: email means a person, body a note, subtasks a task,
    // and anything else is taken as a read.
    if (blob.contains("email")) {
      person.bind(1, key); person.bind(2, blob["name"].get<std::string>()); person.bind(3, blob["company"].get<std::string>());
      person.bind(4, blob["role"].get<std::string>()); person.bind(5, blob["notes"].get<std::string>());
      person.bind(6, created); person.bind(7, updated); once(person);
      person_fts.bind(1, blob["name"].get<std::string>()); person_fts.bind(2, blob["company"].get<std::string>());
      person_fts.bind(3, blob["role"].get<std::string>()); person_fts.bind(4, blob["notes"].get<std::string>()); once(person_fts);
      for (const char* kind : {"email", "phone"}) {
        contact.bind(1, id("c-", n++)); contact.bind(2, key); contact.bind(3, kind);
        // Both keys must hold strings, as get throws on null; fill_source gives each person one
        // contact of each kind.
        contact.bind(4, blob[kind].get<std::string>()); once(contact);
      }
    } else if (blob.contains("body")) {
      note.bind(1, key); note.bind(2, blob["title"].get<std::string>()); note.bind(3, blob["body"].get<std::string>());
      note.bind(4, blob["source"].get<std::string>()); note.bind(5, created); note.bind(6, updated);
      // The date column takes the first ten characters of the stamp: 2026-01-06T10:00:00.000Z
      // gives 2026-01-06.
      note.bind(7, created.substr(0, 10)); note.bind(8, created); once(note);
      note_fts.bind(1, blob["title"].get<std::string>()); note_fts.bind(2, blob["body"].get<std::string>()); once(note_fts);
      for (const auto& m : blob["mentions"]) {
        mention.bind(1, id("m-", n++)); mention.bind(2, key); mention.bind(3, m["person_id"].get<std::string>());
        mention.bind(4, m["text"].get<std::string>()); once(mention);
      }
    } else if (blob.contains("subtasks")) {
      task.bind(1, key); task.bind(2, blob["title"].get<std::string>()); task.bind(3, blob["description"].get<std::string>());
      task.bind(4, blob["priority"].get<std::string>()); task.bind(5, created); task.bind(6, updated); once(task);
      for (const auto& s : blob["subtasks"]) {
        // Subtasks keep the ids from the blob instead of drawing on the counter, and both stamps
        // are those of the task.
        subtask.bind(1, s["id"].get<std::string>()); subtask.bind(2, key); subtask.bind(3, s["text"].get<std::string>());
        subtask.bind(4, s["sort_order"].get<int>()); subtask.bind(5, created); subtask.bind(6, updated); once(subtask);
      }
    } else {
      read.bind(1, key); read.bind(2, blob["url"].get<std::string>()); read.bind(3, blob["title"].get<std::string>());
      read.bind(4, blob["domain"].get<std::string>()); read.bind(5, blob["description"].get<std::string>());
      read.bind(6, blob["summary"].get<std::string>()); read.bind(7, created); read.bind(8, updated);
      read.bind(9, created.substr(0, 10)); once(read);
      read_fts.bind(1, blob["title"].get<std::string>()); read_fts.bind(2, blob["summary"].get<std::string>());
      read_fts.bind(3, blob["description"].get<std::string>()); once(read_fts);
    }
    // Same tests in the same order as the branches above; the two have to change together, or
    // links get the wrong entity_type.
    const std::string type = blob.contains("email") ? "person" : blob.contains("body") ? "note" : blob.contains("subtasks") ? "task" : "read";
    for (const auto& name : blob["tags"]) {
      // Dropping the six characters of "Topic " turns Topic 11 into 11 and then topic-11, the name
      // the sub-select looks for. A name shorter than six characters would make substr throw.
      link.bind(1, id("l-", n++)); link.bind(2, "topic-" + name.get<std::string>().substr(6)); link.bind(3, type);
      link.bind(4, key); once(link);
    }
  }
  transaction.commit();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The serializers' SELECTs, prepared once and stepped through every column, per item.
struct DirectSelects {
  // Prepares all ten statements up front, so a timed loop pays only for binding, stepping and
  // reading. They belong to db's connection and have to be destroyed before it closes.
  explicit DirectSelects(SQLite::Database& db)
      : note(db, "SELECT * FROM notes WHERE id = ?"),
        read(db, "SELECT * FROM reads WHERE id = ?"),
        task(db, "SELECT * FROM tasks WHERE id = ?"),
        person(db, "SELECT * FROM people WHERE id = ?"),
        tags(db, "SELECT t.display_name FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id"
                 " WHERE et.entity_id = ? AND et.entity_type = ? ORDER BY et.rowid"),
        mentions(db, "SELECT mention_text, person_id FROM note_people WHERE note_id = ? ORDER BY rowid"),
        references(db, "SELECT mention_text, target_note_id FROM note_links WHERE source_note_id = ? ORDER BY rowid"),
        subtasks(db, "SELECT id, text, due_date, is_completed, completed_at, sort_order FROM subtasks WHERE task_id = ?"
                     " ORDER BY sort_order, rowid"),
        contacts(db, "SELECT contact_type, contact_value, is_primary FROM people_contacts WHERE person_id = ?"
                     " AND contact_type IN ('email', 'phone') ORDER BY rowid"),
        google(db, "SELECT google_resource_name FROM google_contacts WHERE linked_person_id = ? ORDER BY rowid LIMIT 1") {}

  // Binds the key, and the type where the statement has a second parameter, then reads the result
  // to its end. The byte total gives the caller something to print, so the reads have a visible
  // use; a key without rows gives 0.
  std::size_t run(SQLite::Statement& statement, const std::string& key, const char* type = nullptr) {
    // The previous run left the statement stepped to its end, and binding fails until it is reset.
    statement.reset();
    statement.bind(1, key);
    if (type) statement.bind(2, type);
    std::size_t bytes = 0;
    // Turning each column into a string fetches the value itself instead of just stepping past the
    // row; a NULL column adds 0 bytes.
    while (statement.executeStep())
      for (int c = 0; c < statement.getColumnCount(); ++c) bytes += statement.getColumn(c).getString().size();
    return bytes;
  }

  // The item's row and its extras.
  std::size_t item(const std::string& type, const std::string& key) {
    if (type == "note") return run(note, key) + extras(type, key);
    if (type == "read") return run(read, key) + extras(type, key);
    if (type == "task") return run(task, key) + extras(type, key);
    // Any type other than note, read or task is treated as a person.
    return run(person, key) + extras(type, key);
  }

  // The extras of an item whose row was read already (tags, mentions, references, subtasks,
  // contacts, Google contact).
  std::size_t extras(const std::string& type, const std::string& key) {
    // The tags statement serves all four kinds, so it also needs the type to filter on; the others
    // find their rows by key alone.
    if (type == "note") return run(tags, key, "note") + run(mentions, key) + run(references, key);
    if (type == "read") return run(tags, key, "read");
    if (type == "task") return run(tags, key, "task") + run(subtasks, key);
    return run(contacts, key) + run(google, key) + run(tags, key, "person");
  }

  SQLite::Statement note, read, task, person, tags, mentions, references, subtasks, contacts, google;
};

}  // namespace zoral::bench
