// Stores searchable items for the search tests, each with its full-text row.
#include "support/search_store.hpp"

#include "services/index/fts.hpp"

namespace zoral::test {
namespace {

// A null pointer becomes an empty Value while a blank string stays text, so an argument the test
// leaves out is stored differently from an empty one.
database::Value or_null(const char* text) { return text ? database::Value(text) : database::Value(); }

}  // namespace

void SearchStore::note(const std::string& id, const std::string& text, const std::string& day, const char* folder_id,
                       const char* title) {
  db->execute("INSERT INTO notes (id, text, title, folder_id, date, timestamp) VALUES (?, ?, ?, ?, ?, ?)",
              {id, text, or_null(title), or_null(folder_id), day, day + "T09:00:00+00:00"});
  // Is handed only the id, so the row must already be inserted for its text to be found.
  services::index::sync_note_fts(*db, id);
}

void SearchStore::read(const std::string& id, const std::string& title, const std::string& day, const char* domain,
                       const char* folder_id) {
  // The url is built from the id, so reads with different ids never share one.
  db->execute(
      "INSERT INTO reads (id, url, title, source_domain, folder_id, date_added, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, "https://example.com/" + id, title, or_null(domain), or_null(folder_id), day, day + "T08:00:00+00:00"});
  services::index::sync_read_fts(*db, id);
}

void SearchStore::person(const std::string& id, const std::string& name) {
  db->execute("INSERT INTO people (id, name, created_at) VALUES (?, ?, '2026-01-01 10:00:00')", {id, name});
  services::index::sync_person_fts(*db, id);
}

void SearchStore::folder(const std::string& id, const std::string& name, const std::string& type) {
  db->execute("INSERT INTO folders (id, name, entity_type) VALUES (?, ?, ?)", {id, name, type});
}

void SearchStore::tag(const std::string& type, const std::string& id, const std::string& name) {
  // The id is derived from the name and OR IGNORE keeps an existing row, so one tag can go on
  // several items: "work" on two notes gives one t-work row and two entity_tags rows.
  db->execute("INSERT OR IGNORE INTO tags (id, name, display_name) VALUES (?, ?, ?)", {"t-" + name, name, name});
  db->execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id) VALUES (?, ?, ?)", {"t-" + name, type, id});
}

void SearchStore::ai_tag(const std::string& type, const std::string& id, const std::string& tag) {
  // Runs on every call and changes nothing once the table exists. UNIQUE covers type, id and tag
  // together, so the plain INSERT below fails if one item is given the same tag twice.
  db->exec_script(
      "CREATE TABLE IF NOT EXISTS ai_tags (id INTEGER PRIMARY KEY, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL,"
      " tag TEXT NOT NULL, created_at TEXT DEFAULT CURRENT_TIMESTAMP, UNIQUE (entity_type, entity_id, tag))");
  db->execute("INSERT INTO ai_tags (entity_type, entity_id, tag) VALUES (?, ?, ?)", {type, id, tag});
}

std::vector<std::string> SearchStore::ids(const std::vector<models::search::SearchResultItem>& items) {
  std::vector<std::string> result;
  // Keeps the order and any duplicates of the results, so a test can compare ranking as well as
  // membership.
  for (const auto& item : items) result.push_back(item.id);
  return result;
}

}  // namespace zoral::test
