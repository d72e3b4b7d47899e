// Reads: extraction before writes, one transaction per write with its push and its index upkeep
// inside it, retry or enrichment hand-off. Touches the reads table and its full-text index.
#include "services/content/reads.hpp"

#include <chrono>
#include <exception>

#include "database/partial_update.hpp"
#include "extractor/article_extractor.hpp"
#include "extractor/url.hpp"
#include "log/log.hpp"
#include "models/base.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "services/content/content_rows.hpp"
#include "services/content/extraction_retry.hpp"
#include "services/index/fts.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;
using database::Transaction;
using Clock = std::chrono::steady_clock;

// Saves, lists, edits, refreshes and soft-deletes web pages kept as rows of the reads table.
// create_read and refresh_read_content fetch the page first and open a transaction afterwards, so
// none stays open during a slow download. Edits become a list of column writes in
// read_column_writes, which write_read_changes applies. Where a write is pushed or indexed, that
// happens before its commit, while a retry or enrichment is requested after it. store_extraction
// pushes nothing itself: its caller acts on the flags it returns.
constexpr std::string_view kReadType = models::content_types::read.name;
// Compared with the duration of the whole insert_read call, so opening the transaction, the push,
// the index update and the read-back count too, not the commit alone.
constexpr std::chrono::duration<double> kSlowCommit{1.0};
// For a read without a source, NULL != 'onboarding_preview' would give NULL, which WHERE treats as
// no match. COALESCE turns the NULL into '' so that such reads stay in the lists.
constexpr std::string_view kNotSample = "COALESCE(source, '') != 'onboarding_preview'";

auto reads_logger() { return log::get("zoral.services.reads"); }

// The steady clock keeps a change of the system time during a fetch from making the duration jump
// or go negative.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Absent and "" count the same, so a blank title falls back to the extracted one just as a missing
// title does. Text made of spaces is not empty here.
bool is_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Call it inside the transaction of the row change, so that both are kept or dropped together. The
// default operation covers inserts and updates; delete_read passes OP_DELETE.
void push_read(Connection& connection, const std::string& read_id, std::string_view operation = sync::OP_UPSERT) {
  sync::push_change(connection, read_id, kReadType, operation);
}

// The read's later work after saving: another extraction attempt for an article page without
// full content, enrichment for full content, nothing for video, podcast and music pages.
void schedule_follow_up(const std::string& read_id, const std::string& url, const std::string& status) {
  // Tested before the kind of page, so a video page whose extraction did reach "full" is still
  // enriched; the url test below only holds back retries.
  if (status == "full") return request_enrichment(read_id, kReadType);
  if (extractor::is_non_article_url(url)) return;
  auto retry = get_retry_service();
  if (!retry) {
    reads_logger()->debug("No extraction retry service; read {} is not retried", read_id);
    return;
  }
  // The read is committed by now. An exception let out here would make create_read report a
  // failure for a read that exists, so it ends as a warning.
  try {
    retry->schedule_retry(read_id);
  } catch (const std::exception& error) {
    reads_logger()->warn("Could not schedule an extraction retry for read {}: {}", read_id, error.what());
  }
}

// Merges what the caller sent with what extraction found. `now` was taken before the fetch, so
// created_at marks the moment of the request, not the end of the download.
Read insert_read(Connection& connection, const models::content::ReadCreate& read,
                 const extractor::ExtractedArticle& article, const utils::DateTime& now) {
  const std::string id = utils::new_id();
  const std::string created_at = utils::format_iso(now);
  const std::optional<std::string> title = is_empty(read.title) ? article.title : read.title;
  Transaction transaction(connection);
  // Without a date_added, the first ten characters of created_at serve as the day:
  // 2024-05-01T09:30:00 gives 2024-05-01. The placeholders are positional, so a new column needs
  // its value at the same place in the list.
  connection.execute(
      "INSERT INTO reads (id, url, title, notes, source_domain, date_added, content, excerpt, author,"
      " published_date, estimated_read_time, thumbnail_url, folder_id, created_at, extraction_status,"
      " og_title, og_description, og_image, extraction_retry_count, extraction_last_error)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, NULL)",
      {id, read.url, title, read.notes, article.source_domain, read.date_added.value_or(created_at.substr(0, 10)),
       article.content, article.excerpt, article.author, article.published_date, article.estimated_read_time,
       article.thumbnail_url, read.folder_id, created_at, article.extraction_status, article.og_title,
       article.og_description, article.og_image});
  push_read(connection, id);
  index::sync_fts_in_change(connection, index::sync_read_fts, id);
  transaction.commit();
  // Read back from the table so that the answer also holds the columns the INSERT does not name.
  return *get_read(connection, id);
}

