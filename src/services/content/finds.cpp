// Finds: one transaction per write with its push and its index upkeep inside it, extraction on
// request with enrichment of full content. Touches the finds table and its full-text index.
#include "services/content/finds.hpp"

#include "database/partial_update.hpp"
#include "extractor/article.hpp"
#include "extractor/article_extractor.hpp"
#include "extractor/article_text.hpp"
#include "extractor/url.hpp"
#include "log/log.hpp"
#include "models/base.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "services/content/content_rows.hpp"
#include "services/index/fts.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;
using database::Transaction;

constexpr std::string_view kFindType = models::content_types::find.name;

auto finds_logger() { return log::get("zoral.services.finds"); }

// Queues the find's change for other devices. It belongs inside the transaction that wrote the
// row, so that the row and its push are committed together or not at all.
void push_find(Connection& connection, const std::string& find_id, std::string_view operation = sync::OP_UPSERT) {
  sync::push_change(connection, find_id, kFindType, operation);
}

// Treats "" like an absent value, for the list filters, a stored date_tried and the url to
// extract.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// An absent status equals neither literal, so changes that leave the status alone never start a
// trial.
bool starts_trial(const std::optional<std::string>& status) { return status == "tried" || status == "using"; }

// An absent field adds no write, so FindChanges can store "" in a column but cannot reset one to
// NULL. The later calls need no `database::` because the type of `writes` leads the lookup there.
// A field added to FindChanges also needs its line here, or it is silently ignored.
std::vector<database::ColumnWrite> find_column_writes(const FindChanges& changes) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_given(writes, "url", changes.url);
  add_if_given(writes, "name", changes.name);
  add_if_given(writes, "status", changes.status);
  add_if_given(writes, "summary", changes.summary);
  add_if_given(writes, "category", changes.category);
  add_if_given(writes, "icon_url", changes.icon_url);
  add_if_given(writes, "folder_id", changes.folder_id);
  add_if_given(writes, "date_tried", changes.date_tried);
  add_if_given(writes, "description", changes.description);
  add_if_given(writes, "is_favorite", changes.is_favorite);
  add_if_given(writes, "screenshot_url", changes.screenshot_url);
  add_if_given(writes, "why_interesting", changes.why_interesting);
  return writes;
}

// Tests whether a field was given, not whether it differs from the stored text. If the index gains
// a column, its field must be added here, or an update of that field alone leaves the index stale.
bool writes_indexed_column(const FindChanges& changes) {
  return changes.name || changes.summary || changes.description || changes.why_interesting;
}

// The page's text and metadata, graded the way finds are: no telemetry here, the fetches
// report their own failures.
struct FindExtraction {
  // Empty when nothing was extracted or when the text was a cookie banner.
  std::optional<std::string> content;
  extractor::ExtractedMetadata metadata;
  // "full", "metadata_only" or "failed"; only "full" leads to enrichment.
  std::string status;
};

// Takes no connection, so the two blocking extractions run without a transaction held open for
// them.
FindExtraction extract_page(const std::string& url) {
  FindExtraction extraction;
  extraction.content = extractor::extract_raw_text(url);
  extraction.metadata = extractor::extract_metadata_only(url);
  if (extraction.content && extractor::is_cookie_banner_content(*extraction.content)) {
    finds_logger()->info("Cookie banner detected for {}, discarding extracted content",
                   extractor::url_without_credentials(url));
    // Only the text is dropped. The metadata stays, so such a page can still be graded
    // "metadata_only".
    extraction.content.reset();
  }
  const auto& metadata = extraction.metadata;
  // The length is taken in code points of the trimmed text and must exceed the threshold; exactly
  // the threshold is not full. Shorter text lowers the grade but stays in `content` and is stored:
  // a short text with an og_title gives "metadata_only" together with that text. A source_domain
  // alone does not count as metadata.
  if (extraction.content &&
      utils::code_point_length(utils::trim(*extraction.content)) > extractor::kFullContentThreshold)
    extraction.status = "full";
  else if (metadata.og_title || metadata.og_description || metadata.og_image)
    extraction.status = "metadata_only";
  else
    extraction.status = "failed";
  return extraction;
}

