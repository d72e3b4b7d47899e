// A mixed store for the sync benchmarks (people with contacts, notes with tags and mentions,
// tasks with subtasks, reads) and the serializers' SELECTs run directly on SQLite, the baseline
// the sync bars are measured against. Bench programs only.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_store.hpp"
#include "database/connection.hpp"

namespace zoral::bench {

using SyncItems = std::vector<std::pair<std::string, std::string>>;  // (type, id) in dependency order

inline constexpr int kSyncTags = 30;

inline std::string id(const char* prefix, int i) { return prefix + std::to_string(i); }

inline SyncItems fill_sync_source(zoral::database::Connection& connection, int notes, int tasks, int people, int reads) {
  SQLite::Database& db = connection.raw();
  SQLite::Transaction transaction(db);
  const char* stamp = "2026-01-06T10:00:00.000Z";
  insert_rows(db, "INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)", kSyncTags, [](auto& s, int i) {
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
                s.bind(2, id("person-", i / 2));
                s.bind(3, i % 2 ? "phone" : "email");
                s.bind(4, (i % 2 ? "+1 555 " : "person@") + std::to_string(i));
                s.bind(5, 1);
              });
  insert_rows(db, "INSERT INTO notes (id, title, text, source, created_at, updated_at) VALUES (?, ?, ?, 'manual', ?, ?)",
              notes, [&](auto& s, int i) {
                s.bind(1, id("note-", i));
                s.bind(2, id("Meeting notes ", i));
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
                s.bind(2, id("tag-", (i / 3 + i % 3 * 11) % kSyncTags));
                s.bind(3, id("note-", i / 3));
              });
  transaction.commit();

  SyncItems items;
  for (int i = 0; i < people; ++i) items.emplace_back("person", id("person-", i));
  for (int i = 0; i < notes; ++i) items.emplace_back("note", id("note-", i));
  for (int i = 0; i < reads; ++i) items.emplace_back("read", id("read-", i));
  for (int i = 0; i < tasks; ++i) items.emplace_back("task", id("task-", i));
  return items;
}

// The serializers' SELECTs, prepared once and stepped through every column, per item.
struct DirectSelects {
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

  std::size_t run(SQLite::Statement& statement, const std::string& key, const char* type = nullptr) {
    statement.reset();
    statement.bind(1, key);
    if (type) statement.bind(2, type);
    std::size_t bytes = 0;
    while (statement.executeStep())
      for (int c = 0; c < statement.getColumnCount(); ++c) bytes += statement.getColumn(c).getString().size();
    return bytes;
  }

  // The item's row and its extras.
  std::size_t item(const std::string& type, const std::string& key) {
    if (type == "note") return run(note, key) + extras(type, key);
    if (type == "read") return run(read, key) + extras(type, key);
    if (type == "task") return run(task, key) + extras(type, key);
    return run(person, key) + extras(type, key);
  }

  // The extras of an item whose row was read already (tags, mentions, references, subtasks,
  // contacts, Google contact).
  std::size_t extras(const std::string& type, const std::string& key) {
    if (type == "note") return run(tags, key, "note") + run(mentions, key) + run(references, key);
    if (type == "read") return run(tags, key, "read");
    if (type == "task") return run(tags, key, "task") + run(subtasks, key);
    return run(contacts, key) + run(google, key) + run(tags, key, "person");
  }

  SQLite::Statement note, read, task, person, tags, mentions, references, subtasks, contacts, google;
};

}  // namespace zoral::bench
