// Sample content: one transaction seeds everything and stamps the onboarding row, so a failed or
// concurrent seeding never leaves half a set or a second one.
#include "services/shell/preview_items.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/resources.hpp"
#include "data/preview_items.hpp"
#include "log/log.hpp"
#include "services/shell/onboarding.hpp"
#include "utils/ids.hpp"

namespace zoral::services::shell::preview_items {
namespace {

using database::Connection;
using nlohmann::ordered_json;

auto preview_items_logger() { return log::get("zoral.onboarding"); }

// The only mark that tells sample rows from the user's own: the inserts write it, and clearing,
// status and listing select by it. If its text changed, rows seeded earlier would no longer be
// found.
const std::string kSource(data::PREVIEW_SOURCE);

// Sample rows carry a whole day as their moment, at noon, without an offset.
std::string noon_of(std::string_view date) { return std::string(date) + "T12:00:00"; }

// The 13 columns take 11 parameters because the two statuses are literals in the middle of the
// list. Title and summary are bound twice, the second time as og_title and og_description.
void insert_read(Connection& conn, const data::PreviewRead& read) {
  conn.execute(
      "INSERT INTO reads (id, url, title, source_domain, summary, date_added, source, created_at, read_status, "
      "extraction_status, og_image, og_title, og_description) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'unread', 'metadata_only', ?, ?, ?)",
      {utils::new_id(), read.url, read.title, read.domain, read.summary, read.date_added, kSource,
       noon_of(read.date_added), read.og_image, read.title, read.summary});
}

// The parameters follow the column list by position, so the source comes before the domain here. A
// new column has to be added at the same place in both lists.
void insert_find(Connection& conn, const data::PreviewFind& find) {
  conn.execute(
      "INSERT INTO finds (id, name, url, description, category, status, date_added, source, source_domain, "
      "created_at, og_image) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {utils::new_id(), find.name, find.url, find.description, find.category, find.status, find.date_added, kSource,
       find.domain, noon_of(find.date_added), find.og_image});
}

// The text is passed in because it comes from a file and not from the sample data. `timestamp` and
// `created_at` both get noon of the note's date.
void insert_note(Connection& conn, const data::PreviewNote& note, const std::string& text) {
  conn.execute(
      "INSERT INTO notes (id, text, title, date, timestamp, type, source, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {utils::new_id(), text, note.title, note.date, noon_of(note.date), note.type, kSource, noon_of(note.date)});
}

// The query must name its column `value`. A missing row and a NULL column both come back as
// nothing.
std::optional<std::string> state_time(Connection& conn, const char* column_query) {
  auto row = conn.query_one(column_query);
  return row ? (*row)["value"].as_optional_text() : std::nullopt;
}

// This time doubles as the "already seeded" flag. Clearing does not reset it, so cleared samples
// are not seeded again.
std::optional<std::string> seeded_at(Connection& conn) {
  return state_time(conn, "SELECT preview_items_seeded_at AS value FROM onboarding_state WHERE id = 1");
}

std::optional<std::string> cleared_at(Connection& conn) {
  return state_time(conn, "SELECT preview_items_cleared_at AS value FROM onboarding_state WHERE id = 1");
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  // A default-built ordered_json is JSON null, so the key stays in the reply even without a time.
  return text ? ordered_json(*text) : ordered_json();
}

ordered_json rows_to_json(const std::vector<database::Row>& rows) {
  // Made an array explicitly, so that no rows gives [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& row : rows) {
    ordered_json item;
    for (const auto& [column, value] : row) {
      // Each value keeps its SQL type in the JSON. Whatever is neither text, integer nor double,
      // such as NULL, becomes null.
      if (value.is_text())
        item[column] = value.as_text();
      else if (value.is_int())
        item[column] = value.as_int();
      else if (value.is_double())
        item[column] = value.as_double();
      else
        item[column] = nullptr;
    }
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

std::string load_welcome_note(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    std::ifstream file(path, std::ios::binary);
    // The first path that opens wins, even when the file is empty; the fallback is used only if
    // none opens.
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  preview_items_logger()->warn("Could not find {}, using fallback content", data::kWelcomeNotePath);
  return std::string(data::kWelcomeNoteFallback);
}

std::vector<std::filesystem::path> welcome_note_paths() {
  // Order matters: a copy under the working directory takes precedence over the resource one.
  return {std::filesystem::current_path() / data::kWelcomeNotePath, config::get_resource_path(data::kWelcomeNotePath)};
}

ordered_json seed_preview_items(Connection& conn) {
  // The stamp further down is an UPDATE of row 1. Without the row it would change nothing, and the
  // next call would seed a second set.
  onboarding::ensure_state_row(conn);
  database::Transaction transaction(conn);
  // Tested inside the transaction, so the test, the inserts and the stamp belong to one unit. The
  // early return leaves without a commit, having written nothing.
  if (auto seeded = seeded_at(conn)) {
    preview_items_logger()->info("Preview items already seeded, skipping");
    return {{"status", "already_seeded"}, {"seeded_at", *seeded}};
  }
  for (const auto& read : data::PREVIEW_READS) insert_read(conn, read);
  for (const auto& find : data::PREVIEW_FINDS) insert_find(conn, find);
  // Loaded once, so every sample note gets the same text.
  const std::string text = load_welcome_note(welcome_note_paths());
  for (const auto& note : data::PREVIEW_NOTES) insert_note(conn, note, text);
  // Committed together with the rows: if an insert fails, the stamp is missing too and seeding can
  // be tried again.
  conn.execute("UPDATE onboarding_state SET preview_items_seeded_at = ? WHERE id = 1", {onboarding::utc_now_iso()});
  transaction.commit();

  // The array sizes can serve as the created counts, because each entry inserts exactly one row
  // and a failed insert throws before this point.
  const auto reads = data::PREVIEW_READS.size(), finds = data::PREVIEW_FINDS.size(), notes = data::PREVIEW_NOTES.size();
  preview_items_logger()->info("Seeded preview items: {} reads, {} finds, {} notes", reads, finds, notes);
  return {{"status", "seeded"}, {"reads_created", reads}, {"finds_created", finds}, {"notes_created", notes}};
}

ordered_json clear_preview_items(Connection& conn) {
  // Taken once, so all rows cleared by this call and the onboarding stamp carry the same time.
  const std::string now = onboarding::utc_now_iso();
  database::Transaction transaction(conn);
  // The is_deleted test keeps the deletion time of samples the user removed earlier and leaves
  // them out of the count: with one of five reads already deleted, this gives 4.
  const int reads = conn.execute("UPDATE reads SET is_deleted = 1, deleted_at = ? WHERE source = ? AND is_deleted = 0",
                                 {now, kSource});
  const int finds = conn.execute("UPDATE finds SET is_deleted = 1, deleted_at = ? WHERE source = ? AND is_deleted = 0",
                                 {now, kSource});
  const int notes = conn.execute("UPDATE notes SET is_deleted = 1, deleted_at = ? WHERE source = ? AND is_deleted = 0",
                                 {now, kSource});
  // Stamped even when no sample was left, so a second call reports three zeros and still renews
  // the time.
  conn.execute("UPDATE onboarding_state SET preview_items_cleared_at = ? WHERE id = 1", {now});
  transaction.commit();

  preview_items_logger()->info("Cleared preview items: {} reads, {} finds, {} notes", reads, finds, notes);
  return {{"status", "cleared"}, {"reads_deleted", reads}, {"finds_deleted", finds}, {"notes_deleted", notes}};
}

// ?1 stands for the same bound source in all three parts, so one parameter is enough. The LIMIT
// applies to the whole union, so one live row in any of the tables settles it.
bool has_preview_items(Connection& conn) {
  return conn
      .query_one(
          "SELECT 1 FROM reads WHERE source = ?1 AND is_deleted = 0 "
          "UNION ALL SELECT 1 FROM finds WHERE source = ?1 AND is_deleted = 0 "
          "UNION ALL SELECT 1 FROM notes WHERE source = ?1 AND is_deleted = 0 LIMIT 1",
          {kSource})
      .has_value();
}

// The three values are independent: after a clear both times are set and has_preview_items is
// false. It also turns false, with no cleared time, when the user deletes each sample by hand.
ordered_json get_preview_status(Connection& conn) {
  return {{"seeded_at", text_or_null(seeded_at(conn))},
          {"cleared_at", text_or_null(cleared_at(conn))},
          {"has_preview_items", has_preview_items(conn)}};
}

// Lists live samples only, so deleted ones disappear from the reply. Rows with equal dates have no
// fixed order among themselves, since the date is the only sort key.
ordered_json get_preview_items(Connection& conn) {
  return {
      {"reads", rows_to_json(conn.query("SELECT id, url, title, source_domain, summary, date_added, created_at, "
                                        "og_image, thumbnail_url FROM reads WHERE source = ? AND is_deleted = 0 "
                                        "ORDER BY date_added DESC",
                                        {kSource}))},
      {"finds", rows_to_json(conn.query("SELECT id, name, url, description, category, status, date_added, "
                                        "source_domain, created_at FROM finds WHERE source = ? AND is_deleted = 0 "
                                        "ORDER BY date_added DESC",
                                        {kSource}))},
      {"notes", rows_to_json(conn.query("SELECT id, title, text, date, timestamp, type, created_at FROM notes "
                                        "WHERE source = ? AND is_deleted = 0 ORDER BY date DESC",
                                        {kSource}))},
  };
}

}  // namespace zoral::services::shell::preview_items