// False when the find is no longer live. The fetches ran before this transaction, so the find may
// have been deleted since the caller read it; the is_deleted condition then keeps the result out
// and no push is queued.
bool store_find_extraction(Connection& connection, const std::string& find_id, const FindExtraction& extraction) {
  Transaction transaction(connection);
  // All seven columns are written together, so a value missing from this extraction replaces the
  // one of an earlier extraction instead of leaving a mix of both.
  const int changed = connection.execute(
      "UPDATE finds SET content = ?, extracted_at = ?, extraction_status = ?, og_title = ?, og_description = ?,"
      " og_image = ?, source_domain = ? WHERE id = ? AND is_deleted = 0",
      {extraction.content, utils::now_iso(), extraction.status, extraction.metadata.og_title,
       extraction.metadata.og_description, extraction.metadata.og_image, extraction.metadata.source_domain, find_id});
  if (changed > 0) push_find(connection, find_id);
  transaction.commit();
  return changed > 0;
}

// Writes the changes into the live find with its push, commits and re-indexes what needs it. False
// when no live find has the id; changes without any value write nothing.
bool write_find_changes(Connection& connection, const std::string& find_id, const FindChanges& changes) {
  auto writes = find_column_writes(changes);
  if (writes.empty()) return is_live(connection, "finds", find_id);
  Transaction transaction(connection);
  // Read inside the transaction, so that the check for a live find and the decision on date_tried
  // rest on the same row the update changes.
  const auto current = connection.query_one("SELECT date_tried FROM finds WHERE id = ? AND is_deleted = 0", {find_id});
  if (!current) return false;
  // Stamps today only when the status starts a trial, the caller gave no date and none is stored.
  // A find going to "tried" gets today's date; moving on to "using" a week later keeps that first
  // date. A date given by the caller always wins.
  if (starts_trial(changes.status) && !changes.date_tried && !non_empty((*current)["date_tried"].as_optional_text()))
    database::add_if_given(writes, "date_tried", std::optional(utils::today_date()));
  update_columns(connection, "finds", writes, find_id);
  push_find(connection, find_id);
  if (writes_indexed_column(changes)) index::sync_fts_in_change(connection, index::sync_find_fts, find_id);
  transaction.commit();
  return true;
}

std::optional<models::StoredRow> stored_find(Connection& connection, const std::string& find_id) {
  return live_record<models::StoredRow>(connection, "finds", find_id);
}

}  // namespace

// Leaves icon_url, date_tried and screenshot_url unset, so a PUT cannot set them directly;
// date_tried can still be stamped through the status.
FindChanges FindChanges::from_update(const models::content::FindUpdate& update) {
  FindChanges changes;
  changes.name = update.name;
  changes.url = update.url;
  changes.description = update.description;
  changes.summary = update.summary;
  changes.category = update.category;
  changes.why_interesting = update.why_interesting;
  changes.status = update.status;
  changes.is_favorite = update.is_favorite;
  changes.folder_id = update.folder_id;
  return changes;
}

Find create_find(Connection& connection, const models::content::FindCreate& find) {
  const std::string id = utils::new_id();
  const std::string created_at = utils::now_iso();
  Transaction transaction(connection);
  // Without a date_added the find gets the day of created_at, its first ten characters:
  // "2024-03-05T10:20:30" gives "2024-03-05". Both come from one clock reading, so they cannot
  // fall on different days.
  connection.execute(
      "INSERT INTO finds (id, name, url, description, category, why_interesting, status, date_added, folder_id,"
      " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, find.name, find.url, find.description, find.category, find.why_interesting, find.status,
       find.date_added.value_or(created_at.substr(0, 10)), find.folder_id, created_at});
  push_find(connection, id);
  index::sync_fts_in_change(connection, index::sync_find_fts, id);
  transaction.commit();
  // Read back rather than built from the input, so that the answer also holds the columns the
  // insert leaves to their defaults.
  return *get_find(connection, id);
}

std::optional<Find> get_find(Connection& connection, const std::string& find_id) {
  return live_record<Find>(connection, "finds", find_id);
}

