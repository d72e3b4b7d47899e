// Sync item format speed over 10,000 items (4,000 notes with 3 tags and 2 mentions, 3,000 tasks
// with 4 subtasks, 2,000 people with 2 contacts, 1,000 reads), each against the same statements
// run directly on SQLite in the same run. Bars: serializing at most 2x the same SELECTs plus one
// dump of each finished blob; applying into an empty store (a savepoint each, committed per 50)
// and again over the existing rows, each at most 3x the same INSERTs in one transaction.
#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/resources.hpp"
#include "sync_bench_store.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "log/log.hpp"
#include "sync/apply.hpp"
#include "sync/item_format.hpp"
#include "utils/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zoral::sync::Blob;
using zoral::bench::DirectSelects;
using zoral::bench::id;
using zoral::bench::kSyncTags;

constexpr int kBatch = 50;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::unique_ptr<zoral::database::Connection> migrated(const std::filesystem::path& path) {
  auto connection = zoral::database::open_connection(path);
  zoral::database::run_migrations(*connection, zoral::app::project_root() / "migrations");
  return connection;
}

// The same rows written by plain INSERTs, prepared once, in one transaction.
double direct_inserts(zoral::database::Connection& target, const std::vector<Blob>& blobs) {
  SQLite::Database& db = target.raw();
  const auto start = Clock::now();
  SQLite::Transaction transaction(db);
  SQLite::Statement tag(db, "INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)");
  for (int i = 0; i < kSyncTags; ++i) {
    tag.bind(1, id("tag-", i));
    tag.bind(2, id("topic-", i));
    tag.bind(3, id("Topic ", i));
    tag.exec();
    tag.reset();
  }
  SQLite::Statement person(db, "INSERT INTO people (id, name, company, role, notes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement contact(db, "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary) VALUES (?, ?, ?, ?, 1)");
  SQLite::Statement note(db, "INSERT INTO notes (id, title, text, source, is_pinned, created_at, updated_at, date, timestamp) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?)");
  SQLite::Statement link(db, "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES (?, (SELECT id FROM tags WHERE name = ?), ?, ?)");
  SQLite::Statement mention(db, "INSERT INTO note_people (id, note_id, person_id, mention_text) VALUES (?, ?, ?, ?)");
  SQLite::Statement task(db, "INSERT INTO tasks (id, text, description, priority, is_completed, is_current, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 1, ?, ?)");
  SQLite::Statement subtask(db, "INSERT INTO subtasks (id, task_id, text, sort_order, is_completed, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)");
  SQLite::Statement read(db, "INSERT INTO reads (id, url, title, source_domain, notes, summary, read_status, created_at, updated_at, date_added) VALUES (?, ?, ?, ?, ?, ?, 'unread', ?, ?, ?)");
  SQLite::Statement note_fts(db, "INSERT INTO notes_fts (rowid, title, text) VALUES (last_insert_rowid(), ?, ?)");
  SQLite::Statement read_fts(db, "INSERT INTO reads_fts (rowid, title, summary, notes) VALUES (last_insert_rowid(), ?, ?, ?)");
  SQLite::Statement person_fts(db, "INSERT INTO people_fts (rowid, name, company, role, notes) VALUES (last_insert_rowid(), ?, ?, ?, ?)");
  int n = 0;
  const auto once = [](SQLite::Statement& s) {
    s.exec();
    s.reset();
  };
  for (const Blob& blob : blobs) {
    const std::string key = blob["content_id"];
    const std::string created = blob["created_at"], updated = blob["updated_at"];
    if (blob.contains("email")) {
      person.bind(1, key); person.bind(2, blob["name"].get<std::string>()); person.bind(3, blob["company"].get<std::string>());
      person.bind(4, blob["role"].get<std::string>()); person.bind(5, blob["notes"].get<std::string>());
      person.bind(6, created); person.bind(7, updated); once(person);
      person_fts.bind(1, blob["name"].get<std::string>()); person_fts.bind(2, blob["company"].get<std::string>());
      person_fts.bind(3, blob["role"].get<std::string>()); person_fts.bind(4, blob["notes"].get<std::string>()); once(person_fts);
      for (const char* kind : {"email", "phone"}) {
        contact.bind(1, id("c-", n++)); contact.bind(2, key); contact.bind(3, kind);
        contact.bind(4, blob[kind].get<std::string>()); once(contact);
      }
    } else if (blob.contains("body")) {
      note.bind(1, key); note.bind(2, blob["title"].get<std::string>()); note.bind(3, blob["body"].get<std::string>());
      note.bind(4, blob["source"].get<std::string>()); note.bind(5, created); note.bind(6, updated);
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
    const std::string type = blob.contains("email") ? "person" : blob.contains("body") ? "note" : blob.contains("subtasks") ? "task" : "read";
    for (const auto& name : blob["tags"]) {
      link.bind(1, id("l-", n++)); link.bind(2, "topic-" + name.get<std::string>().substr(6)); link.bind(3, type);
      link.bind(4, key); once(link);
    }
  }
  transaction.commit();
  return ms_since(start);
}

double apply_all(zoral::database::Connection& target, const std::vector<Blob>& items) {
  const auto start = Clock::now();
  for (std::size_t first = 0; first < items.size(); first += kBatch) {
    zoral::database::Transaction page(target);
    for (std::size_t i = first; i < std::min(items.size(), first + kBatch); ++i) zoral::sync::apply_item(target, items[i]);
    page.commit();
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sync item format benchmark"};
  int notes = 4000, tasks = 3000, people = 2000, reads = 1000, rounds = 3;
  app.add_option("--notes", notes);
  app.add_option("--tasks", tasks);
  app.add_option("--people", people);
  app.add_option("--reads", reads);
  app.add_option("--rounds", rounds, "Alternating serialize rounds");
  CLI11_PARSE(app, argc, argv);
  zoral::log::configure();
  spdlog::set_level(spdlog::level::warn);

  const auto dir = std::filesystem::temp_directory_path() / ("zoral_sync_items_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto source = migrated(dir / "source.db");
  const zoral::bench::SyncItems items = zoral::bench::fill_sync_source(*source, notes, tasks, people, reads);

  // Serializing: our serializers and the dump, against the same SELECTs and the same dump, in
  // alternating rounds so that neither side runs on a colder cache.
  std::vector<Blob> pushed;
  std::size_t dumped = 0, read_bytes = 0;
  std::vector<double> serialize_ms, select_ms;
  std::optional<DirectSelects> selects(std::in_place, source->raw());
  for (int round = 0; round < rounds; ++round) {
    pushed.clear();
    auto start = Clock::now();
    for (const auto& [type, key] : items) {
      pushed.push_back(*zoral::sync::serialize_for_push(*source, key, type));
      dumped += zoral::utils::dump_spaced_ascii(pushed.back()["blob"]).size();
    }
    serialize_ms.push_back(ms_since(start));
    start = Clock::now();
    for (std::size_t i = 0; i < items.size(); ++i) {
      read_bytes += selects->item(items[i].first, items[i].second);
      dumped += zoral::utils::dump_spaced_ascii(pushed[i]["blob"]).size();
    }
    select_ms.push_back(ms_since(start));
  }
  std::printf("serialize %zu items: median %.0f ms; direct SELECTs + dump: median %.0f ms; ratio %.2f (bar: at most 2)\n",
              items.size(), median(serialize_ms), median(select_ms), median(serialize_ms) / median(select_ms));

  // Applying: into an empty store, then again over its rows, against plain INSERTs.
  std::vector<Blob> blobs;
  for (const auto& item : pushed) blobs.push_back(item["blob"]);
  auto direct = migrated(dir / "direct.db");
  const double insert_ms = direct_inserts(*direct, blobs);
  auto target = migrated(dir / "target.db");
  {
    zoral::database::Transaction tags(*target);
    for (int i = 0; i < kSyncTags; ++i)
      target->execute("INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)",
                      {id("tag-", i), id("topic-", i), id("Topic ", i)});
    tags.commit();
  }
  const double apply_ms = apply_all(*target, pushed);
  const double reapply_ms = apply_all(*target, pushed);
  std::printf("apply into an empty store: %.0f ms; direct INSERTs: %.0f ms; ratio %.2f (bar: at most 3)\n", apply_ms,
              insert_ms, apply_ms / insert_ms);
  std::printf("apply over the existing rows: %.0f ms; ratio %.2f (bar: at most 3)\n", reapply_ms, reapply_ms / insert_ms);
  std::printf("(%zu bytes read, %zu bytes dumped)\n", read_bytes, dumped);
  selects.reset();  // its statements before their connection
  source.reset();
  direct.reset();
  target.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