// An absent field leaves its column alone, while an empty string is a value and gets written.
std::vector<database::ColumnWrite> read_column_writes(const ReadChanges& changes) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_given(writes, "url", changes.url);
  add_if_given(writes, "notes", changes.notes);
  add_if_given(writes, "title", changes.title);
  add_if_given(writes, "author", changes.author);
  add_if_given(writes, "content", changes.content);
  add_if_given(writes, "excerpt", changes.excerpt);
  add_if_given(writes, "summary", changes.summary);
  add_if_given(writes, "date_read", changes.date_read);
  add_if_given(writes, "folder_id", changes.folder_id);
  add_if_given(writes, "favicon_url", changes.favicon_url);
  add_if_given(writes, "is_favorite", changes.is_favorite);
  add_if_given(writes, "read_status", changes.read_status);
  add_if_given(writes, "thumbnail_url", changes.thumbnail_url);
  add_if_given(writes, "published_date", changes.published_date);
  add_if_given(writes, "estimated_read_time", changes.estimated_read_time);
  // Added by hand because add_if_given would skip an absent domain, and the domain of the old url
  // would then stay beside the new url.
  if (changes.url) {
    auto& write = writes.emplace_back();
    write.column = "source_domain";
    write.value = database::Value(extractor::extract_domain(*changes.url));  // NULL for an unparsable url
  }
  // A status of "read" alone thus yields two writes, read_status and date_read. Marking the read
  // again moves date_read to today; another status leaves the earlier date in place.
  if (changes.read_status == "read") add_if_given(writes, "date_read", std::optional(utils::today_date()));
  return writes;
}

// Tests whether a value was given, not whether it differs, so sending the same title again
// re-indexes too. A column that sync_read_fts starts to index must be added here, or edits to it
// leave the search index stale.
bool writes_indexed_column(const ReadChanges& changes) { return changes.title || changes.summary || changes.notes; }

// Writes the changes into the live read with its push, commits and re-indexes what needs it. False
// when no live read has the id; changes without any value write nothing.
bool write_read_changes(Connection& connection, const std::string& read_id, const ReadChanges& changes) {
  const auto writes = read_column_writes(changes);
  // With no columns to set there is nothing to update or push, but the answer must still tell a
  // live read from a missing one.
  if (writes.empty()) return is_live(connection, "reads", read_id);
  Transaction transaction(connection);
  // Checked inside the transaction and before the first write, so an unknown or soft-deleted read
  // is neither changed nor pushed.
  if (!is_live(connection, "reads", read_id)) return false;
  update_columns(connection, "reads", writes, read_id);
  push_read(connection, read_id);
  if (writes_indexed_column(changes)) index::sync_fts_in_change(connection, index::sync_read_fts, read_id);
  transaction.commit();
  return true;
}

std::optional<models::StoredRow> stored_read(Connection& connection, const std::string& read_id) {
  return live_record<models::StoredRow>(connection, "reads", read_id);
}

}  // namespace

// author, content, favicon_url, thumbnail_url, published_date and estimated_read_time are not
// copied and stay absent, so an update built here cannot alter them. date_read is not copied
// either, and changes only through the "read" stamp.
ReadChanges ReadChanges::from_update(const models::content::ReadUpdate& update) {
  ReadChanges changes;
  changes.url = update.url;
  changes.title = update.title;
  changes.summary = update.summary;
  changes.excerpt = update.excerpt;
  changes.notes = update.notes;
  changes.read_status = update.read_status;
  changes.is_favorite = update.is_favorite;
  changes.folder_id = update.folder_id;
  return changes;
}