std::vector<Find> list_finds(Connection& connection, const FindFilters& filters) {
  // The parameters must follow the order of the placeholders: the conditions first, then limit and
  // offset, whose placeholders end the statement.
  SqlConditions where;
  where.add_if("status = ?", non_empty(filters.status));
  where.add_if("category = ?", non_empty(filters.category));
  where.add_if("is_favorite = ?", filters.is_favorite);
  where.add_if("date_added = ?", filters.date_added);
  where.add_if("folder_id = ?", filters.folder_id);
  where.params.emplace_back(filters.limit);
  where.params.emplace_back(filters.offset);
  // COALESCE keeps finds without a source: NULL != 'onboarding_preview' is NULL in SQL, which
  // would drop them from the list.
  return models::records_from<Find>(
      connection.query("SELECT * FROM finds WHERE is_deleted = 0 AND COALESCE(source, '') != 'onboarding_preview'" +
                           where.sql + " ORDER BY date_added DESC, created_at DESC LIMIT ? OFFSET ?",
                       where.params));
}

std::vector<std::string> get_find_dates_with_content(Connection& connection,
                                                     const std::optional<std::string>& folder_id, std::int64_t limit) {
  return dates_with_content(connection, "finds", "date_added", "1", folder_id, limit);
}

std::vector<std::string> get_categories(Connection& connection) {
  std::vector<std::string> categories;
  // Excluding NULL lets every row be read as plain text.
  for (const auto& row : connection.query(
           "SELECT DISTINCT category FROM finds WHERE is_deleted = 0 AND category IS NOT NULL ORDER BY category"))
    categories.push_back(row["category"].as_text());
  return categories;
}

std::optional<Find> update_find(Connection& connection, const std::string& find_id, const FindChanges& changes) {
  if (!write_find_changes(connection, find_id, changes)) return std::nullopt;
  return get_find(connection, find_id);
}

std::optional<models::StoredRow> set_find_status(Connection& connection, const std::string& find_id,
                                                 const std::string& status) {
  FindChanges changes;
  changes.status = status;
  // Takes the same path as update_find, so a status set here stamps date_tried too.
  if (!write_find_changes(connection, find_id, changes)) return std::nullopt;
  return stored_find(connection, find_id);
}

std::optional<models::StoredRow> toggle_find_favorite(Connection& connection, const std::string& find_id) {
  Transaction transaction(connection);
  if (!toggle_favorite(connection, "finds", find_id)) return std::nullopt;
  push_find(connection, find_id);
  transaction.commit();
  return stored_find(connection, find_id);
}

// The row is only marked as deleted, while its index entry and links go in the same transaction. A
// missing find returns before anything is queued, so a repeated delete sends no second push.
bool delete_find(Connection& connection, const std::string& find_id) {
  Transaction transaction(connection);
  if (!soft_delete(connection, "finds", find_id, index::delete_find_fts)) return false;
  drop_links_of_deleted_item(connection, models::content_types::find, find_id);
  push_find(connection, find_id, sync::OP_DELETE);
  transaction.commit();
  return true;
}

std::optional<Find> extract_find_content(Connection& connection, const std::string& find_id) {
  const auto find = get_find(connection, find_id);
  if (!find) return std::nullopt;
  const auto url = non_empty(find->url);
  if (!url) {
    Transaction transaction(connection);
    // Changes the status alone; content and metadata of an earlier extraction stay in the row.
    connection.execute("UPDATE finds SET extraction_status = 'failed' WHERE id = ? AND is_deleted = 0", {find_id});
    push_find(connection, find_id);
    transaction.commit();
    return get_find(connection, find_id);
  }
  // The page is fetched while the arguments are evaluated, before store_find_extraction opens its
  // transaction.
  if (!store_find_extraction(connection, find_id, extract_page(*url))) return std::nullopt;
  auto extracted = get_find(connection, find_id);
  // Requested after the commit, so that enrichment can read the stored content. The find is read
  // again first, as it may have been deleted in between.
  if (extracted && extracted->extraction_status == "full") request_enrichment(find_id, kFindType);
  return extracted;
}

// Nothing in extraction skips a find that already has content, so a refresh is simply another
// extraction.
std::optional<Find> refresh_find_content(Connection& connection, const std::string& find_id) {
  return extract_find_content(connection, find_id);
}

}  // namespace zoral::services::content