Read create_read(Connection& connection, const models::content::ReadCreate& read) {
  const auto started = Clock::now();
  const utils::DateTime now = utils::now_with_timezone();
  // For the log only, as a url can carry a user name and password. Extraction and the stored row
  // use read.url unchanged.
  const std::string shown_url = extractor::url_without_credentials(read.url);
  reads_logger()->info("[MANUAL-READ] Saving {}", shown_url);

  const extractor::ExtractedArticle article = extractor::extract_article(read.url);
  reads_logger()->info("[MANUAL-READ] Extraction took {:.0f} ms (status {})", milliseconds_since(started),
                 article.extraction_status);

  const auto commit_started = Clock::now();
  Read stored = insert_read(connection, read, article, now);
  const std::chrono::duration<double> commit_time = Clock::now() - commit_started;
  // A duration of exactly one second is still logged as normal. 1.2 s warns with "1.20 s", while
  // 0.25 s is logged as "250 ms".
  if (commit_time > kSlowCommit)
    reads_logger()->warn("[MANUAL-READ] Commit took {:.2f} s: possible database lock contention", commit_time.count());
  else
    reads_logger()->info("[MANUAL-READ] Commit took {:.0f} ms", commit_time.count() * 1000);

  // Must follow insert_read: it needs the new id, and the work it requests concerns a row that has
  // to be committed first.
  schedule_follow_up(stored.id, read.url, article.extraction_status);
  reads_logger()->info("[MANUAL-READ] Saved read {} in {:.0f} ms", stored.id, milliseconds_since(started));
  return stored;
}

// Sample reads are found here although list_reads hides them. A soft-deleted read looks the same
// as an unknown id.
std::optional<Read> get_read(Connection& connection, const std::string& read_id) {
  return live_record<Read>(connection, "reads", read_id);
}

std::vector<Read> list_reads(Connection& connection, const ReadFilters& filters) {
  // The placeholders of the conditions stand before LIMIT and OFFSET in the SQL, so limit and
  // offset must be appended last. Filtering by status "read" and folder "f1" with default paging
  // binds "read", "f1", 50, 0.
  SqlConditions where;
  where.add_if("read_status = ?", filters.status && !filters.status->empty() ? filters.status : std::nullopt);
  where.add_if("is_favorite = ?", filters.is_favorite);
  where.add_if("date_added = ?", filters.date_added);
  where.add_if("folder_id = ?", filters.folder_id);
  where.params.emplace_back(filters.limit);
  where.params.emplace_back(filters.offset);
  return models::records_from<Read>(connection.query("SELECT * FROM reads WHERE is_deleted = 0 AND " +
                                                         std::string(kNotSample) + where.sql +
                                                         " ORDER BY date_added DESC, created_at DESC LIMIT ? OFFSET ?",
                                                     where.params));
}

std::vector<std::string> get_read_dates_with_content(Connection& connection,
                                                     const std::optional<std::string>& folder_id, std::int64_t limit) {
  // Uses the same sample filter as list_reads, so a day that holds nothing but sample reads is not
  // offered.
  return dates_with_content(connection, "reads", "date_added", kNotSample, folder_id, limit);
}

// A new url does not fetch anything: the content of the old page stays until refresh_read_content
// runs.
std::optional<Read> update_read(Connection& connection, const std::string& read_id, const ReadChanges& changes) {
  if (!write_read_changes(connection, read_id, changes)) return std::nullopt;
  return get_read(connection, read_id);
}

std::optional<models::StoredRow> set_read_status(Connection& connection, const std::string& read_id,
                                                 const std::string& status) {
  ReadChanges changes;
  changes.read_status = status;
  // Going through write_read_changes gives this route the date_read stamp as well.
  if (!write_read_changes(connection, read_id, changes)) return std::nullopt;
  return stored_read(connection, read_id);
}

// Does not use write_read_changes, since the new value depends on the stored one. The favorite
// flag is not indexed, so there is no index step.
std::optional<models::StoredRow> toggle_read_favorite(Connection& connection, const std::string& read_id) {
  Transaction transaction(connection);
  if (!toggle_favorite(connection, "reads", read_id)) return std::nullopt;
  push_read(connection, read_id);
  transaction.commit();
  return stored_read(connection, read_id);
}

bool delete_read(Connection& connection, const std::string& read_id) {
  Transaction transaction(connection);
  // The index removal is handed to soft_delete, so it belongs to this transaction along with the
  // dropped links and the push.
  if (!soft_delete(connection, "reads", read_id, index::delete_read_fts)) return false;
  drop_links_of_deleted_item(connection, models::content_types::read, read_id);
  push_read(connection, read_id, sync::OP_DELETE);
  transaction.commit();
  return true;
}

// Leaves the push and the index to the caller. Of the columns that writes_indexed_column names,
// only the title can change here, which is why title_filled is enough to decide on re-indexing.
StoredExtraction store_extraction(Connection& connection, const std::string& read_id,
                                  const extractor::ExtractedArticle& article,
                                  std::optional<std::int64_t> attempts_made) {
  Transaction transaction(connection);
  const auto current = connection.query_one("SELECT title FROM reads WHERE id = ? AND is_deleted = 0", {read_id});
  if (!current) return {};
  // A title already stored is never replaced, whether it was typed or extracted earlier.
  const bool fill_title = is_empty((*current)["title"].as_optional_text()) && !is_empty(article.title);
  std::string sql =
      "UPDATE reads SET content = ?, excerpt = ?, author = ?, published_date = ?, estimated_read_time = ?,"
      " source_domain = ?, extraction_status = ?, og_title = ?, og_description = ?, og_image = ?,"
      " thumbnail_url = COALESCE(?, thumbnail_url)";
  // The order follows the eleven placeholders above. Each optional piece of SQL below appends its
  // text and its value together, and the id comes last: with title and attempts there are fourteen
  // values.
  database::Params params{article.content,
                          article.excerpt,
                          article.author,
                          article.published_date,
                          article.estimated_read_time,
                          article.source_domain,
                          article.extraction_status,
                          article.og_title,
                          article.og_description,
                          article.og_image,
                          article.thumbnail_url};
  if (fill_title) {
    sql += ", title = ?";
    params.emplace_back(article.title);
  }
  // Recording an attempt also clears the last error and the next retry time. Without attempts_made
  // all three columns keep their values.
  if (attempts_made) {
    sql += ", extraction_retry_count = ?, extraction_last_error = NULL, extraction_next_retry_at = NULL";
    params.emplace_back(*attempts_made);
  }
  sql += " WHERE id = ? AND is_deleted = 0";
  params.emplace_back(read_id);
  connection.execute(sql, params);
  transaction.commit();
  return {true, fill_title};
}

std::optional<Read> refresh_read_content(Connection& connection, const std::string& read_id) {
  const auto read = get_read(connection, read_id);
  if (!read) return std::nullopt;
  const extractor::ExtractedArticle article = extractor::extract_article(read->url);
  // A page that gave nothing at all (unreachable, refused) must not wipe what an earlier
  // extraction stored.
  if (article.extraction_status == "failed") {
    reads_logger()->info("Refresh of read {} found nothing; the stored content stays", read_id);
    // Read again instead of answering `read`, because the read may have been edited or deleted
    // during the fetch.
    return get_read(connection, read_id);
  }
  // Spans store_extraction, which opens a Transaction of its own on the same connection, as well
  // as the push and the index update that depend on its result.
  Transaction transaction(connection);
  const StoredExtraction stored = store_extraction(connection, read_id, article);
  // The read was live before the fetch but is gone now, so there is nothing to push.
  if (!stored.changed) return std::nullopt;
  push_read(connection, read_id);
  if (stored.title_filled) index::sync_fts_in_change(connection, index::sync_read_fts, read_id);
  transaction.commit();
  if (article.extraction_status == "full") request_enrichment(read_id, kReadType);
  return get_read(connection, read_id);
}

// The url is compared as plain text, so a difference as small as a trailing slash answers false.
bool is_live_read_of_url(Connection& connection, const std::string& read_id, const std::string& url) {
  return connection.query_one("SELECT 1 FROM reads WHERE id = ? AND is_deleted = 0 AND url = ?", {read_id, url})
      .has_value();
}

// Has no is_deleted condition, so it labels soft-deleted reads too. The label 'onboarding_preview'
// takes a read out of list_reads and get_read_dates_with_content.
void set_read_source(Connection& connection, const std::string& read_id, const std::string& source) {
  connection.execute("UPDATE reads SET source = ? WHERE id = ?", {source, read_id});
}

}  // namespace zoral::services::content
